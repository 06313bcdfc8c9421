"""Benchmark, not a test: the Capacity Dock's costs, printed side by side.

- The pointer thread's CPU over 30 s in the real app under Xvfb (openbox, xcompmgr), with the
  pointer far from the dock and with it resting on the rail (from /proc: the thread's utime+stime).
- The web bundle with and without the dock's views (the dock's root replaced by an empty stand-in).
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from bundle_bench import WEB, brotli_size  # noqa: E402
from harness import BUILD_DIR, AppUnderTest, Desktop, wait_until  # noqa: E402

SECONDS = 30
THREAD = "tallyfox-dockpt"
STUB = os.path.join(HERE, "stubs", "DockApp.ts")
CONFIG = """
import base from "./vite.config.ts";
export default {
  ...base,
  resolve: { alias: [{ find: /^(\\.\\.?\\/)+(dock\\/)?DockApp$/, replacement: %r }] },
};
"""


def thread_ticks(pid, tid):
    with open(f"/proc/{pid}/task/{tid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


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


def pointer_cpu():
    desktop = Desktop(window_manager="openbox", compositor="xcompmgr")
    home = tempfile.mkdtemp(prefix="tallyfox-bench-dock-")
    try:
        os.makedirs(os.path.join(home, ".config", "tallyfox"))
        with open(os.path.join(home, ".config", "tallyfox", "windows-dock.json"), "w") as f:
            json.dump({"enabled": True}, f)
        sample = os.path.abspath(os.path.join(BUILD_DIR, "tools", "tallyfox-sample", "tallyfox-sample"))
        app = AppUnderTest(desktop, home=home, extra_env={"TALLYFOX_BIN": sample})
        env = desktop.env()
        x = lambda *a: subprocess.run(list(a), env=env, capture_output=True, text=True).stdout  # noqa: E731
        try:
            wid = wait_until(lambda: x("xdotool", "search", "--onlyvisible", "--name",
                                       "^TallyFox Capacity Dock$").split(), 60, "the dock window")[0]
            pid = wait_until(lambda: app_pid(app), 30, "the app process")
            tid = wait_until(lambda: pointer_thread(pid), 30, "the pointer thread")
            g = dict(line.split("=", 1) for line in x("xdotool", "getwindowgeometry", "--shell", wid).split())
            on_rail = (int(g["X"]) + int(g["WIDTH"]) // 2, int(g["Y"]) + int(g["HEIGHT"]) // 2)
            hz = os.sysconf("SC_CLK_TCK")
            figures = []
            for name, at in (("pointer far away", (10, 10)), ("pointer resting on the rail", on_rail)):
                x("xdotool", "mousemove", str(at[0]), str(at[1]))
                time.sleep(2)
                t0, c0 = time.monotonic(), thread_ticks(pid, tid)
                time.sleep(SECONDS)
                t1, c1 = time.monotonic(), thread_ticks(pid, tid)
                figures.append((name, (c1 - c0) / hz / (t1 - t0) * 100))
            return figures
        finally:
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
    cpu = pointer_cpu()
    full, bare = bundle()
    print(f"{'pointer thread CPU over %d s' % SECONDS:<36}{'CPU':>8}{'aim':>8}")
    for (name, pct), aim in zip(cpu, ("0.2 %", "1 %")):
        print(f"{'  ' + name:<36}{pct:>6.3f} %{aim:>8}")
    print(f"{'bundle':<36}{'JS plain':>10}{'JS br':>9}{'CSS br':>9}")
    for name, s in (("every view", full), ("without the dock", bare)):
        print(f"{'  ' + name:<36}{s['js'][0]:>10,}{s['js'][1]:>9,}{s['css'][1]:>9,}")
    growth = full["js"][1] - bare["js"][1]
    css = full["css"][1] - bare["css"][1]
    print(f"dock growth: {growth:,} bytes JS brotli (aim: under 14 KB), {css:,} bytes CSS brotli")


if __name__ == "__main__":
    sys.exit(main())
