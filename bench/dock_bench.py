"""Benchmark, not a test: the Capacity Dock's costs, printed side by side.

- The pointer thread's CPU over 30 s in the real app under Xvfb (openbox, xcompmgr), with the
  pointer far from the dock and with it resting on the rail (from /proc: the thread's run time).
- Hover: from the pointer reaching the rail (moved there from far away, after a rest) to
  "dock-pointer" arriving in the dock's page.
- Drag: from a pointer motion during a drag to the window's move on the X server.
- The web bundle with and without the dock's views (the dock's root replaced by an empty stand-in).
The machine is shared: the load average is printed beside the figures.
"""
import glob
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from bundle_bench import WEB, brotli_size  # noqa: E402
from harness import BUILD_DIR, AppUnderTest, Desktop, wait_until  # noqa: E402
from desk import sample_tool  # noqa: E402
from x11_probe import Display  # noqa: E402

SECONDS = int(os.environ.get("TALLYFOX_DOCK_BENCH_SECONDS", "30"))  # shorter while trying it out
SAMPLES = 15
THREAD = "tallyfox-dockpt"
STUB = os.path.join(HERE, "stubs", "DockApp.ts")
CONFIG = """
import base from "./vite.config.ts";
export default {
  ...base,
  resolve: { alias: [{ find: /^(\\.\\.?\\/)+(dock\\/)?DockApp$/, replacement: %r }] },
};
"""


def thread_seconds(pid, tid):
    """CPU time the thread has run, from the scheduler's nanosecond count (stat's ticks are 10 ms)."""
    try:
        with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
            return int(f.read().split()[0]) / 1e9
    except OSError:
        with open(f"/proc/{pid}/task/{tid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def pointer_thread(pid):
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if f.read().strip() == THREAD:
                    return tid
        except OSError:
            pass
    return None


def app_pid(app):
    for pid in app._processes():
        try:
            if os.path.basename(os.readlink(f"/proc/{pid}/exe")).startswith("tallyfox-menubar"):
                return pid
        except OSError:
            pass
    return None


def load():
    return os.getloadavg()[0]


def dock_page(driver):
    def find():
        for h in driver.handles():
            driver.switch(h)
            if driver.execute("return window.__tallyfoxBridge && window.__tallyfoxBridge.label") == "dock":
                return h
        return None
    wait_until(find, 60, "the dock's page")
    driver.wait_for("return !!document.querySelector('.dock-rail .dock-row')", timeout=60)
    driver.execute_async(
        "const done = arguments[0]; window.__bench = [];"
        "Promise.all(['dock-pointer', 'dock-drag'].map(n => window.__tallyfoxBridge.listen("
        "  'tallyfox://' + n, p => window.__bench.push([n, Date.now(), p])))).then(() => done(true));")
    # The rail slides in from the edge: measure it once it has come to rest.
    driver.wait_for("const r = document.querySelector('.dock-rail:not(.is-tucked)');"
                    "const b = r && r.getBoundingClientRect();"
                    "return b && b.left >= 0 && b.right <= innerWidth + 0.5", timeout=60)
    last = [None]

    def still():
        now = driver.execute("const r = document.querySelector('.dock-row.is-primary').getBoundingClientRect();"
                             "return [r.left + r.width / 2, r.top + r.height / 2];")
        same, last[0] = now == last[0], now
        return now if same else None
    return wait_until(still, 60, "the rail at rest")


def received(driver, name, since):
    return [(t, p) for n, t, p in driver.execute("return window.__bench") if n == name and t >= since]


def hover_latency(driver, x, far, rail):
    """Milliseconds from the pointer reaching the rail to the page hearing of it, one per sample."""
    out = []
    for _ in range(SAMPLES):
        x.move_pointer(*far)
        wait_until(lambda: (driver.execute("return window.__bench.filter(e => e[0] === 'dock-pointer')"
                                           ".map(e => e[2].railHovered).pop()") in (False, None)), 30, "the pointer off")
        time.sleep(random.uniform(0.4, 0.8))  # at rest: the thread has gone back to waiting
        t0 = time.time() * 1000
        x.move_pointer(*rail)
        t, _ = wait_until(lambda: next(((t, p) for t, p in received(driver, "dock-pointer", t0 - 5)
                                        if p["railHovered"]), None), 30, "the hover")
        out.append(max(0.0, t - t0))
    return out


def drag_latency(driver, x, wid, rail):
    """Milliseconds from a motion during a drag to the window's move, one per sample."""
    # From a rail at rest, as a person would take hold of it.
    x.move_pointer(10, 10)
    driver.wait_for("return document.querySelectorAll('.dock-row').length === 1", timeout=30)
    cx, cy = rail
    t0 = time.time() * 1000
    x.move_pointer(cx, cy)
    wait_until(lambda: any(p["railHovered"] for _, p in received(driver, "dock-pointer", t0)), 30,
               "the pointer on the rail")
    time.sleep(0.3)
    t0 = time.time() * 1000
    x.button(1, True)
    for step in range(1, 6):
        time.sleep(0.02)
        x.move_pointer(cx - 3 * step, cy)
    cx -= 15
    wait_until(lambda: received(driver, "dock-drag", t0), 30, "the drag handed to the native side")
    time.sleep(0.2)
    out = []
    for _ in range(SAMPLES):
        before = x.origin(wid)
        cx -= 20
        start = time.monotonic()
        x.move_pointer(cx, cy)
        while x.origin(wid) == before:
            if time.monotonic() - start > 10:
                raise AssertionError("the window did not follow the drag")
        out.append((time.monotonic() - start) * 1000)
        time.sleep(random.uniform(0.05, 0.15))
    x.button(1, False)
    return out


def measure():
    desktop = Desktop(window_manager="openbox", compositor="xcompmgr")
    home = tempfile.mkdtemp(prefix="tallyfox-bench-dock-")
    try:
        os.makedirs(os.path.join(home, ".config", "tallyfox"))
        with open(os.path.join(home, ".config", "tallyfox", "windows-dock.json"), "w") as f:
            json.dump({"enabled": True}, f)
        app = AppUnderTest(desktop, home=home, extra_env={"TALLYFOX_BIN": sample_tool(BUILD_DIR)})
        env = desktop.env()
        sh = lambda *a: subprocess.run(list(a), env=env, capture_output=True, text=True).stdout  # noqa: E731
        x = Display(desktop.display)
        try:
            wid = wait_until(lambda: sh("xdotool", "search", "--onlyvisible", "--name",
                                        "^TallyFox Capacity Dock$").split(), 60, "the dock window")[0]
            pid = wait_until(lambda: app_pid(app), 30, "the app process")
            tid = wait_until(lambda: pointer_thread(pid), 30, "the pointer thread")
            r = dock_page(app.driver)  # the primary row's middle, in the window
            g = dict(line.split("=", 1) for line in sh("xdotool", "getwindowgeometry", "--shell", wid).split())
            on_rail = (int(g["X"]) + round(r[0]), int(g["Y"]) + round(r[1]))
            figures = {}
            for name, at in (("far", (10, 10)), ("rail", on_rail)):
                x.move_pointer(*at)
                time.sleep(2)
                l0, t0, c0 = load(), time.monotonic(), thread_seconds(pid, tid)
                time.sleep(SECONDS)
                t1, c1 = time.monotonic(), thread_seconds(pid, tid)
                figures[name] = ((c1 - c0) / (t1 - t0) * 100, (l0 + load()) / 2)
            l0 = load()
            figures["hover"] = (hover_latency(app.driver, x, (10, 10), on_rail), (l0 + load()) / 2)
            l0 = load()
            figures["drag"] = (drag_latency(app.driver, x, wid, on_rail), (l0 + load()) / 2)
            return figures
        finally:
            x.close()
            app.close()
    finally:
        shutil.rmtree(home, ignore_errors=True)
        desktop.close()


def build(out, without_dock):
    args = ["npx", "vite", "build", "--outDir", out, "--emptyOutDir", "--logLevel", "error"]
    config = None
    if without_dock:
        fd, config = tempfile.mkstemp(prefix=".dock-bench-", suffix=".config.mjs", dir=WEB)
        with os.fdopen(fd, "w") as f:
            f.write(CONFIG % STUB)
        args += ["--config", config]
    try:
        subprocess.run(args, cwd=WEB, check=True, stdout=subprocess.DEVNULL)
    finally:
        if config:
            os.remove(config)
    files = {k: glob.glob(os.path.join(out, "assets", f"*.{k}")) for k in ("js", "css")}
    return {k: (sum(os.path.getsize(p) for p in v), sum(brotli_size(p) for p in v)) for k, v in files.items()}


def bundle():
    tmp = tempfile.mkdtemp(prefix="tfx-dock-bundle-")
    try:
        return build(os.path.join(tmp, "full"), False), build(os.path.join(tmp, "bare"), True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    f = measure()
    full, bare = bundle()
    print(f"{'pointer thread CPU over %d s' % SECONDS:<36}{'CPU':>8}{'aim':>8}{'load':>7}")
    for key, name, aim in (("far", "pointer far away", "0.2 %"), ("rail", "pointer resting on the rail", "1 %")):
        pct, at = f[key]
        print(f"{'  ' + name:<36}{pct:>6.3f} %{aim:>8}{at:>7.1f}")
    print(f"{'latency, median of %d' % SAMPLES:<36}{'ms':>8}{'aim':>8}{'load':>7}{'min':>7}{'max':>7}")
    for key, name, aim in (("hover", "pointer on the rail to dock-pointer", "35"), ("drag", "drag motion to window move", "")):
        ms, at = f[key]
        print(f"{'  ' + name:<36}{statistics.median(ms):>8.1f}{aim:>8}{at:>7.1f}{min(ms):>7.1f}{max(ms):>7.1f}")
    print(f"{'bundle':<36}{'JS plain':>10}{'JS br':>9}{'CSS br':>9}")
    for name, s in (("every view", full), ("without the dock", bare)):
        print(f"{'  ' + name:<36}{s['js'][0]:>10,}{s['js'][1]:>9,}{s['css'][1]:>9,}")
    growth = full["js"][1] - bare["js"][1]
    css = full["css"][1] - bare["css"][1]
    print(f"dock growth: {growth:,} bytes JS brotli (aim: under 14 KB), {css:,} bytes CSS brotli")


if __name__ == "__main__":
    sys.exit(main())
