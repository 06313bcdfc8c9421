"""The app started from an interactive shell in a terminal (a pseudo-terminal here), and the
terminal's endings: closed under `nohup`, the app and everything it runs (web processes, tool runs)
stay, whether the terminal goes as the tray icon appears or once the views are up; closed under a
plain start, the app ends the clean way; Ctrl+C on a start in the foreground ends it the clean
way."""
import glob
import json
import os
import pty
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import AppTestCase, wait_until  # noqa: E402
from quit_cycles import group_members, process_group, processes_with_home  # noqa: E402

CLOSED = "https://127.0.0.1:9"
CLOSED_ENDPOINTS = {"fx": CLOSED, "oauth": CLOSED, "releases": CLOSED, "feed": CLOSED, "telemetry": CLOSED}
TRAY_ITEM = "tallyfox-tray"
# How long the app and its processes are watched after the hang-up: the web process that died of
# it did so at once, the start it cut short crashed within a few seconds.
WATCHED_AFTER_HANGUP_S = 15
CRASH_WORDS = ("readPIDFromPeer", "core dumped", "Trace/breakpoint trap", "Aborted", "Segmentation fault")
WEB_HELPERS = ("WebKitWebProcess", "WebKitNetworkProcess")


def sample_binary():
    return os.path.realpath(os.path.join(harness.BUILD_DIR, "tools", "tallyfox-sample", "tallyfox-sample"))


def exe_name(pid):
    exe = harness.exe_of(pid)
    return exe and os.path.basename(exe)


def alive(pid):
    """Running, not a zombie."""
    fields = harness.proc_stat(pid)
    return fields is not None and fields[0] != "Z"


class Terminal:
    """An interactive bash on a pseudo-terminal of its own (its controlling terminal, with job
    control). What it prints is collected; closing the master side hangs the terminal up."""

    def __init__(self, env, cwd):
        self.output = b""
        self.lock = threading.Lock()
        self.stop = False
        pid, self.master = pty.fork()
        if pid == 0:
            try:
                # The shell starts as from a desktop's terminal, whatever the test runner ignores
                # (a runner started under nohup or in the background ignores SIGHUP or SIGINT).
                for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGPIPE):
                    signal.signal(sig, signal.SIG_DFL)
                os.chdir(cwd)
                os.execve("/bin/bash", ["bash", "--norc", "--noprofile", "-i"], env)
            finally:
                os._exit(127)
        self.pid = pid
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while not self.stop:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if not ready:
                continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.output += data

    def text(self):
        with self.lock:
            return self.output.decode(errors="replace")

    def type(self, line):
        os.write(self.master, line.encode() + b"\n")

    def interrupt(self):
        """Ctrl+C: the terminal sends SIGINT to its foreground process group."""
        os.write(self.master, b"\x03")

    def hang_up(self):
        """The terminal window closes: its master side goes, the shell gets the hang-up."""
        self.stop = True
        self.reader.join()
        os.close(self.master)
        self.master = None

    def close(self):
        if self.master is not None:
            self.hang_up()
        try:
            os.kill(self.pid, signal.SIGKILL)
        except OSError:
            pass
        try:
            os.waitpid(self.pid, 0)
        except ChildProcessError:
            pass


class App:
    """What the tray host needs to tell this app's item from another's, and to give up on it
    once it has ended."""

    def __init__(self, home, ended):
        self.home = home
        self.ended = ended

    def owns(self, pid):
        return pid in processes_with_home(self.home)


class TerminalEndings(AppTestCase):
    desktop_options = {"tray": True}

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="tallyfox-e2e-terminal-")
        self.addCleanup(shutil.rmtree, self.home, True)
        runtime = os.path.join(self.home, "runtime")
        os.makedirs(runtime, mode=0o700)
        endpoints = os.path.join(self.home, "endpoints.json")
        with open(endpoints, "w") as f:
            json.dump(CLOSED_ENDPOINTS, f)
        self.env = {k: v for k, v in self.desktop.env().items() if not k.startswith(("XDG_", "WAYLAND"))}
        # The page's first usage fetch starts a tool run that sleeps for minutes.
        self.env.update({"HOME": self.home, "XDG_RUNTIME_DIR": runtime, "TALLYFOX_TESTBED_ENDPOINTS": endpoints,
                         "TALLYFOX_BIN": sample_binary(), "TALLYFOX_SAMPLE_SCENARIO": "slow",
                         "TALLYFOX_SAMPLE_DELAY_MS": "300000", "PS1": "$ "})
        self.app_binary = os.path.abspath(harness.app_binary(testbed=True))
        self.start_ended = lambda: None
        self.addCleanup(self.end_everything)

    def end_everything(self):
        """Whatever a failed test left: nothing of the app may stay on the desktop."""
        for pid in processes_with_home(self.home):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def terminal(self):
        term = Terminal(self.env, self.home)
        self.addCleanup(term.close)
        term.type("ulimit -c unlimited")
        return term

    def start_app(self, term, line, background=True):
        """Types the start `line` into the terminal (in the background unless told). The start
        waits below fail at once once it has ended, with its exit status and what it wrote."""
        if background:
            term.type(f'{line} & echo "[app pid $!]"')
            pid = int(wait_until(lambda: re.search(r"\[app pid (\d+)\]", term.text()), 30, "the start's pid",
                                 state=lambda: term.text()[-400:]).group(1))
            asked = []

            def status():
                if alive(pid):
                    return None
                if not asked:
                    term.type(f'wait {pid}; echo "[app status $?]"')
                    asked.append(pid)
                found = re.search(r"\[app status (\d+)\]", term.text())
                return found and found.group(1)
        else:
            # The shell says the status of each command it ran; the next one after this is the app's.
            term.type("PROMPT_COMMAND='echo \"[shell status $?]\"'")
            marks = lambda: re.findall(r"\[shell status (\d+)\]", term.text())  # noqa: E731
            wait_until(marks, 30, "the shell's status line", state=lambda: term.text()[-400:])
            before = len(marks())
            term.type(line)

            def status():
                found = marks()
                return found[before] if len(found) > before else None

        def ended():
            code = status()
            if not code:
                return None
            written = self.nohup_output() if line.startswith("nohup ") else term.text()
            written = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\r", "", written)  # the terminal's own controls
            return f"exit {code}; stderr: {written[-3000:]!r}"
        self.start_ended = ended

    def while_running(self, condition):
        """`condition`, failing at once when the app's start has ended: nothing will come then."""
        def check():
            how = self.start_ended()
            if how:
                raise AssertionError(f"the app ended at start: {how}")
            return condition()
        return check

    def app_pid(self):
        found = harness.processes_running(processes_with_home(self.home), self.app_binary)
        return found[0] if len(found) == 1 else None

    def helpers(self):
        return {p for p in processes_with_home(self.home) if exe_name(p) in WEB_HELPERS}

    def tool_groups(self):
        tool = sample_binary()
        groups = set()
        for pid in processes_with_home(self.home):
            if harness.exe_of(pid) == tool:
                groups.add(process_group(pid))
        return {g for g in groups if g}

    def log_path(self):
        return os.path.join(self.home, ".local", "share", "tallyfox-menubar", "tallyfox.log")

    def app_log(self):
        try:
            with open(self.log_path(), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def nohup_output(self):
        try:
            with open(os.path.join(self.home, "nohup.out"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_tray_item(self):
        return self.desktop.tray.wait_item(TRAY_ITEM, app=App(self.home, self.start_ended), timeout=90)

    def wait_tool_run(self):
        return wait_until(self.while_running(self.tool_groups), 90, "the page's usage fetch running the tool")

    def assert_nothing_left(self, shell=None, within=60):
        """No process of the app's is left (the terminal's `shell` aside)."""
        left = lambda: {p: exe_name(p) for p in processes_with_home(self.home) if p != shell}  # noqa: E731
        try:
            wait_until(lambda: not left(), within, "nothing of the app left")
        except TimeoutError:
            left = left()
            self.fail(f"processes left {within} s on: {left}\n{self.app_log()[-2000:]}")

    def test_nohup_keeps_everything_through_the_hang_up(self):
        # When: as the tray icon appears (the views still starting), and once the page runs.
        for when in ("tray icon", "page running"):
            with self.subTest(hang_up_at=when):
                # Each row reads only what its own start wrote.
                for path in (os.path.join(self.home, "nohup.out"), self.log_path()):
                    if os.path.exists(path):
                        os.truncate(path, 0)
                term = self.terminal()
                self.start_app(term, f"nohup {shlex.quote(self.app_binary)}")
                self.wait_tray_item()
                groups = set()
                if when == "page running":
                    groups = self.wait_tool_run()
                app = wait_until(self.while_running(self.app_pid), 30, "the app's process")
                helpers = self.helpers()
                if when == "page running":
                    self.assertTrue(helpers, "no web process ran before the hang-up")
                term.hang_up()
                wait_until(lambda: not alive(term.pid), 30, "the shell ended by the hang-up")
                # Nothing to wait for: whatever the hang-up ends goes in this time.
                time.sleep(WATCHED_AFTER_HANGUP_S)
                story = f"\n--- nohup.out ---\n{self.nohup_output()[-3000:]}\n--- log ---\n{self.app_log()[-3000:]}"
                self.assertTrue(alive(app), "the app did not outlive the hang-up" + story)
                dead = {p: exe_name(p) for p in helpers if not alive(p)}
                self.assertEqual(dead, {}, "web processes ended by the hang-up" + story)
                self.assertTrue(self.helpers(), "no web process runs after the hang-up" + story)
                for group in groups:
                    self.assertTrue(group_members(group), "the tool run ended with the terminal" + story)
                self.assertNotIn("window ended", self.app_log(), story)
                self.assertEqual([w for w in CRASH_WORDS if w in self.nohup_output()], [], story)
                self.assertEqual(glob.glob(os.path.join(self.home, "core*")), [], "a core was dumped")

                subprocess.run([self.app_binary, "--quit"], env=self.env, timeout=60,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.assert_nothing_left()

    def test_a_plain_start_ends_cleanly_with_its_terminal(self):
        term = self.terminal()
        self.start_app(term, shlex.quote(self.app_binary))
        self.wait_tray_item()
        groups = self.wait_tool_run()
        term.hang_up()
        self.assert_nothing_left()
        self.assertEqual({g: group_members(g) for g in groups if group_members(g)}, {})

    def test_ctrl_c_ends_a_start_in_the_foreground_cleanly(self):
        term = self.terminal()
        self.start_app(term, shlex.quote(self.app_binary), background=False)
        self.wait_tray_item()
        groups = self.wait_tool_run()
        term.interrupt()
        self.assert_nothing_left(shell=term.pid)
        self.assertEqual({g: group_members(g) for g in groups if group_members(g)}, {})
        # The shell learns the app ended by SIGINT, after its own exit steps.
        term.type('echo "ended with $?"')
        wait_until(lambda: "ended with 130" in term.text(), 30, "the shell's report of the exit status",
                   state=lambda: term.text()[-400:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
