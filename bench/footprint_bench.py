#!/usr/bin/python3
"""Benchmark, not a test: what the app costs the machine it lives on, printed beside its aims.

Every run is the real app (the test build, its remote origins pointed at a closed loopback port so
nothing leaves the machine; the same code as the shipped one) with the stand-in tool as its CLI, on
Xvfb with openbox and xcompmgr, a private session bus with a stand-in StatusNotifierWatcher kept in
this process, and a fresh home per start.

- start -> popover page loaded: from the wrapper's exec of the app (run_app.sh's time stamp) to the
  popover page's load event (performance.timeOrigin + loadEventEnd, read over WebDriver); median of
  STARTS starts. Under WebDriver the views keep WebKit's composited (GL) drawing even without a GPU.
- start -> tray item registered: from the same time stamp to RegisterStatusNotifierItem reaching
  the watcher, in the same starts.
- start -> tray item registered without WebDriver (which adds its automation session to every
  start): from just before the app's exec to the registration, in STARTS more starts.
- PSS at rest: the app started plainly (no WebDriver), the popover shown once by a tray Activate
  and hidden by another, then SETTLE_S seconds; the sum of Pss in /proc/<pid>/smaps_rollup over
  the app and every process below it.
- idle CPU: utime + stime (from /proc/<pid>/stat) of the app and every live process below it over
  IDLE_S seconds, right after the PSS reading. Tool runs that the refresh plan starts are counted
  apart: the finished ones land in the app's cutime + cstime, the running ones are taken out of the
  sum by their executable.
- the same with the dock shown (its settings file enabled before the start).

The machine may be shared: the load average is printed beside the figures, which are noisy under load.
Usage: /usr/bin/python3 bench/footprint_bench.py [build-folder]
"""
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402
from harness import AppUnderTest, Desktop, wait_until  # noqa: E402
from desk import CLOSED_ENDPOINTS, Watcher, build_folder, sample_tool  # noqa: E402

STARTS = 5
SETTLE_S = 15
IDLE_S = 60
HZ = os.sysconf("SC_CLK_TCK")
TOOL = "tallyfox-sample"


# ---- processes ----

def stat_of(pid):
    """(ppid, utime + stime, cutime + cstime) in ticks, or None when the process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return int(fields[1]), int(fields[11]) + int(fields[12]), int(fields[13]) + int(fields[14])


def exe_name(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return "?"


def tree(root):
    """The root and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            s = stat_of(int(entry))
            if s:
                children.setdefault(s[0], []).append(int(entry))
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_sample(root):
    """{pid: (name, ticks)} of the tree, and the root's reaped children's ticks."""
    out = {}
    for pid in tree(root):
        s = stat_of(pid)
        if s:
            out[pid] = (exe_name(pid), s[1])
    root_stat = stat_of(root)
    return out, root_stat[2] if root_stat else 0


def idle_cpu(root, seconds):
    """(percent of one core for the app's tree without tool runs, the tool runs' percent, per-process
    ticks, processes that came or went)."""
    before, reaped0 = cpu_sample(root)
    t0 = time.monotonic()
    time.sleep(seconds)
    after, reaped1 = cpu_sample(root)
    elapsed = time.monotonic() - t0
    own = tool = 0
    per = {}
    changed = sorted({before[p][0] for p in before.keys() ^ after.keys() if p in before} |
                     {after[p][0] for p in before.keys() ^ after.keys() if p in after})
    for pid, (name, ticks) in after.items():
        delta = ticks - before.get(pid, (name, 0))[1]
        if name == TOOL:
            tool += delta
        else:
            own += delta
            per[name] = per.get(name, 0) + delta
    # Finished tool runs (and anything else the app reaped) are the tool's cost.
    tool += reaped1 - reaped0
    pct = lambda ticks: ticks / HZ / elapsed * 100  # noqa: E731
    return pct(own), pct(tool), per, changed


def memory(root):
    rows = {}
    for pid in tree(root):
        name = exe_name(pid)
        if name == TOOL:
            continue
        pss, rss = rows.get(name, (0, 0))
        rows[name] = (pss + pss_kib(pid), rss + rss_kib(pid))
    return rows


# ---- runs ----

def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def starts(desktop, watcher, sample, extra_env=None):
    pages, trays = [], []
    for i in range(STARTS):
        start_file = os.path.join(tempfile.gettempdir(), f"tallyfox-bench-footprint-{os.getpid()}-{i}")
        watcher.clear()
        env = {"TALLYFOX_E2E_START_FILE": start_file, "TALLYFOX_BIN": sample}
        env.update(extra_env or {})
        app = AppUnderTest(desktop, extra_env=env, endpoints=CLOSED_ENDPOINTS)
        try:
            loaded_ms = app.driver.wait_for(
                "const n = performance.getEntriesByType('navigation')[0];"
                "return document.querySelector('[data-view]') && n && n.loadEventEnd > 0"
                " ? performance.timeOrigin + n.loadEventEnd : null", timeout=120)
            registered = wait_until(watcher.first, 60, "the tray item registered")
            with open(start_file) as f:
                started_ns = int(f.read())
            pages.append(loaded_ms - started_ns / 1e6)
            trays.append((registered[0] - started_ns) / 1e6)
        finally:
            app.close()
            if os.path.exists(start_file):
                os.remove(start_file)
    return pages, trays


def popover_visible(desktop):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^TallyFox$"], env=desktop.env(),
                         capture_output=True, text=True).stdout
    return bool(out.split())


def plain_env(desktop, home, tool):
    """The environment of an app started as a user would, in `home`, with `tool` as its CLI."""
    endpoints = os.path.join(home, "endpoints.json")
    with open(endpoints, "w") as f:
        json.dump(CLOSED_ENDPOINTS, f)
    runtime = os.path.join(home, "runtime")
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "WAYLAND", "TALLYFOX_"))}
    env.update(desktop.env())
    env.update({"HOME": home, "XDG_RUNTIME_DIR": runtime, "TALLYFOX_BIN": tool,
                "TALLYFOX_TESTBED_ENDPOINTS": endpoints})
    return env


def start_plain(env):
    return subprocess.Popen([os.path.abspath(harness.app_binary(testbed=True))], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)


def stop(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(30)
    except (OSError, subprocess.TimeoutExpired):
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def plain_starts(desktop, watcher, sample):
    """Starts without WebDriver: from just before the exec to the tray item registered."""
    trays = []
    for _ in range(STARTS):
        home = tempfile.mkdtemp(prefix="tallyfox-bench-footprint-")
        proc = None
        try:
            env = plain_env(desktop, home, sample)
            watcher.clear()
            started = time.time_ns()
            proc = start_plain(env)
            registered = wait_until(watcher.first, 60, "the tray item registered")[0]
            trays.append((registered - started) / 1e6)
        finally:
            if proc:
                stop(proc)
            shutil.rmtree(home, ignore_errors=True)
    return trays


def at_rest(desktop, watcher, sample, dock, extra_env=None):
    """Starts the app plainly, shows and hides the popover once, then reads PSS and idle CPU."""
    home = tempfile.mkdtemp(prefix="tallyfox-bench-footprint-")
    proc = None
    try:
        if dock:
            os.makedirs(os.path.join(home, ".config", "tallyfox"))
            with open(os.path.join(home, ".config", "tallyfox", "windows-dock.json"), "w") as f:
                json.dump({"enabled": True}, f)
        env = plain_env(desktop, home, sample)
        env.update(extra_env or {})
        watcher.clear()
        proc = start_plain(env)
        item = wait_until(watcher.first, 60, "the tray item registered")[1]
        time.sleep(5)  # the page loads and runs its first queries
        watcher.activate(item)
        wait_until(lambda: popover_visible(desktop), 30, "the popover shown")
        time.sleep(3)
        watcher.activate(item)
        wait_until(lambda: not popover_visible(desktop), 30, "the popover hidden")
        time.sleep(SETTLE_S)
        mem = memory(proc.pid)
        cpu = idle_cpu(proc.pid, IDLE_S)
        return mem, cpu
    finally:
        if proc:
            stop(proc)
        shutil.rmtree(home, ignore_errors=True)


def print_rest(title, mem, cpu, aim_pss, aim_cpu):
    own, tool, per, changed = cpu
    total_pss = sum(p for p, _ in mem.values()) / 1024
    print(f"  {title}")
    print(f"    {'total PSS, app and every process below it':<50}{total_pss:>8.1f} MiB{aim_pss:>14}")
    for name, (pss, rss) in sorted(mem.items()):
        print(f"      {name:<48}{pss / 1024:>8.1f} MiB PSS {rss / 1024:>7.1f} MiB RSS")
    print(f"    {'idle CPU over %d s (utime+stime), tool runs apart' % IDLE_S:<50}{own:>8.3f} %  {aim_cpu:>12}")
    for name, ticks in sorted(per.items()):
        print(f"      {name:<48}{ticks / HZ / IDLE_S * 100:>8.3f} %   ({ticks} ticks of 1/{HZ} s)")
    print(f"      {'the refresh plan runs of ' + TOOL:<48}{tool:>8.3f} %")
    if changed:
        print(f"      processes that came or went during the window: {', '.join(changed)}")


def main():
    build = build_folder()
    harness.BUILD_DIR = build
    sample = sample_tool(build)
    load_before = loadavg()
    desktop = Desktop(window_manager="openbox", compositor="xcompmgr")
    watcher = None
    try:
        watcher = Watcher(desktop.bus_address)
        pages, trays = starts(desktop, watcher, sample)
        plain_trays = plain_starts(desktop, watcher, sample)
        rest = at_rest(desktop, watcher, sample, dock=False)
        docked = at_rest(desktop, watcher, sample, dock=True)
    finally:
        if watcher:
            watcher.close()
        desktop.close()
    print(f"load average before / after: {load_before} / {loadavg()} on {os.cpu_count()} cores "
          "(a shared machine: figures are noisy under load)")
    print(f"{'figure':<54}{'value':>12}{'aim':>14}")
    print(f"{'start -> popover page loaded, median of %d' % STARTS:<54}{statistics.median(pages):>9.0f} ms"
          f"{'<= 500 ms':>14}")
    print(f"{'  each start':<54}{', '.join('%.0f' % p for p in pages)} ms")
    print(f"{'start -> tray item registered, median of %d' % STARTS:<54}{statistics.median(trays):>9.0f} ms"
          f"{'<= 200 ms':>14}")
    print(f"{'  each start':<54}{', '.join('%.0f' % t for t in trays)} ms")
    print(f"{'start -> tray item registered, no WebDriver, median':<54}{statistics.median(plain_trays):>9.0f} ms"
          f"{'<= 200 ms':>14}")
    print(f"{'  each start':<54}{', '.join('%.0f' % t for t in plain_trays)} ms")
    print_rest("popover shown once then hidden, dock off", *rest, "<= 150 MiB", "<= 0.05 %")
    print_rest("the same with the dock shown", *docked, "(stated)", "(stated)")


if __name__ == "__main__":
    main()
