#!/usr/bin/python3
"""Benchmark, not a test: time from a tray Activate to the popover mapped and
"tallyfox://shown" delivered to its page, over 50 clicks. Prints the median.

Runs the real app (the test build, its remote origins closed) on a private desktop (Xvfb, openbox,
a private session bus with a StatusNotifierWatcher of its own) and reads the page's own time
stamps over WebDriver.
Usage: /usr/bin/python3 bench/popover_bench.py [build-folder]  (python3-gi is a Debian package)
"""
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402
from desk import CLOSED_ENDPOINTS, Watcher, build_folder  # noqa: E402

CLICKS = 50
REOPEN_GUARD_S = 0.35  # the app takes a click within 300 ms of a hide as the same click

PROBE = """
window.__bench = {shown: [], visible: []};
document.addEventListener('visibilitychange', function () {
  if (document.visibilityState === 'visible') window.__bench.visible.push(Date.now());
});
return window.__tallyfoxBridge.listen('tallyfox://shown', function () {
  window.__bench.shown.push(Date.now());
}).then(function () { return true; });
"""


def main():
    harness.BUILD_DIR = build_folder()
    desktop = harness.Desktop(window_manager="openbox")
    watcher = app = None
    try:
        watcher = Watcher(desktop.bus_address)
        app = harness.AppUnderTest(desktop, endpoints=CLOSED_ENDPOINTS)
        driver = app.driver
        driver.wait_for("return !!window.__tallyfoxBridge")
        driver.execute(PROBE)
        item = harness.wait_until(watcher.first, 60, "the tray item registered")[1]
        times = []
        for _ in range(CLICKS):
            before = driver.execute("return window.__bench.shown.length")
            start_ms = time.time() * 1000.0
            watcher.activate(item)
            state = driver.wait_for(
                "var b = window.__bench; return b.shown.length > %d && document.visibilityState === 'visible'"
                " ? {shown: b.shown[b.shown.length - 1], visible: b.visible.length ? b.visible[b.visible.length - 1]"
                " : 0} : null" % before)
            done = max(state["shown"], state["visible"] if state["visible"] >= start_ms else 0)
            times.append(done - start_ms)
            watcher.activate(item)  # close it again
            driver.wait_for("return document.visibilityState === 'hidden'")
            time.sleep(REOPEN_GUARD_S)
        print(f"popover shown after Activate: median {statistics.median(times):.1f} ms over {CLICKS} clicks "
              f"(min {min(times):.1f}, max {max(times):.1f})")
    finally:
        if app:
            app.close()
        if watcher:
            watcher.close()
        desktop.close()


if __name__ == "__main__":
    main()
