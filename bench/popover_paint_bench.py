#!/usr/bin/python3
"""Benchmark, not a test: time from "tallyfox://shown" to the first frame that shows the hero
figure, with the payload already cached by the page, over repeated opens. Read from the page's
own time stamps. Runs the real app (the test build, its remote origins closed) with the stand-in
tool on a private desktop.
Usage: /usr/bin/python3 bench/popover_paint_bench.py [build-folder]  (python3-gi is a Debian package)
"""
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402
from desk import CLOSED_ENDPOINTS, Watcher, build_folder, sample_tool  # noqa: E402

OPENS = 30
REOPEN_GUARD_S = 0.35  # the app takes a click within 300 ms of a hide as the same click

# Stamps the shown event, then stamps the first animation frame whose hero carries a figure.
PROBE = """
window.__paint = [];
return window.__tallyfoxBridge.listen('tallyfox://shown', function () {
  const shownAt = performance.now();
  const frame = function (t) {
    const el = document.querySelector('.hero-amount');
    if (el && /\\d/.test(el.textContent)) window.__paint.push(t - shownAt);
    else requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
}).then(function () { return true; });
"""


def main():
    build = build_folder()
    harness.BUILD_DIR = build
    desktop = harness.Desktop(window_manager="openbox")
    watcher = app = None
    try:
        watcher = Watcher(desktop.bus_address)
        app = harness.AppUnderTest(desktop, extra_env={"TALLYFOX_BIN": sample_tool(build)},
                                   endpoints=CLOSED_ENDPOINTS)
        driver = app.driver
        driver.wait_for("return !!window.__tallyfoxBridge")
        driver.execute(PROBE)
        item = harness.wait_until(watcher.first, 60, "the tray item registered")[1]

        # The first open fills the cache; the measured ones find it there. Its own stamp is awaited
        # before the list is cleared, so that it cannot land among theirs.
        watcher.activate(item)
        driver.wait_for("return window.__paint.length > 0", timeout=120)
        watcher.activate(item)
        driver.wait_for("return document.visibilityState === 'hidden'")
        driver.execute("window.__paint = [];")
        time.sleep(REOPEN_GUARD_S)
        for i in range(OPENS):
            watcher.activate(item)
            driver.wait_for(f"return window.__paint.length > {i}", timeout=30)
            watcher.activate(item)
            driver.wait_for("return document.visibilityState === 'hidden'")
            time.sleep(REOPEN_GUARD_S)
        times = driver.execute("return window.__paint")
        print(f"first frame with the hero after shown (cached payload): median {statistics.median(times):.1f} ms "
              f"over {len(times)} opens (min {min(times):.1f}, max {max(times):.1f}; aim: under 50 ms)")
    finally:
        if app:
            app.close()
        if watcher:
            watcher.close()
        desktop.close()


if __name__ == "__main__":
    main()
