"""Start/quit cycles of the real app in the conditions under which an exit once crashed: the dock
on, the popover shown, telemetry consented to with an endpoint that accepts and never answers, a
tool run in flight (the stand-in tool prints nothing and never ends), core dumps kept. Each cycle
reports its exit status, the crash words in its output, a backtrace of any core, and the
processes it left behind. Shared by the stress script (bench/quit_stress.py) and its CI test.

The app is started directly, without WebDriver: its readiness is the stand-in tool's run log (a
run is under way), the popover is shown and the app quit by second starts, as a user's launcher
or session would."""
import concurrent.futures
import glob
import json
import os
import random
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import harness

# Words a crash or a sanitizer leaves on standard error.
CRASH_WORDS = ("Segmentation fault", "SIGSEGV", "AddressSanitizer", "LeakSanitizer", "runtime error:",
               "terminate called", "Aborted", "core dumped", "double free", "corrupted", "free(): invalid",
               "GLib-CRITICAL", "Gtk-CRITICAL")
CLOSED = "https://127.0.0.1:9"


class SilentEndpoint:
    """An address that accepts connections and never answers a byte (nor reads one)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(256)
        self.url = f"https://127.0.0.1:{self.sock.getsockname()[1]}"
        self.held = []
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)
            if len(self.held) > 512:  # keep the descriptors bounded over a long run
                self.held.pop(0).close()

    def close(self):
        self.closed = True
        self.sock.close()
        for c in self.held:
            c.close()


def _allow_cores():
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def processes_with_home(home):
    """Pids of the live processes that run with `home` as HOME (the app, the tool it started)."""
    return harness.processes_with_env(f"HOME={home}")


def app_pid(app):
    """The app's own process (not strace, its wrapper or its web processes)."""
    found = harness.processes_running(processes_with_home(app.home),
                                      os.path.realpath(harness.app_binary(testbed=True)))
    if not found:
        raise AssertionError("the app's process was not found")
    return found[0]


def _name(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def _stat(pid):
    """(state, process group) of `pid` from /proc, or None once it is gone."""
    fields = harness.proc_stat(pid)
    return (fields[0], int(fields[2])) if fields else None


def process_group(pid):
    """The process group of `pid`, or None once it is gone."""
    stat = _stat(pid)
    return stat[1] if stat else None


def group_members(pgid):
    """Pids of the live processes in group `pgid`. Zombies are left out: an orphan's is for its
    adopter to reap, and some inits never do."""
    members = []
    for e in os.listdir("/proc"):
        if e.isdigit():
            stat = _stat(int(e))
            if stat and stat[1] == pgid and stat[0] != "Z":
                members.append(int(e))
    return members


class Cycles:
    """What every cycle shares: the build, the desktop, the endpoints and a scratch folder."""

    def __init__(self, build, desktop, artifacts):
        self.build = build
        self.desktop = desktop
        self.artifacts = artifacts
        self.app = os.path.abspath(os.path.join(build, "tallyfox-menubar-testbed"))
        self.tool = os.path.realpath(os.path.join(build, "tools", "tallyfox-sample", "tallyfox-sample"))
        self.scratch = tempfile.mkdtemp(prefix="tallyfox-quit-cycles-")
        self.ca_file, _, _ = harness._make_certificates(self.scratch)
        self.endpoint = SilentEndpoint()
        os.makedirs(artifacts, exist_ok=True)

    def close(self):
        self.endpoint.close()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def _home(self, n):
        home = tempfile.mkdtemp(prefix=f"cycle-{n}-", dir=self.scratch)
        config = os.path.join(home, ".config", "tallyfox")
        os.makedirs(config)
        with open(os.path.join(config, "windows-settings.json"), "w") as f:
            json.dump({"telemetryEnabled": True, "telemetryOnboardedAt": "2026-01-01T00:00:00Z",
                       "telemetryInstallId": f"quit-cycle-{n}"}, f)
        with open(os.path.join(config, "windows-dock.json"), "w") as f:
            json.dump({"enabled": True}, f)
        with open(os.path.join(home, "endpoints.json"), "w") as f:
            json.dump({"telemetry": self.endpoint.url, "ca_file": self.ca_file, "fx": CLOSED, "oauth": CLOSED,
                       "releases": CLOSED, "feed": CLOSED}, f)
        os.makedirs(os.path.join(home, "runtime"), mode=0o700)
        return home

    def _env(self, home):
        env = {k: v for k, v in self.desktop.env().items() if not k.startswith("XDG_")}
        env.update({"HOME": home, "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
                    "TALLYFOX_TESTBED_ENDPOINTS": os.path.join(home, "endpoints.json"),
                    "TALLYFOX_BIN": self.tool, "TALLYFOX_SAMPLE_SCENARIO": "silent",
                    "TALLYFOX_SAMPLE_LOG": os.path.join(home, "tool-runs.log")})
        return env

    def _second_start(self, env, home, *args):
        subprocess.run([self.app, *args], env=env, cwd=home, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)

    def run_one(self, n, quit_delay):
        """One start/quit cycle; a dict with its figures. Keeps the home only when it went wrong."""
        home = self._home(n)
        env = self._env(home)
        err_path = os.path.join(home, "stderr.txt")
        result = {"cycle": n, "status": None, "crash_words": [], "left": [], "cores": [], "error": None}
        with open(err_path, "wb") as err:
            app = subprocess.Popen([self.app], env=env, cwd=home, stdout=subprocess.DEVNULL, stderr=err,
                                   preexec_fn=_allow_cores)
        try:
            runs = os.path.join(home, "tool-runs.log")
            harness.wait_until(lambda: os.path.exists(runs) and os.path.getsize(runs) > 0 or app.poll() is not None,
                               60, "a tool run under way")
            if app.poll() is not None:
                raise RuntimeError(f"the app ended by itself with status {app.returncode}")
            self._second_start(env, home)  # shows the popover
            time.sleep(quit_delay)
            asked = time.monotonic()
            self._second_start(env, home, "--quit")
            try:
                result["status"] = app.wait(60)
            except subprocess.TimeoutExpired:
                result["error"] = "the app did not exit within 60 s"
                app.kill()
                result["status"] = app.wait()
            result["exit_seconds"] = round(time.monotonic() - asked, 2)
            # The tool's runs end before the app does; the web engine's helpers end on their own
            # once the app is gone, which may take them a moment.
            result["left"] = [f"{pid} {_name(pid)}" for pid in processes_with_home(home)
                              if harness.exe_of(pid) == self.tool]
            try:
                harness.wait_until(lambda: not processes_with_home(home), 15, "the app's helpers gone")
            except TimeoutError:
                result["left"] += [f"{pid} {_name(pid)}" for pid in processes_with_home(home)]
        except Exception as e:  # noqa: BLE001 - a cycle's failure is a figure, not the end of the run
            result["error"] = f"{type(e).__name__}: {e}"
            app.kill()
            result["status"] = app.wait()
        with open(err_path, "rb") as f:
            text = f.read().decode(errors="replace")
        result["crash_words"] = [w for w in CRASH_WORDS if w in text]
        for core in glob.glob(os.path.join(home, "core*")):
            result["cores"].append(self._backtrace(core, n))
        for entry in result["left"]:
            try:
                os.kill(int(entry.split()[0]), signal.SIGKILL)
            except OSError:
                pass
        if self.failed(result):
            kept = os.path.join(self.artifacts, f"quit-cycle-{n}")
            shutil.rmtree(kept, ignore_errors=True)
            shutil.copytree(home, kept, ignore=shutil.ignore_patterns("core*", "runtime"))
            result["kept"] = kept
        shutil.rmtree(home, ignore_errors=True)
        return result

    def _backtrace(self, core, n):
        """Every thread's backtrace of a core, saved beside the artifacts; answers the file."""
        out = os.path.join(self.artifacts, f"quit-cycle-{n}-backtrace.txt")
        gdb = shutil.which("gdb")
        if not gdb:
            shutil.copy(core, out + ".core")
            return out + ".core"
        text = subprocess.run([gdb, "-batch", "-nx", "-ex", "thread apply all bt", self.app, core],
                              capture_output=True, text=True, timeout=300).stdout
        with open(out, "w") as f:
            f.write(text)
        return out

    @staticmethod
    def failed(result):
        return bool(result["status"] != 0 or result["crash_words"] or result["left"] or result["cores"]
                    or result["error"])

    def run(self, cycles, parallel, seed=None, report=None):
        """Runs `cycles` cycles, `parallel` at a time, with quit delays from 0 to 1.5 s."""
        rng = random.Random(seed)
        delays = [rng.uniform(0.0, 1.5) for _ in range(cycles)]
        results = []
        with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
            futures = [pool.submit(self.run_one, n, delays[n]) for n in range(cycles)]
            for f in concurrent.futures.as_completed(futures):
                results.append(f.result())
                if report:
                    report(results[-1])
        return sorted(results, key=lambda r: r["cycle"])



_BARE_BUS = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
"""


class BareBus:
    """A session bus that can start no service: no Secret Service can be reached on it, so the app
    keeps provider keys in its file, which can be read back as the app wrote it."""

    def __init__(self, folder):
        config = os.path.join(folder, "bare-bus.conf")
        with open(config, "w") as f:
            f.write(_BARE_BUS)
        self.proc = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def slow_fsync_app(app, folder, delay_us=300000):
    """A program that runs `app` with every fsync of every thread `delay_us` slower (strace's fault
    injection), so a save is still being written when a quit right after it comes."""
    strace = harness.require_command("strace")
    # Where tracing is not allowed (a locked-down container), the app would never start.
    if subprocess.run([strace, "-f", "-qq", "-o", "/dev/null", "true"], capture_output=True).returncode != 0:
        raise unittest.SkipTest("strace may not trace here (ptrace refused)")
    path = os.path.join(folder, "slow-fsync-app")
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\nexec {strace} -f --seccomp-bpf -qq -o /dev/null "
                f"-e trace=fsync -e inject=fsync:delay_exit={delay_us} \"{app}\" \"$@\"\n")
    os.chmod(path, 0o755)
    return path


def stored_provider_keys(home):
    """The provider keys the app kept in its file (on a bus without a Secret Service), and whether
    the file parses; no file: no keys."""
    path = os.path.join(home, ".local", "share", "tallyfox", "provider-keys.dat")
    try:
        with open(path) as f:
            keys = json.load(f)
    except FileNotFoundError:
        return {}, True
    except (OSError, ValueError):
        return {}, False
    return (keys, True) if isinstance(keys, dict) else ({}, False)
