"""The real app started by an ordinary user after a `sudo -E` run left root's single-instance lock
(0600) and socket in the user's runtime folder: it starts, shows its page and ends with 0, leaving
nothing in the folder. While that `sudo -E` run is still going, the user's start ends with 101 and
a desktop notification saying so and how to end root's copy, which goes on alone and still ends on
root's "--quit". A start that truly cannot take the lock (the runtime folder is root's) ends with
101 and says why in a desktop notification, where a start from a menu can be seen."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import app_ended, processes_running, processes_with_env, require_command, wait_until  # noqa: E402
from ordinary_user import CLOSED, NOBODY, app_env, as_nobody, end_processes, make_home, quit_app, read, set_up_desk, start_app, stop  # noqa: E402,E501
from webdriver import WebDriverError  # noqa: E402

LOCK = "org.dunmarrow.tallyfox-menubar.lock"
SOCKET = "org.dunmarrow.tallyfox-menubar.sock"
NOT_STARTED = "TallyFox Menubar could not start"
STARTUP_FAILURE = 101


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
        # The ordinary user's display, session bus and notification service.
        set_up_desk(cls, "tallyfox-e2e-instance-")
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

    def test_a_start_after_roots_lock_shows_the_page_and_ends_with_0(self):
        home = make_home(self, "tallyfox-e2e-instance-home-")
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
        driver, ended = start_app(self, app_env(self, home, exit_file))
        try:
            driver.wait_for("return !!document.querySelector('[data-view]')", timeout=120)
        except (WebDriverError, TimeoutError) as e:
            raise AssertionError(f"the page did not show: {e}\n{ended()}") from None
        # The app runs as the user, and the lock it holds is the user's.
        binary = os.path.realpath(self.files["app"])
        app = processes_running(processes_with_env(mark), binary)
        self.assertEqual([uid_of(pid) for pid in app], [NOBODY], ended())
        self.assertEqual((owner(lock), owner(os.path.join(runtime, SOCKET))), (NOBODY, NOBODY))
        self.assertFalse(read(exit_file), ended())

        self.assertEqual(quit_app(driver, exit_file, ended), "0", ended())
        # It leaves nothing in the way of the next start, whoever makes it.
        self.assertEqual([n for n in os.listdir(runtime) if n in (LOCK, SOCKET)], [])
        self.assertNotIn(NOT_STARTED, read(self.notes)[notes_before:])

    def test_a_start_beside_roots_running_copy_ends_with_101_and_says_how_to_end_it(self):
        home = make_home(self, "tallyfox-e2e-instance-home-")
        runtime = os.path.join(home, "runtime")
        # `sudo -E tallyfox-menubar`: root's copy on the user's display and runtime folder, with a
        # home and a session bus of root's own (the user's bus takes no one else).
        root_home = tempfile.mkdtemp(prefix="tallyfox-e2e-instance-root-")
        self.addCleanup(shutil.rmtree, root_home, True)
        for sub in (".config", ".local/share"):
            os.makedirs(os.path.join(root_home, sub), mode=0o700)
        with open(os.path.join(root_home, "endpoints.json"), "w") as f:
            json.dump({k: CLOSED for k in ("fx", "oauth", "releases", "feed", "telemetry")}, f)
        bus = subprocess.Popen([require_command("dbus-daemon"), "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, cwd="/")
        self.addCleanup(stop, bus)
        root_exit = os.path.join(root_home, "exit-code")
        root_env = app_env(self, home, root_exit, HOME=root_home, DBUS_SESSION_BUS_ADDRESS=bus.stdout.readline().strip(),
                           TALLYFOX_TESTBED_ENDPOINTS=os.path.join(root_home, "endpoints.json"))
        del root_env["TALLYFOX_AUTOMATION"]
        root_mark = f"TALLYFOX_E2E_EXIT_FILE={root_exit}"
        root = subprocess.Popen([self.files["run"]], env=root_env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, cwd="/")
        self.addCleanup(root.wait, 60)
        self.addCleanup(end_processes, root_mark)
        # It listens on its socket once it holds the lock.
        wait_until(lambda: owner(os.path.join(runtime, SOCKET)) == 0, 120, "root's copy to hold the user's lock",
                   state=lambda: app_ended(root_exit) or "root's copy runs")
        self.assertEqual(owner(os.path.join(runtime, LOCK)), 0)

        exit_file = os.path.join(home, "exit-code")
        mark = f"TALLYFOX_E2E_EXIT_FILE={exit_file}"
        self.addCleanup(end_processes, mark)
        notes_before = len(read(self.notes))
        binary = os.path.realpath(self.files["app"])

        def copies():
            """The uids of the copies of the app running, root's and the user's."""
            pids = processes_running(processes_with_env(root_mark) + processes_with_env(mark), binary)
            return sorted(uid_of(pid) for pid in pids)

        start = subprocess.Popen(as_nobody([self.files["app"]]), env=app_env(self, home, exit_file),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, cwd="/")
        try:
            _, err = start.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            running = copies()
            start.kill()
            start.communicate()
            self.fail(f"the user's start runs on beside root's copy; copies by uid: {running}")
        self.assertEqual(start.returncode, STARTUP_FAILURE, err[-3000:])
        # The start waits for the service to take the notification, which logs it first.
        program = os.path.basename(self.files["app"])
        self.assertIn('"TallyFox Menubar is already running as root" "Another copy is running as the user root, so '
                      'this one did not start. To end that copy, quit it from its tray icon or run: '
                      f'sudo -E {program} --quit"', read(self.notes)[notes_before:])
        # Root's copy runs on alone, its lock and socket where root's "--quit" finds them.
        self.assertEqual(copies(), [0])
        self.assertEqual((owner(os.path.join(runtime, LOCK)), owner(os.path.join(runtime, SOCKET))), (0, 0))
        self.assertFalse(read(root_exit))

        # What the notification says ends it.
        quit_env = dict(root_env, TALLYFOX_E2E_EXIT_FILE=os.path.join(root_home, "quit-exit-code"))
        self.assertEqual(subprocess.run([self.files["app"], "--quit"], env=quit_env, capture_output=True,
                                        timeout=300, cwd="/").returncode, 0)
        wait_until(lambda: read(root_exit).strip(), 60, "root's copy to end on its --quit",
                   state=lambda: f"copies by uid: {copies()}")
        self.assertEqual(read(root_exit).strip(), "0", app_ended(root_exit))

    def test_a_start_that_cannot_take_the_lock_says_why_in_a_notification(self):
        home = make_home(self, "tallyfox-e2e-instance-home-")
        runtime = os.path.join(home, "runtime")
        # A runtime folder the user cannot enter: no lock can be taken there.
        os.chown(runtime, 0, 0)
        exit_file = os.path.join(home, "exit-code")
        self.addCleanup(end_processes, f"TALLYFOX_E2E_EXIT_FILE={exit_file}")
        notes_before = len(read(self.notes))
        run = subprocess.run(as_nobody([self.files["app"]]), env=app_env(self, home, exit_file), capture_output=True,
                             text=True, timeout=300, cwd="/")
        why = f"single-instance lock in {runtime} is unusable: cannot open the instance lock: Permission denied"
        self.assertEqual(run.returncode, STARTUP_FAILURE, run.stderr[-3000:])
        self.assertIn(f"tallyfox: cannot start: the {why}", run.stderr)
        # The start waits for the service to take the notification, which logs it first: it is
        # there once the start has ended.
        self.assertIn(f'"{NOT_STARTED}" "The {why}"', read(self.notes)[notes_before:])


if __name__ == "__main__":
    unittest.main()
