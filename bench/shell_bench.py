"""Start-up and bridge round-trip figures of the real app under Xvfb, printed side by side.

Start: from the app process being started to the popover page's load event (median of several
starts). Round trip: a trivial synchronous command (app_version) called 1,000 times in a row from the
page, timed in batches of ten with performance.now(); median and 90th percentile of the batches.
"""
import os
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from harness import AppUnderTest, Desktop  # noqa: E402

STARTS = 5
CALLS = 1000

# The page's clock is coarsened to whole milliseconds, so calls are timed in batches of ten and
# each batch's time is divided by ten.
ROUND_TRIPS = """
const [n, done] = arguments;
(async () => {
  const batch = 10, times = [];
  for (let i = 0; i < n / batch; i++) {
    const t0 = performance.now();
    for (let j = 0; j < batch; j++) await window.__tallyfoxBridge.invoke('app_version');
    times.push((performance.now() - t0) / batch);
  }
  times.sort((a, b) => a - b);
  done([times[Math.floor(times.length / 2)], times[Math.floor(times.length * 0.9)]]);
})();
"""


def main():
    desktop = Desktop()
    starts = []
    try:
        for i in range(STARTS):
            start_file = os.path.join("/tmp", f"tallyfox-bench-start-{os.getpid()}-{i}")
            app = AppUnderTest(desktop, extra_env={"TALLYFOX_E2E_START_FILE": start_file})
            try:
                loaded_ms = app.driver.wait_for(
                    "const n = performance.getEntriesByType('navigation')[0];"
                    "return document.querySelector('[data-view]') && n && n.loadEventEnd > 0"
                    " ? performance.timeOrigin + n.loadEventEnd : null")
                with open(start_file) as f:
                    started_ms = int(f.read()) / 1e6
                starts.append(loaded_ms - started_ms)
                if i == STARTS - 1:
                    median, p90 = app.driver.execute_async(ROUND_TRIPS, CALLS, timeout=300)
            finally:
                app.close()
                os.remove(start_file)
    finally:
        desktop.close()
    print(f"{'figure':<44}{'value':>12}")
    print(f"{'start to popover page loaded (median of %d)' % STARTS:<44}{statistics.median(starts):>9.1f} ms")
    print(f"{'  fastest / slowest start':<44}{min(starts):>6.0f} / {max(starts):.0f} ms")
    print(f"{'sync command round trip, median (%d calls)' % CALLS:<44}{median * 1000:>9.0f} us")
    print(f"{'sync command round trip, 90th percentile':<44}{p90 * 1000:>9.0f} us")


if __name__ == "__main__":
    main()
