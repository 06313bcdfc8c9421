"""The real app started by an ordinary user after a `sudo -E` run left root's single-instance lock
(0600) and socket in the user's runtime folder: it starts, shows its page and ends with 0, leaving
nothing in the folder. A start that truly cannot take the lock (the runtime folder is root's) ends
with 101 and says why in a desktop notification, where a start from a menu can be seen."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BUILD_DIR, HERE, app_binary, processes_with_env, require_command, wait_until  # noqa: E402
from webdriver import Driver, WebDriverError  # noqa: E402

NOBODY = 65534
CLOSED = "https://127.0.0.1:9"
LOCK = "org.dunmarrow.tallyfox-menubar.lock"
SOCKET = "org.dunmarrow.tallyfox-menubar.sock"
NOT_STARTED = "TallyFox Menubar could not start"
STARTUP_FAILURE = 101


def as_nobody(argv):
    """`argv` run as uid and gid 65534 with no other groups."""
    return [require_command("setpriv"), f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] + argv


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def stop(proc):
    proc.terminate()
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def uid_of(pid):
    for line in read(f"/proc/{pid}/status").splitlines():
        if line.startswith("Uid:"):
            return int(line.split()[1])
    return None


def owner(path):
    try:
        return os.lstat(path).st_uid
    except OSError:
        return None


class InstanceLockLeftByRoot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("starting the app as another user needs root (CI runs the e2e tests as root)")
        cls.folder = tempfile.mkdtemp(prefix="tallyfox-e2e-instance-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        os.chmod(cls.folder, 0o755)
        # The test build, the stand-in tool and the wrapper that records how the app ended, where
        # the ordinary user can reach them (the build may sit where only root may enter).
        cls.files = {}
        for name, source in (("app", app_binary(testbed=True)), ("run", os.path.join(HERE, "run_app.sh")),
                             ("tool", os.path.join(BUILD_DIR, "tools", "tallyfox-sample", "tallyfox-sample"))):
            cls.files[name] = os.path.join(cls.folder, os.path.basename(source))
            shutil.copy2(source, cls.files[name])
            os.chmod(cls.files[name], 0o755)
        # The ordinary user's display, session bus and notification service.
        r, w = os.pipe()
        xvfb = subprocess.Popen([require_command("Xvfb"), "-displayfd", str(w), "-screen", "0", "1280x800x24",
                                 "-nolisten", "tcp", "-noreset", "-ac"],
                                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.addClassCleanup(stop, xvfb)
        os.close(w)
        with os.fdopen(r) as f:
            cls.display = ":" + f.readline().strip()
        bus = subprocess.Popen(as_nobody([require_command("dbus-daemon"), "--session", "--nofork",
                                          "--print-address=1"]),
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, cwd="/")
        cls.addClassCleanup(stop, bus)
        cls.bus = bus.stdout.readline().strip()
        if cls.display == ":" or not cls.bus:
            raise AssertionError("Xvfb or dbus-daemon did not start")
        notes = os.path.join(cls.folder, "notes")
        os.mkdir(notes)
        os.chown(notes, NOBODY, NOBODY)
        cls.notes = os.path.join(notes, "calls.log")
        bus_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DBUS_SESSION_BUS_ADDRESS": cls.bus}
        daemon = subprocess.Popen(as_nobody(["/usr/bin/python3", "-m", "dbusmock", "--session", "-t",
                                             "notification_daemon", "-l", cls.notes]),
                                  env=bus_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd="/")
        cls.addClassCleanup(stop, daemon)
        ask = as_nobody([require_command("dbus-send"), "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                         "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                         "string:org.freedesktop.Notifications"])
        wait_until(lambda: "true" in subprocess.run(ask, env=bus_env, capture_output=True, text=True).stdout,
                   60, "the notification service on the user's bus")

    def home(self):
        """A home of the ordinary user's, with its runtime folder (0700) and closed remote origins."""
        home = tempfile.mkdtemp(prefix="tallyfox-e2e-instance-home-")
        self.addCleanup(shutil.rmtree, home, True)
        os.chmod(home, 0o755)
        for sub in (".config", ".local/share", "runtime"):
            os.makedirs(os.path.join(home, sub), mode=0o700)
        with open(os.path.join(home, "endpoints.json"), "w") as f:
            json.dump({k: CLOSED for k in ("fx", "oauth", "releases", "feed", "telemetry")}, f)
        for path, _, names in os.walk(home):
            for p in [path] + [os.path.join(path, n) for n in names]:
                os.chown(p, NOBODY, NOBODY)
        return home

    def env(self, home, exit_file):
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "DISPLAY": self.display,
                "DBUS_SESSION_BUS_ADDRESS": self.bus, "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
                "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8", "TALLYFOX_AUTOMATION": "1",
                "TALLYFOX_TESTBED_ENDPOINTS": os.path.join(home, "endpoints.json"),
                "TALLYFOX_E2E_APP": self.files["app"], "TALLYFOX_E2E_EXIT_FILE": exit_file,
                "TALLYFOX_BIN": self.files["tool"]}

    def end_processes(self, mark):
        """Whatever a failed case leaves running goes with it."""
        for pid in processes_with_env(mark):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def start_driver(self, env, exit_file, ended):
        """The driver's session with the app started as the user; fails as soon as the app ends
        before the session is made, with how it ended (the driver alone would wait minutes)."""
        outcome = {}

        def connect():
            try:
                outcome["driver"] = Driver(self.files["run"], env, launcher=as_nobody([]))
            except Exception as e:  # noqa: BLE001 - reported below
                outcome["error"] = e

        threading.Thread(target=connect, daemon=True).start()
        wait_until(lambda: outcome or read(exit_file).strip(), 330, "the app's WebDriver session", state=ended)
        if "driver" in outcome:
            return outcome["driver"]
        raise AssertionError(f"the app did not start: {outcome.get('error', 'it ended first')}\n{ended()}")

    def test_a_start_after_roots_lock_shows_the_page_and_ends_with_0(self):
        home = self.home()
        runtime = os.path.join(home, "runtime")
        # What `sudo -E tallyfox-menubar` leaves when it ends: root's lock, 0600, and its socket.
        lock = os.path.join(runtime, LOCK)
        with open(lock, "w"):
            pass
        os.chmod(lock, 0o600)
        left = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        left.bind(os.path.join(runtime, SOCKET))
        left.close()
        notes_before = len(read(self.notes))

        exit_file = os.path.join(home, "exit-code")
        mark = f"TALLYFOX_E2E_EXIT_FILE={exit_file}"
        self.addCleanup(self.end_processes, mark)

        def ended():
            code = read(exit_file).strip()
            return f"exit {code or 'not yet'}; stderr: {read(exit_file + '.log')[-3000:]!r}"

        driver = self.start_driver(self.env(home, exit_file), exit_file, ended)
        self.addCleanup(driver.quit)
        try:
            driver.wait_for("return !!document.querySelector('[data-view]')", timeout=120)
        except (WebDriverError, TimeoutError) as e:
            raise AssertionError(f"the page did not show: {e}\n{ended()}") from None
        # The app runs as the user, and the lock it holds is the user's.
        app = [pid for pid in processes_with_env(mark)
               if os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(self.files["app"])]
        self.assertEqual([uid_of(pid) for pid in app], [NOBODY], ended())
        self.assertEqual((owner(lock), owner(os.path.join(runtime, SOCKET))), (NOBODY, NOBODY))
        self.assertFalse(read(exit_file), ended())

        try:
            driver.execute("window.__tallyfoxBridge.invoke('quit_app').catch(() => {})")
        except WebDriverError:
            pass  # the app may be gone before the driver hears back
        wait_until(lambda: read(exit_file).strip(), 60, "the app to end", state=ended)
        self.assertEqual(read(exit_file).strip(), "0", ended())
        # It leaves nothing in the way of the next start, whoever makes it.
        self.assertEqual([n for n in os.listdir(runtime) if n in (LOCK, SOCKET)], [])
        self.assertNotIn(NOT_STARTED, read(self.notes)[notes_before:])

    def test_a_start_that_cannot_take_the_lock_says_why_in_a_notification(self):
        home = self.home()
        runtime = os.path.join(home, "runtime")
        # A runtime folder the user cannot enter: no lock can be taken there.
        os.chown(runtime, 0, 0)
        exit_file = os.path.join(home, "exit-code")
        self.addCleanup(self.end_processes, f"TALLYFOX_E2E_EXIT_FILE={exit_file}")
        notes_before = len(read(self.notes))
        run = subprocess.run(as_nobody([self.files["app"]]), env=self.env(home, exit_file), capture_output=True,
                             text=True, timeout=300, cwd="/")
        why = f"single-instance lock in {runtime} is unusable: cannot open the instance lock: Permission denied"
        self.assertEqual(run.returncode, STARTUP_FAILURE, run.stderr[-3000:])
        self.assertIn(f"tallyfox: cannot start: the {why}", run.stderr)
        # The start waits for the service to take the notification, which logs it first: it is
        # there once the start has ended.
        self.assertIn(f'"{NOT_STARTED}" "The {why}"', read(self.notes)[notes_before:])


if __name__ == "__main__":
    unittest.main()
