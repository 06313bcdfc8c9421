#!/usr/bin/python3
"""Benchmark, not a test: time from the tray menu's "Check for Updates" click to the first frame
of the settings window with the About pane, over 5 clicks. The first click creates the window;
before each later one the window shows General again. The click is stamped here just before the
dbusmenu event goes out, the frame by the page (both on the same clock, in epoch milliseconds).
Runs the real app with the stand-in tool on a private desktop with a stand-in tray.
Usage: /usr/bin/python3 bench/settings_bench.py [build-folder]
"""
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402
from desk import build_folder, sample_tool  # noqa: E402

CLICKS = 5

# Stamps the first animation frame whose pane is About (its hero carries the app's name).
PROBE = """
window.__aboutAt = null;
const look = () => {
  if (document.querySelector('.stg-hero')) window.__aboutAt = performance.timeOrigin + performance.now();
  else requestAnimationFrame(look);
};
requestAnimationFrame(look);
return true;
"""


def main():
    build = build_folder()
    harness.BUILD_DIR = build
    sample = sample_tool(build)
    desktop = harness.Desktop(window_manager="openbox", tray=True)
    app = None
    try:
        # The test build keeps the update check off the real host: nothing answers on this port.
        app = harness.AppUnderTest(desktop, extra_env={"TALLYFOX_BIN": sample},
                                   endpoints={"releases": "https://127.0.0.1:9"})
        app.driver.wait_for("return !!document.querySelector('[data-view]')", timeout=120)
        item = desktop.tray.wait_item("tallyfox-tray", app=app)
        popover = app.driver.handles()[0]
        times = []
        first = None
        for i in range(CLICKS + 1):
            if first is None:
                clicked = time.time() * 1000
                desktop.tray.click(item, "Check for Updates")
                handle = harness.wait_until(lambda: [h for h in app.driver.handles() if h != popover], 60,
                                            "the settings window")[0]
                app.driver.switch(handle)
                # A new window's page cannot carry a probe before it loads: poll it instead.
                app.driver.wait_for("return !!document.querySelector('.stg-hero')", timeout=60)
                first = time.time() * 1000 - clicked
                continue
            app.driver.execute(
                "[...document.querySelectorAll('.stg-row-btn')]"
                ".find(b => b.querySelector('.stg-row-name').textContent === 'General').click();")
            app.driver.wait_for("return !document.querySelector('.stg-hero')")
            app.driver.execute(PROBE)
            clicked = time.time() * 1000
            desktop.tray.click(item, "Check for Updates")
            at = app.driver.wait_for("return window.__aboutAt", timeout=60)
            times.append(at - clicked)
        print(f"tray click to About painted: first open (window created, polled) {first:.0f} ms; "
              f"open window median {statistics.median(times):.1f} ms over {len(times)} clicks "
              f"(min {min(times):.1f}, max {max(times):.1f})")
    finally:
        if app:
            app.close()
        desktop.close()


if __name__ == "__main__":
    main()
