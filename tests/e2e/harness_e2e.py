"""What the tests rely on the harness for. A test's app that ends before its page shows fails the
test at once, with its exit status and what it wrote to stderr, instead of waiting out WebDriver's
limit for a start that is over; so does one that ends while a test waits for its page, and
nothing of a failed start stays behind. A search for a window finds it while other windows come
and go (menus and tooltips on a busy desktop). Closing an app that has quit leaves its helpers to
finish what it left them, such as storing the page's last local storage writes. The app's own
process is told from a child it is spawning, which runs the same executable until its exec. The
stand-in tray's threads can both make their first variants at once. A failing test leaves its
app's stderr, its driver's last request and answer and the screen, named after it, also when the
test removed the app's home; a start that never answers leaves every thread's stack of the app and
of WebKitWebDriver. Two tests started at once whose drivers are handed the same ports each reach
their own app."""
import io
import json
import os
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import (AppEnded, AppTestCase, SYSTEM_PYTHON, app_binary, processes_running,  # noqa: E402
                     processes_with_env, wait_until)

# Far above what any of these ends takes, far below WebDriver's own limit: a start that is not
# given up on when the app has ended fails by this limit instead.
START_LIMIT = 90
# How long after the app's end its start or wait may fail: it watches for the end every tenth of
# a second, so this is generous even on a busy machine, and a third of the limit it must not wait
# out.
FAILED_AT_ONCE = START_LIMIT / 3

ABORTING_APP = """#!/bin/sh
echo "terminate called after throwing an instance of 'std::filesystem::filesystem_error'" >&2
echo "  what():  filesystem error: cannot create directories: Permission denied" >&2
kill -ABRT $$
"""

# An X client that maps one window named "kept" and then makes and destroys small windows
# without pause, as a desktop's menus and tooltips come and go (override-redirect, as theirs are:
# no window manager takes them in).
CHURN = """
import ctypes, ctypes.util, sys
from ctypes import c_int, c_long, c_uint, c_ulong, c_void_p
class Attributes(ctypes.Structure):
    _fields_ = [("background_pixmap", c_ulong), ("background_pixel", c_ulong), ("border_pixmap", c_ulong),
                ("border_pixel", c_ulong), ("bit_gravity", c_int), ("win_gravity", c_int), ("backing_store", c_int),
                ("backing_planes", c_ulong), ("backing_pixel", c_ulong), ("save_under", c_int),
                ("event_mask", c_long), ("do_not_propagate_mask", c_long), ("override_redirect", c_int),
                ("colormap", c_ulong), ("cursor", c_ulong)]
x = ctypes.CDLL(ctypes.util.find_library("X11"))
x.XOpenDisplay.restype = c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = c_ulong
x.XDefaultRootWindow.argtypes = [c_void_p]
x.XCreateWindow.restype = c_ulong
x.XCreateWindow.argtypes = [c_void_p, c_ulong, c_int, c_int, c_uint, c_uint, c_uint, c_int, c_uint, c_void_p,
                            c_ulong, ctypes.POINTER(Attributes)]
for f in (x.XMapWindow, x.XDestroyWindow):
    f.argtypes = [c_void_p, c_ulong]
x.XStoreName.argtypes = [c_void_p, c_ulong, ctypes.c_char_p]
x.XFlush.argtypes = [c_void_p]
d = x.XOpenDisplay(sys.argv[1].encode())
root = x.XDefaultRootWindow(d)
OVERRIDE_REDIRECT = 1 << 9
def window(name=None):
    attributes = Attributes(override_redirect=1)
    w = x.XCreateWindow(d, root, 0, 0, 20, 20, 0, 0, 1, None, OVERRIDE_REDIRECT, ctypes.byref(attributes))
    if name:
        x.XStoreName(d, w, name)
    x.XMapWindow(d, w)
    return w
window(b"kept")
x.XFlush(d)
print("ready", flush=True)
while True:
    passing = [window() for _ in range(15)]
    x.XFlush(d)
    for w in passing:
        x.XDestroyWindow(d, w)
    x.XFlush(d)
"""
SEARCHES = 30


def stand_in_app(test, script):
    """`script` as a program in a folder of its own, removed after `test`: the app a driver starts."""
    folder = tempfile.mkdtemp(prefix="tallyfox-e2e-app-")
    test.addCleanup(shutil.rmtree, folder, True)
    path = os.path.join(folder, "app")
    with open(path, "w") as f:
        f.write(script)
    os.chmod(path, stat.S_IRWXU)
    return path


class StartFailures(AppTestCase):
    def assert_failed_soon_after_the_end(self, exit_file, failed_at):
        # The wrapper writes the exit file as the app ends.
        late = failed_at - os.stat(exit_file).st_mtime
        self.assertLess(late, FAILED_AT_ONCE, f"failed {late:.1f} s after the app had ended, not at once")

    def aborting_app(self):
        return stand_in_app(self, ABORTING_APP)

    def test_an_app_that_ends_before_its_page_fails_the_start_at_once_with_its_status_and_stderr(self):
        def refused_start(home):
            # The instance socket's path is longer than a socket address holds: the app refuses
            # to start, as it does whenever its single-instance lock cannot be used.
            deep = os.path.join(home, "runtime", "r" * 120)
            os.makedirs(deep, mode=0o700)
            return {"XDG_RUNTIME_DIR": deep}

        cases = [
            ("the app refusing its start", refused_start, "101", "instance socket path is too long"),
            ("an app that aborts", lambda home: {"TALLYFOX_E2E_APP": self.aborting_app()}, "134",
             "terminate called"),
            ("an app that is not there", lambda home: {"TALLYFOX_E2E_APP": os.path.join(home, "missing-app")},
             "127", "missing-app"),
        ]
        for name, env, status, said in cases:
            with self.subTest(name):
                home = tempfile.mkdtemp(prefix="tallyfox-e2e-start-")
                self.addCleanup(shutil.rmtree, home, True)
                with self.assertRaises(AppEnded) as failed:
                    self.start(home=home, testbed=True, extra_env=env(home), start_limit=START_LIMIT)
                exit_file = harness.STARTED_APPS[-1].exit_file
                self.assert_failed_soon_after_the_end(exit_file, time.time())
                message = str(failed.exception)
                self.assertIn(f"the app ended before its page showed: exit {status}; stderr: ", message)
                self.assertIn(said, message)
                # WebKitWebDriver and whatever the start ran are gone with it.
                mark = f"TALLYFOX_E2E_EXIT_FILE={exit_file}"
                wait_until(lambda: not processes_with_env(mark), 30, "the failed start's processes gone",
                           state=lambda: processes_with_env(mark))

    def test_an_app_that_ends_while_a_test_waits_for_its_page_fails_the_wait_at_once(self):
        app = self.start()
        try:
            binary = os.path.realpath(app_binary())
            pid = processes_running(app._processes(), binary)[0]
            os.kill(pid, signal.SIGABRT)
            with self.assertRaises(AppEnded) as failed:
                app.driver.wait_for("return false", timeout=START_LIMIT)
            self.assert_failed_soon_after_the_end(app.exit_file, time.time())
            self.assertIn("the app ended while waiting for the page to answer true to: return false: exit 134; "
                          "stderr: ", str(failed.exception))
        finally:
            app.close()


# One of an app's helpers that is still at work for a while after the app has ended, as WebKit's
# network process is on a busy machine while it stores the page's last local storage writes.
LATE_HELPER = """
import sys, time
time.sleep(2)
with open(sys.argv[1], "w") as f:
    f.write("stored")
"""


class Closing(AppTestCase):
    def test_what_a_page_stored_just_before_a_quit_is_there_at_the_next_start(self):
        home = tempfile.mkdtemp(prefix="tallyfox-e2e-close-")
        self.addCleanup(shutil.rmtree, home, True)
        app = self.start(home)
        stored = os.path.join(home, "late-helper")
        late = None
        try:
            app.driver.execute("localStorage.setItem('tallyfox.insight', 'calendar')")
            app.quit_without_answer()
            self.assertEqual(app.wait_exit(), 0)
            # It carries the app's mark, as the app's helpers do.
            late = subprocess.Popen([sys.executable, "-c", LATE_HELPER, stored],
                                    env=dict(os.environ, TALLYFOX_E2E_EXIT_FILE=app.exit_file))
        finally:
            app.close(remove_home=False)
            if late:
                late.wait()
        self.assertTrue(os.path.exists(stored), "closing the ended app ended its helper before it had finished")

        again = self.start(home)
        try:
            self.assertEqual(again.driver.execute("return localStorage.getItem('tallyfox.insight')"), "calendar")
        finally:
            again.close()


# A program that forks a child which does not exec, as a child of the app runs the app's executable
# from its spawn to its exec; it prints its own pid and the child's.
FORKING = """import os, sys, time
child = os.fork()
if child == 0:
    time.sleep(120)
    os._exit(0)
print(os.getpid(), child, flush=True)
time.sleep(120)
"""


class FindingTheApp(unittest.TestCase):
    def test_a_child_being_spawned_is_not_taken_for_the_app_even_when_listed_first(self):
        # Started by a shell, as the app is by its wrapper: its parent runs another program.
        shell = subprocess.Popen(["sh", "-c", '"$0" -c "$1"; exit $?', sys.executable, FORKING],
                                 stdout=subprocess.PIPE, text=True, start_new_session=True)
        self.addCleanup(shell.wait)
        self.addCleanup(os.killpg, shell.pid, signal.SIGKILL)
        program, child = (int(p) for p in shell.stdout.readline().split())
        # The child first, as /proc lists it once the pids have wrapped.
        self.assertEqual(processes_running([child, program], os.path.realpath(sys.executable)), [program])


# The stand-in tray's two threads making their first variants at once, as when the app registers
# its item while a test asks for the items; the interpreter switches threads as often as it can.
TRAY_THREADS = """import sys, threading
sys.path.insert(0, sys.argv[1])
sys.setswitchinterval(1e-6)
import tray_host
from gi.repository import GLib
tray_host.warm_up_variants()
go = threading.Event()
errors = []
def run(make):
    go.wait()
    try:
        make()
    except Exception as e:
        errors.append(f"{type(e).__name__}: {e}")
loop_side = lambda: (GLib.Variant("(s)", ("a",)), GLib.Variant("as", ["a"]), GLib.Variant("(sss)", ("a", "", "")).unpack())
reading_side = lambda: (GLib.Variant("(ss)", ("a", "b")), GLib.VariantType("(v)"), GLib.Variant("(u)", (1,)).unpack())
threads = [threading.Thread(target=run, args=(m,)) for m in (loop_side, reading_side) * 3]
for t in threads:
    t.start()
go.set()
for t in threads:
    t.join()
print(errors[0] if errors else "ok")
"""
TRAY_TRIES = 20


class StandInTray(unittest.TestCase):
    def test_its_threads_make_their_first_variants_at_once_without_failing(self):
        here = os.path.dirname(os.path.abspath(__file__))
        answers = [subprocess.run([SYSTEM_PYTHON, "-c", TRAY_THREADS, here], capture_output=True, text=True,
                                  timeout=60).stdout.strip() for _ in range(TRAY_TRIES)]
        self.assertEqual([a for a in answers if a != "ok"], [])


class WindowSearch(AppTestCase):
    def test_a_window_is_found_while_other_windows_come_and_go(self):
        churn = subprocess.Popen([sys.executable, "-c", CHURN, self.desktop.display], stdout=subprocess.PIPE,
                                 text=True)
        self.addCleanup(churn.wait)
        self.addCleanup(churn.kill)
        self.assertEqual(churn.stdout.readline().strip(), "ready")
        found = [self.desktop.find_windows("--onlyvisible", "--name", "^kept$") for _ in range(SEARCHES)]
        self.assertEqual([len(f) for f in found], [1] * SEARCHES)


# Stands in for the app: says something on stderr first, as a failing app would.
TALKING_APP = """#!/bin/sh
echo "said on stderr by the app under test" >&2
exec "$TALKING_APP_BINARY" "$@"
"""


def screen_brightness(png):
    """The mean brightness (0 to 1) of a PNG; 0 for a screen on which nothing is drawn."""
    out = subprocess.run(["convert", "png:-", "-format", "%[fx:mean]", "info:"], input=png, capture_output=True,
                         timeout=60, check=True)
    return float(out.stdout)


def run_for_evidence(case, folder):
    """Runs the tests of the AppTestCase `case` with their artifacts in `folder`: the result, and
    the artifacts' folder."""
    case.__qualname__ = case.__name__
    artifacts = os.path.join(folder, "artifacts")
    kept, harness.ARTIFACTS = harness.ARTIFACTS, artifacts
    try:
        result = unittest.TextTestRunner(stream=io.StringIO()).run(
            unittest.defaultTestLoader.loadTestsFromTestCase(case))
    finally:
        harness.ARTIFACTS = kept
    return result, artifacts


# Stands in for an app that never answers WebDriver, as one stuck in its start: says something on
# stderr, then waits for good on two threads, one of them named as a stack shows it.
NEVER_ANSWERING_APP = """#!/bin/sh
echo "said on stderr by an app that never answers" >&2
exec python3 -c '
import ctypes, threading, time
def held():
    ctypes.CDLL(None).prctl(15, b"held-thread")  # PR_SET_NAME
    time.sleep(600)
threading.Thread(target=held, daemon=True).start()
time.sleep(600)
'
"""
# Short, so that the start waits it out soon; the app never answers within any limit.
NEVER_ANSWERED_LIMIT = 15


class EvidenceOfAFailure(unittest.TestCase):
    def test_a_start_that_never_answers_leaves_every_threads_stack_and_its_stderr(self):
        folder = tempfile.mkdtemp(prefix="tallyfox-e2e-evidence-")
        self.addCleanup(shutil.rmtree, folder, True)
        env = {"TALLYFOX_E2E_APP": stand_in_app(self, NEVER_ANSWERING_APP)}

        class Hanging(AppTestCase):
            def test_start(self):
                # As a test that gives the app its home removes it again.
                home = tempfile.mkdtemp(prefix="tallyfox-e2e-given-")
                self.addCleanup(shutil.rmtree, home, True)
                self.start(home, extra_env=env, start_limit=NEVER_ANSWERED_LIMIT)

        result, artifacts = run_for_evidence(Hanging, folder)
        self.assertEqual(result.failures, [])
        self.assertEqual(len(result.errors), 1, result.errors)
        self.assertIn("timed out waiting for WebDriver's answer to POST /session", result.errors[0][1])
        script = os.path.splitext(os.path.basename(sys.argv[0]))[0]
        base = os.path.join(artifacts, f"{script}.Hanging.test_start")
        with open(base + ".stderr.txt") as f:
            self.assertIn("said on stderr by an app that never answers", f.read())
        with open(base + ".stacks.txt") as f:
            stacks = f.read()
        # Each process under its own heading, every thread of each with its stack.
        headings = [line for line in stacks.splitlines() if line.startswith("--- ")]
        self.assertTrue(any(h.endswith("/WebKitWebDriver ---") for h in headings), headings)
        self.assertTrue(any("python3" in h for h in headings), headings)
        self.assertRegex(stacks, r'Thread \d+ \(Thread 0x[0-9a-f]+ \(LWP \d+\) "held-thread"\)')
        self.assertIn("#0 ", stacks)

    def test_a_failing_test_leaves_its_apps_stderr_its_drivers_last_answer_and_the_screen(self):
        folder = tempfile.mkdtemp(prefix="tallyfox-e2e-evidence-")
        self.addCleanup(shutil.rmtree, folder, True)
        app_path = stand_in_app(self, TALKING_APP)
        env = {"TALLYFOX_E2E_APP": app_path, "TALKING_APP_BINARY": os.path.abspath(app_binary())}

        class Failing(AppTestCase):
            def start_shown(self, home=None):
                """An app whose popover is on the (otherwise black) screen."""
                app = self.start(home, extra_env=env)
                self.assertEqual(app.invoke("plugin:window|show"), (True, None))
                wait_until(lambda: screen_brightness(harness.screen_png(self.desktop.display)) > 0, 60,
                           "the popover on the screen")
                return app

            def test_failing_while_its_app_runs(self):
                # Its home given and removed by the test itself, before the evidence is written.
                home = tempfile.mkdtemp(prefix="tallyfox-e2e-given-")
                self.addCleanup(shutil.rmtree, home, True)
                app = self.start_shown(home)
                self.addCleanup(app.close)
                app.driver.execute("return 'the last thing asked'")
                self.fail("as a test fails")

            def test_failing_as_its_app_closes(self):
                app = self.start_shown()
                try:
                    app.driver.execute("return 'the last thing asked'")
                    self.fail("as a test fails")
                finally:
                    app.close()

            def test_passing(self):
                self.start(extra_env=env).close()

        result, artifacts = run_for_evidence(Failing, folder)
        self.assertEqual(len(result.failures), 2, result.failures + result.errors)
        self.assertEqual(result.errors, [])
        script = os.path.splitext(os.path.basename(sys.argv[0]))[0]
        self.assertEqual(sorted(os.listdir(artifacts)), sorted(
            f"{script}.Failing.test_failing_{how}.{kind}" for how in ("while_its_app_runs", "as_its_app_closes")
            for kind in ("stderr.txt", "driver.txt", "png")))
        for how in ("while_its_app_runs", "as_its_app_closes"):
            with self.subTest(how):
                base = os.path.join(artifacts, f"{script}.Failing.test_failing_{how}")
                with open(base + ".stderr.txt") as f:
                    self.assertIn("said on stderr by the app under test", f.read())
                with open(base + ".driver.txt") as f:
                    driver = f.read()
                self.assertIn("/execute/sync", driver)
                self.assertIn("the last thing asked", driver.split("answer:", 1)[1])
                with open(base + ".png", "rb") as f:
                    png = f.read()
                # A PNG of the whole screen (its header's width and height) as the failure met it,
                # the app's popover on it.
                self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
                self.assertEqual(struct.unpack(">II", png[16:24]), (1280, 800))
                self.assertGreater(screen_brightness(png), 0)


# Two tests started at the same moment, as ctest runs them, whose drivers are handed the same ports:
# the driver's own is pinned, and of the ports a bind to port 0 tries first (odd ones from the
# range's start) each twin holds all but one, which WebKitWebDriver then picks for its app's
# inspector. Each twin marks its page and reads the mark back once both have marked theirs: a
# driver that reached the other's app reads the other's mark.
DRIVER_PORT, INSPECTOR_PORT = 39000, 40001
TWIN = """import json, os, socket, sys
here, folder, name = sys.argv[1:4]
sys.path.insert(0, here)
with open("/proc/sys/net/ipv4/ip_local_port_range", "w") as f:
    f.write("40000 40999")
held = []
for port in range(40003, 41000, 2):
    s = socket.socket()
    try:
        s.bind(("0.0.0.0", port))
        held.append(s)
    except OSError:
        s.close()  # the other twin's, where both share a loopback
import webdriver
webdriver.free_port = lambda: %d
from harness import PAGE_LIMIT, AppUnderTest, Desktop, app_binary, processes_running, wait_until
def meet(step):
    open(os.path.join(folder, f"{name}.{step}"), "w").close()
    def both():
        if any(n.endswith(".failed") for n in os.listdir(folder)):
            raise AssertionError(f"the other twin failed before {step}")
        return len([n for n in os.listdir(folder) if n.endswith("." + step)]) == 2
    wait_until(both, 600, step)
try:
    desktop = Desktop()
except BaseException:
    open(os.path.join(folder, f"{name}.failed"), "w").close()
    raise
try:
    meet("ready")
    app = AppUnderTest(desktop)
    try:
        app.driver.wait_for("return !!document.querySelector('[data-view]')", timeout=PAGE_LIMIT)
        app.driver.execute("window.__twin = arguments[0]", name)
        meet("marked")
        pid = processes_running(app._processes(), os.path.realpath(app_binary()))[0]
        with open(f"/proc/{pid}/environ", "rb") as f:
            inspector = [e.decode() for e in f.read().split(b"\\0") if e.startswith(b"WEBKIT_INSPECTOR_SERVER=")]
        print(json.dumps({"mark": app.driver.execute("return window.__twin"), "driver": app.driver.base,
                          "inspector": inspector, "app": pid}), flush=True)
        meet("read")
    finally:
        app.close()
except BaseException:
    open(os.path.join(folder, f"{name}.failed"), "w").close()
    raise
finally:
    desktop.close()
""" % DRIVER_PORT


class TestsAtOnce(unittest.TestCase):
    def test_two_tests_whose_drivers_are_handed_the_same_ports_each_get_their_own_app_session_and_page(self):
        here = os.path.dirname(os.path.abspath(__file__))
        folder = tempfile.mkdtemp(prefix="tallyfox-e2e-twins-")
        self.addCleanup(shutil.rmtree, folder, True)
        twins = [subprocess.Popen([os.path.join(here, "own_net.sh"), sys.executable, "-c", TWIN, here, folder, name],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for name in ("first", "second")]
        answers = []
        for twin in twins:
            try:
                out, err = twin.communicate(timeout=600)
            finally:
                twin.kill()
            self.assertEqual(twin.returncode, 0, err[-3000:])
            self.assertNotIn("no network namespace", err)
            answers.append(json.loads(out))
        first, second = answers
        # The collision was there to be met: the same driver port and the same inspector port.
        for twin in answers:
            self.assertEqual(twin["driver"], f"http://127.0.0.1:{DRIVER_PORT}")
            self.assertEqual(twin["inspector"], [f"WEBKIT_INSPECTOR_SERVER=127.0.0.1:{INSPECTOR_PORT}"])
        self.assertEqual((first["mark"], second["mark"]), ("first", "second"))
        self.assertNotEqual(first["app"], second["app"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
