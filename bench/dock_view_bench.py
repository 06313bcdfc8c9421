"""Benchmark, not a test: how fast the Capacity Dock's view answers a hover, in the real app under
Xvfb (openbox, xcompmgr), printed side by side with its aims.

- From "tallyfox://dock-pointer" reaching the page to the first frame whose rail is longer than the
  collapsed one, less the 80 ms hover delay (the rAF timestamp of that frame).
- The script time per frame during the 520 ms expansion: rAF callbacks, timer callbacks and resize
  observations, each with the microtasks it queues (where the view's renders run), summed per
  animation frame.

Measured in the dock's page with performance.now() and read back through WebDriver. Work that
arrives as a bridge reply or event, or in the renderer's own scheduled tasks, is not timed; the last
line says how many of the page's changes during the expansions were made inside the timed
callbacks, so what is left out shows.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from harness import BUILD_DIR, AppUnderTest, Desktop, wait_until  # noqa: E402
from desk import sample_tool  # noqa: E402

HOVERS = 10
OPEN_DELAY_MS = 80
EXPAND_MS = 520

# Wraps what runs the view's work so each piece is timed with the microtasks it queued (the
# renderer's synchronous updates run there).
PROBE = """
const done = arguments[0];
const B = window.__bench = {raf: [], tasks: [], frames: [], sizes: [], commits: [], pointer: []};
const now = performance.now.bind(performance);
const timed = (fn, record) => function (...args) {
  const start = now();
  try { return fn.apply(this, args); } finally { queueMicrotask(() => record(start, now() - start)); }
};
const raf = window.requestAnimationFrame.bind(window);
window.requestAnimationFrame = (fn) => raf(timed((ts) => fn(ts), (start, d) => B.raf.push([start, d])));
const timeout = window.setTimeout.bind(window);
window.setTimeout = (fn, ms, ...rest) =>
  typeof fn === 'function' ? timeout(timed(fn, (start, d) => B.tasks.push([start, d])), ms, ...rest)
                           : timeout(fn, ms, ...rest);
// The card's height comes from a resize observation, which updates the view there.
const Observer = window.ResizeObserver;
window.ResizeObserver = class extends Observer {
  constructor(cb) { super(timed(cb, (start, d) => B.tasks.push([start, d]))); }
};
// Every change the view makes to the page, to tell how much of it the callbacks above cover.
new MutationObserver(() => B.commits.push(now())).observe(document.querySelector('.dock'),
  {subtree: true, childList: true, attributes: true, characterData: true});
// Each frame's timestamp, and the rail's length as that frame lays it out (resize observations
// come after layout, before paint: what the frame shows).
let frameTs = 0;
const sample = (ts) => {
  frameTs = ts;
  B.frames.push(ts);
  raf(sample);
};
raf(sample);
new Observer((entries) => entries.forEach((e) => B.sizes.push([frameTs, e.contentRect.height])))
  .observe(document.querySelector('.dock-rail'));
window.__tallyfoxBridge.listen('tallyfox://dock-pointer', (p) => B.pointer.push([now(), p])).then(() => done(true));
"""


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, max(0, round(p / 100 * (len(s) - 1))))]


def measure():
    desktop = Desktop(window_manager="openbox", compositor="xcompmgr")
    home = tempfile.mkdtemp(prefix="tallyfox-bench-dock-view-")
    env = desktop.env()
    x = lambda *a: subprocess.run(list(map(str, a)), env=env, capture_output=True, text=True).stdout  # noqa: E731
    try:
        x("xdotool", "mousemove", 10, 10)
        os.makedirs(os.path.join(home, ".config", "tallyfox"))
        with open(os.path.join(home, ".config", "tallyfox", "windows-dock.json"), "w") as f:
            json.dump({"enabled": True}, f)
        app = AppUnderTest(desktop, home=home, extra_env={"TALLYFOX_BIN": sample_tool(BUILD_DIR)})
        try:
            wid = wait_until(lambda: x("xdotool", "search", "--onlyvisible", "--name",
                                       "^TallyFox Capacity Dock$").split(), 60, "the dock window")[0]
            d = app.driver

            def dock_page():
                for h in d.handles():
                    d.switch(h)
                    if d.execute("return window.__tallyfoxBridge && window.__tallyfoxBridge.label") == "dock":
                        return h
                return None
            wait_until(dock_page, 30, "the dock's page")
            d.wait_for("const p = document.querySelector('.dock-row.is-primary .dock-pct');"
                       "return !!p && p.textContent !== '--' &&"
                       " !!document.querySelector('.dock[data-presence=\"present\"]')", timeout=60)
            time.sleep(1)
            collapsed = d.execute("return parseFloat(document.querySelector('.dock-rail').style.height)")
            d.execute_async(PROBE)
            g = dict(line.split("=", 1) for line in x("xdotool", "getwindowgeometry", "--shell", wid).split())
            row = d.execute("const r = document.querySelector('.dock-row.is-primary').getBoundingClientRect();"
                            "return [r.left + r.width / 2, r.top + r.height / 2]")
            on_rail = (int(g["X"]) + round(row[0]), int(g["Y"]) + round(row[1]))

            latencies, per_frame, intervals = [], [], []
            commits = covered = 0
            for _ in range(HOVERS):
                d.execute("const B = window.__bench; B.raf = []; B.tasks = []; B.frames = []; B.sizes = []; B.commits = []; B.pointer = [];")
                x("xdotool", "mousemove", *on_rail)
                d.wait_for("const c = document.querySelector('.dock-detail');"
                           "return !!c && c.classList.contains('is-shown') && c.getAnimations().length === 0",
                           timeout=30)
                time.sleep(EXPAND_MS / 1000 + 0.3)
                b = d.execute("return window.__bench")
                pointer = next(t for t, p in b["pointer"] if p["railHovered"])
                first = next(ts for ts, length in b["sizes"] if ts > pointer and length > collapsed + 0.5)
                latencies.append(first - pointer - OPEN_DELAY_MS)
                stamps = [ts for ts in b["frames"] if first <= ts < first + EXPAND_MS]
                edges = stamps + [next((ts for ts in b["frames"] if ts >= first + EXPAND_MS), float("inf"))]
                for i, ts in enumerate(stamps):
                    script = sum(dur for at, dur in b["raf"] + b["tasks"] if ts <= at < edges[i + 1])
                    per_frame.append(script)
                    if edges[i + 1] != float("inf"):
                        intervals.append(edges[i + 1] - ts)
                pieces = b["raf"] + b["tasks"]
                for at in b["commits"]:
                    if first <= at < first + EXPAND_MS:
                        commits += 1
                        # The page's observer runs right after the callback's own microtasks.
                        covered += any(start <= at <= start + dur + 1 for start, dur in pieces)
                # Away, and back to rest before the next hover.
                x("xdotool", "mousemove", 10, 10)
                d.wait_for("return !document.querySelector('.dock-detail') &&"
                           f" parseFloat(document.querySelector('.dock-rail').style.height) === {collapsed}",
                           timeout=30)
                time.sleep(1)
            return latencies, per_frame, intervals, (covered, commits)
        finally:
            app.close()
    finally:
        shutil.rmtree(home, ignore_errors=True)
        desktop.close()


def main():
    latencies, per_frame, intervals, (covered, commits) = measure()
    print(f"{'dock view, %d hovers' % HOVERS:<58}{'median':>9}{'p95':>9}{'worst':>9}{'aim':>10}")
    rows = (
        ("first expanded frame after dock-pointer, beyond 80 ms", latencies, "< 20 ms"),
        ("script time per frame during the 520 ms expansion", per_frame, "p95 < 8"),
        ("frame interval during the expansion", intervals, ""),
    )
    for name, values, aim in rows:
        print(f"{'  ' + name:<58}{statistics.median(values):>6.1f} ms{percentile(values, 95):>6.1f} ms"
              f"{max(values):>6.1f} ms{aim:>10}")
    print(f"  frames counted: {len(per_frame)}; page changes made inside the timed callbacks: {covered} of {commits}")


if __name__ == "__main__":
    sys.exit(main())
