"""The real app started by an ordinary user after a `sudo -E` run left root's single-instance lock
(0600) and socket in the user's runtime folder: it starts, shows its page and ends with 0, leaving
nothing in the folder. While that `sudo -E` run is still going, the user's start ends with 101 and
a desktop notification saying so and how to end root's copy, which goes on alone and ends on that
command, typed by the user; so does it when root's copy locked a lock file of the user's. Root's
start with its own home beside the user's running copy ends with 101 too, telling the user on
their bus to end it without sudo. A start that truly cannot take the lock (the runtime folder is root's)
ends with 101 and says why in a desktop notification, where a start from a menu can be seen.

Root's start with the user's folders (`sudo -E`) ends at once with 101, on stderr and in a
notification to the user, leaving nothing in them; given no bus address, or one that does not
take the user (root's own bus, one gone, or one that takes the connection and never answers), that
notification goes only to the user's bus in their runtime folder, else nowhere: no bus is started
for it, none left running and nothing written in the user's home, and the start ends. The user's
start over the app's folders an earlier such run left to root says once, in a notification, which
they are and the command that gives them back, and that command does."""
import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import app_ended, processes_running, processes_with_env, require_command, wait_until  # noqa: E402
from ordinary_user import CLOSED, NOBODY, app_env, as_nobody, end_processes, give_to_nobody, make_home, quit_app, read, set_up_desk, start_app, stop  # noqa: E402,E501
from webdriver import WebDriverError  # noqa: E402

LOCK = "org.dunmarrow.tallyfox-menubar.lock"
SOCKET = "org.dunmarrow.tallyfox-menubar.sock"
NOT_STARTED = "TallyFox Menubar could not start"
NOT_AS_ROOT = "TallyFox Menubar did not start as root"
FILES_OF_OTHERS = "Some of TallyFox Menubar's files belong to another user"
GIVE_BACK = "To give them back, run: "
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


def tree(top):
    """Each path under `top` (itself included) with its owner."""
    found = {top: owner(top)}
    for path, folders, names in os.walk(top):
        for name in folders + names:
            found[os.path.join(path, name)] = owner(os.path.join(path, name))
    return found


def not_users(top):
    """What under `top` is not the user's."""
    return sorted(p for p, uid in tree(top).items() if uid != NOBODY)


def start_notification_service(add_cleanup, address, log):
    """python3-dbusmock's notification service, as the user, on the user's bus at `address`,
    logging every notification it takes to `log`."""
    bus_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DBUS_SESSION_BUS_ADDRESS": address}
    daemon = subprocess.Popen(as_nobody(["/usr/bin/python3", "-m", "dbusmock", "--session", "-t",
                                         "notification_daemon", "-l", log]),
                              env=bus_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd="/")
    add_cleanup(stop, daemon)
    ask = as_nobody([require_command("dbus-send"), "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                     "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                     "string:org.freedesktop.Notifications"])
    wait_until(lambda: "true" in subprocess.run(ask, env=bus_env, capture_output=True, text=True).stdout,
               60, "the notification service on the user's bus")


def silent_bus(add_cleanup, path):
    """A socket at `path`, open to every user, that takes each connection and never answers: a bus
    that hangs. Its address."""
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    os.chmod(path, 0o777)
    server.listen(16)
    taken = []

    def take():
        while True:
            try:
                taken.append(server.accept()[0])
            except OSError:
                return

    threading.Thread(target=take, daemon=True).start()

    def close():
        server.shutdown(socket.SHUT_RDWR)
        server.close()
        for conn in taken:
            conn.close()

    add_cleanup(close)
    return f"unix:path={path}"


def users_folder(top):
    """A new folder of the user's under `top`."""
    folder = tempfile.mkdtemp(dir=top)
    os.chown(folder, NOBODY, NOBODY)
    return folder


def notes_titled(notes, title):
    """The bodies of the notifications with this title in the notification service's log."""
    head = f'"{title}" "'
    return [line.split(head, 1)[1].rsplit('" [', 1)[0] for line in notes.splitlines() if head in line]


class InstanceLockLeftByRoot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("starting the app as another user needs root (CI runs the e2e tests as root)")
        # The ordinary user's display, session bus and notification service.
        set_up_desk(cls, "tallyfox-e2e-instance-")
        cls.notes = os.path.join(users_folder(cls.folder), "calls.log")
        start_notification_service(cls.addClassCleanup, cls.bus, cls.notes)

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
        # Root's copy holds a lock file of its own, 0600, which the user cannot open; or the user's own
        # file, left by a start of theirs that was killed, which root's copy opened and locked: the
        # user's start can open that one, but its flock fails and root's socket refuses the user.
        for name, users_lock in (("root's lock file", False), ("the user's lock file", True)):
            with self.subTest(name):
                home = make_home(self, "tallyfox-e2e-instance-home-")
                runtime = os.path.join(home, "runtime")
                lock = os.path.join(runtime, LOCK)
                if users_lock:
                    with open(lock, "w"):
                        pass
                    os.chown(lock, NOBODY, NOBODY)
                    os.chmod(lock, 0o600)
                lock_owner = NOBODY if users_lock else 0
                # `sudo -E tallyfox-menubar`: root's copy on the user's display and runtime folder, with
                # a home and a session bus of root's own (the user's bus takes no one else).
                root_home = tempfile.mkdtemp(prefix="tallyfox-e2e-instance-root-")
                self.addCleanup(shutil.rmtree, root_home, True)
                for sub in (".config", ".local/share"):
                    os.makedirs(os.path.join(root_home, sub), mode=0o700)
                with open(os.path.join(root_home, "endpoints.json"), "w") as f:
                    json.dump({k: CLOSED for k in ("fx", "oauth", "releases", "feed", "telemetry")}, f)
                bus = subprocess.Popen([require_command("dbus-daemon"), "--session", "--nofork",
                                        "--print-address=1"],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, cwd="/")
                self.addCleanup(stop, bus)
                root_exit = os.path.join(root_home, "exit-code")
                root_env = app_env(self, home, root_exit, HOME=root_home,
                                   DBUS_SESSION_BUS_ADDRESS=bus.stdout.readline().strip(),
                                   TALLYFOX_TESTBED_ENDPOINTS=os.path.join(root_home, "endpoints.json"))
                del root_env["TALLYFOX_AUTOMATION"]
                root_mark = f"TALLYFOX_E2E_EXIT_FILE={root_exit}"
                root = subprocess.Popen([self.files["run"]], env=root_env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, cwd="/")
                self.addCleanup(root.wait, 60)
                self.addCleanup(end_processes, root_mark)
                # It listens on its socket once it holds the lock.
                wait_until(lambda: owner(os.path.join(runtime, SOCKET)) == 0, 120,
                           "root's copy to hold the user's lock", state=lambda: app_ended(root_exit) or "root's copy runs")
                self.assertEqual(owner(lock), lock_owner)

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
                self.assertIn('"TallyFox Menubar is already running as root" "Another copy is running as the user '
                              f'root, so this one did not start. To end that copy, run: sudo -E {program} --quit"',
                              read(self.notes)[notes_before:])
                # Root's copy runs on alone, its lock and socket where root's "--quit" finds them.
                self.assertEqual(copies(), [0])
                self.assertEqual((owner(lock), owner(os.path.join(runtime, SOCKET))), (lock_owner, 0))
                self.assertFalse(read(root_exit))

                # What the notification says ends it, typed in the user's session: `sudo -E` keeps
                # the user's home, which no other start of root's may use.
                quit_env = app_env(self, home, os.path.join(root_home, "quit-exit-code"))
                del quit_env["TALLYFOX_AUTOMATION"]
                quit = subprocess.run([self.files["app"], "--quit"], env=quit_env, capture_output=True, text=True,
                                      timeout=300, cwd="/")
                self.assertEqual(quit.returncode, 0, quit.stderr[-3000:])
                wait_until(lambda: read(root_exit).strip(), 60, "root's copy to end on its --quit",
                           state=lambda: f"copies by uid: {copies()}")
                self.assertEqual(read(root_exit).strip(), "0", app_ended(root_exit))
                # The "--quit" left nothing of root's in the user's folders.
                self.assertEqual(not_users(home), [])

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

    def test_roots_start_with_the_users_folders_ends_at_once_and_leaves_them_alone(self):
        user = pwd.getpwuid(NOBODY).pw_name
        program = os.path.basename(self.files["app"])
        # Root's own home, for a start that has only one of the user's folders.
        root_home = tempfile.mkdtemp(prefix="tallyfox-e2e-instance-root-")
        self.addCleanup(shutil.rmtree, root_home, True)
        for sub in (".config", ".local/share"):
            os.makedirs(os.path.join(root_home, sub), mode=0o700)
        # Which of the folders a start writes in is the user's: all of them (what `sudo -E` keeps),
        # or only the XDG settings or data folder; a "--quit" with no copy of root's to end is
        # refused the same way.
        def users_all(h):
            return {"HOME": h, "XDG_CONFIG_HOME": os.path.join(h, ".config"),
                    "XDG_DATA_HOME": os.path.join(h, ".local/share")}

        cases = [
            ("home and XDG folders", users_all, lambda h: h, []),
            ("home", lambda h: {"HOME": h}, lambda h: h, []),
            ("XDG settings folder", lambda h: {"HOME": root_home, "XDG_CONFIG_HOME": os.path.join(h, ".config")},
             lambda h: os.path.join(h, ".config"), []),
            ("XDG data folder, not made yet",
             lambda h: {"HOME": root_home, "XDG_DATA_HOME": os.path.join(h, ".local/data")},
             lambda h: os.path.join(h, ".local/data"), []),
            ("home and XDG folders, to quit", users_all, lambda h: h, ["--quit"]),
        ]
        for name, folders, named, args in cases:
            with self.subTest(users=name):
                home = make_home(self, "tallyfox-e2e-instance-home-")
                runtime = os.path.join(home, "runtime")
                before = tree(home)
                # Root's start in the user's session: the user's display, bus and runtime folder.
                env = app_env(self, home, os.path.join(root_home, "exit-code"), **folders(home))
                for unset in ("TALLYFOX_AUTOMATION", "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
                    if unset not in folders(home):
                        env.pop(unset, None)
                notes_before = len(read(self.notes))
                err_file = os.path.join(root_home, f"stderr of the start with the user's {name}")
                with open(err_file, "w") as err_out:
                    start = subprocess.Popen([self.files["app"]] + args, env=env, stdout=subprocess.DEVNULL,
                                             stderr=err_out, cwd="/")
                self.addCleanup(stop, start)
                # A start that goes on holds the instance lock: no need to wait for more.
                wait_until(lambda: start.poll() is not None or owner(os.path.join(runtime, SOCKET)) is not None,
                           300, "root's start to end")
                running = start.poll() is None
                stop(start)
                err = read(err_file)
                # Nothing made, nothing taken, and no copy of root's on the user's desktop.
                self.assertEqual(not_users(home), [], f"root's start runs on: {running}; stderr: {err[-3000:]}")
                self.assertFalse(running, f"root's start runs on with the user's {name}; stderr: {err[-3000:]}")
                self.assertEqual(tree(home), before)
                self.assertEqual(start.returncode, STARTUP_FAILURE, err[-3000:])
                folder = named(home)
                self.assertIn(f"tallyfox: cannot start as root with the folder {folder} of the user {user}", err)
                # The start waits for the service to take the notification, which logs it first.
                self.assertEqual(notes_titled(read(self.notes)[notes_before:], NOT_AS_ROOT),
                                 [f"It was started as root with the folder {folder} of the user {user}, where it "
                                  f"would leave files that {user} could no longer change. Start it without sudo: "
                                  f"{program}"])

    def test_roots_refused_start_without_the_users_bus_address_tells_only_the_users_running_bus(self):
        user = pwd.getpwuid(NOBODY).pw_name
        program = os.path.basename(self.files["app"])
        # `sudo -E` over ssh with X forwarding: the user's folders and a display, but no session bus
        # address; or `sudo -E` from root's own session, whose bus address it keeps, or from a
        # session whose bus is gone. The user's bus runs in their runtime folder, or no bus of theirs
        # runs at all.
        roots = tempfile.mkdtemp(prefix="tallyfox-e2e-instance-roots-bus-")
        self.addCleanup(shutil.rmtree, roots, True)
        # Root's bus itself turns the user away, not the folder it is in.
        os.chmod(roots, 0o755)
        roots_bus = subprocess.Popen([require_command("dbus-daemon"), "--session", "--nofork",
                                      f"--address=unix:path={roots}/bus", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, cwd="/")
        self.addCleanup(stop, roots_bus)
        roots_address = roots_bus.stdout.readline().strip()
        self.assertTrue(roots_address, "root's bus did not start")
        gone = f"unix:path={roots}/gone"
        silent = silent_bus(self.addCleanup, os.path.join(roots, "silent"))
        cases = [
            ("no bus of the user's", None, False),
            ("the user's bus in their runtime folder", None, True),
            ("root's own bus given, the user's in their runtime folder", roots_address, True),
            ("a gone bus given, the user's in their runtime folder", gone, True),
            ("root's own bus given, no bus of the user's", roots_address, False),
            # Each try of a bus is bounded, so the start ends and the user's own bus gets its turn.
            ("a bus that never answers given, the user's in their runtime folder", silent, True),
        ]
        for name, given, users_bus in cases:
            with self.subTest(name):
                home = make_home(self, "tallyfox-e2e-instance-home-")
                runtime = os.path.join(home, "runtime")
                notes = os.path.join(users_folder(self.folder), "calls.log")
                if users_bus:
                    address = f"unix:path={runtime}/bus"
                    bus = subprocess.Popen(as_nobody([require_command("dbus-daemon"), "--session", "--nofork",
                                                      f"--address={address}", "--print-address=1"]),
                                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, cwd="/")
                    self.addCleanup(stop, bus)
                    self.assertTrue(bus.stdout.readline().strip(), "the user's bus did not start")
                    start_notification_service(self.addCleanup, address, notes)
                before = tree(home)
                err_file = os.path.join(self.folder, f"stderr of root's start with {name}")
                env = app_env(self, home, err_file + ".exit")
                del env["TALLYFOX_AUTOMATION"]
                if given:
                    env["DBUS_SESSION_BUS_ADDRESS"] = given
                else:
                    del env["DBUS_SESSION_BUS_ADDRESS"]
                # Whatever the start leaves running carries its environment.
                mark = f"TALLYFOX_E2E_EXIT_FILE={err_file}.exit"
                self.addCleanup(end_processes, mark)
                with open(err_file, "w") as err_out:
                    try:
                        start = subprocess.run([self.files["app"]], env=env, stdout=subprocess.DEVNULL,
                                               stderr=err_out, timeout=30 if given == silent else 300, cwd="/")
                    except subprocess.TimeoutExpired:
                        left = [(pid, uid_of(pid)) for pid in processes_with_env(mark)]
                        self.fail(f"root's start has not ended; running: {left}; stderr: {read(err_file)[-3000:]}")
                err = read(err_file)
                left = [(pid, uid_of(pid), read(f"/proc/{pid}/cmdline").replace("\0", " "))
                        for pid in processes_with_env(mark)]
                self.assertEqual(left, [], f"root's start left processes behind; stderr: {err[-3000:]}")
                self.assertEqual(tree(home), before)
                self.assertEqual(start.returncode, STARTUP_FAILURE, err[-3000:])
                self.assertIn(f"tallyfox: cannot start as root with the folder {home} of the user {user}", err)
                said = notes_titled(read(notes), NOT_AS_ROOT)
                if users_bus:
                    # The start waits for the service to take the notification, which logs it first.
                    self.assertEqual(said, [f"It was started as root with the folder {home} of the user {user}, "
                                            f"where it would leave files that {user} could no longer change. Start "
                                            f"it without sudo: {program}"], err[-3000:])
                    self.assertNotIn("could not show a notification", err)
                elif given:
                    self.assertIn("tallyfox: could not show a notification: ", err)
                else:
                    self.assertIn("tallyfox: could not show a notification: no session bus of the user's is running",
                                  err)

    def test_roots_start_beside_the_users_running_copy_ends_with_101_and_tells_the_user(self):
        user = pwd.getpwuid(NOBODY).pw_name
        program = os.path.basename(self.files["app"])
        home = make_home(self, "tallyfox-e2e-instance-home-")
        runtime = os.path.join(home, "runtime")
        exit_file = os.path.join(home, "exit-code")
        env = app_env(self, home, exit_file)
        del env["TALLYFOX_AUTOMATION"]
        mark = f"TALLYFOX_E2E_EXIT_FILE={exit_file}"
        users = subprocess.Popen(as_nobody([self.files["run"]]), env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, cwd="/")
        self.addCleanup(users.wait, 60)
        self.addCleanup(end_processes, mark)
        # It listens on its socket once it holds the lock.
        wait_until(lambda: owner(os.path.join(runtime, SOCKET)) == NOBODY, 120, "the user's copy to hold its lock",
                   state=lambda: app_ended(exit_file) or "the user's copy runs")
        binary = os.path.realpath(self.files["app"])

        def copies():
            """The uids of the copies of the app running."""
            return sorted(uid_of(pid) for pid in processes_running(processes_with_env(mark), binary))

        # `sudo -EH`: root's own home, but the user's runtime folder, display and session bus.
        root_home = tempfile.mkdtemp(prefix="tallyfox-e2e-instance-root-")
        self.addCleanup(shutil.rmtree, root_home, True)
        for sub in (".config", ".local/share"):
            os.makedirs(os.path.join(root_home, sub), mode=0o700)
        root_env = app_env(self, home, os.path.join(root_home, "exit-code"), HOME=root_home)
        del root_env["TALLYFOX_AUTOMATION"]
        self.addCleanup(end_processes, f"TALLYFOX_E2E_EXIT_FILE={root_home}/exit-code")
        notes_before = len(read(self.notes))
        start = subprocess.run([self.files["app"]], env=root_env, capture_output=True, text=True, timeout=300,
                               cwd="/")
        self.assertEqual(start.returncode, STARTUP_FAILURE, start.stderr[-3000:])
        self.assertIn(f"tallyfox: cannot start: another copy is running as {user} on the single-instance lock in "
                      f"{runtime}", start.stderr)
        # The start waits for the service to take the notification, which logs it first. The user
        # ends their own copy without sudo.
        self.assertIn(f'"TallyFox Menubar is already running as {user}" "Another copy is running as the user {user}, '
                      f'so this one did not start. To end that copy, run without sudo: {program} --quit"',
                      read(self.notes)[notes_before:])
        # The user's copy runs on alone, with nothing of root's in the user's folders.
        self.assertEqual(copies(), [NOBODY])
        self.assertEqual(not_users(home), [])
        self.assertFalse(read(exit_file))

        # What the notification says ends it, typed by the user.
        quit = subprocess.run(as_nobody([self.files["app"], "--quit"]), env=env, capture_output=True, text=True,
                              timeout=300, cwd="/")
        self.assertEqual(quit.returncode, 0, quit.stderr[-3000:])
        wait_until(lambda: read(exit_file).strip(), 60, "the user's copy to end on its --quit",
                   state=lambda: f"copies by uid: {copies()}")
        self.assertEqual(read(exit_file).strip(), "0", app_ended(exit_file))

    def test_a_start_over_the_apps_folders_left_to_root_says_once_which_and_how_to_give_them_back(self):
        # A home whose path a shell must have quoted.
        home = make_home(self, "tallyfox-e2e-instance-home it's-")
        # What an earlier root's run with this home left: the settings folder, the web data inside
        # the user's data folder and the start-at-login entry in the user's autostart folder.
        theirs = [os.path.join(home, ".config/tallyfox"), os.path.join(home, ".local/share/tallyfox-menubar/webview"),
                  os.path.join(home, ".config/autostart/tallyfox-menubar.desktop")]
        os.makedirs(os.path.join(home, ".config/autostart"))
        os.makedirs(os.path.join(home, ".local/share/tallyfox-menubar"))
        give_to_nobody(home)
        os.makedirs(theirs[0], mode=0o755)
        with open(os.path.join(theirs[0], "windows-settings.json"), "w") as f:
            f.write("{}")
        os.makedirs(os.path.join(theirs[1], "data"), mode=0o700)
        with open(theirs[2], "w") as f:
            f.write("[Desktop Entry]\n")
        exit_file = os.path.join(home, "exit-code")
        env = app_env(self, home, exit_file)
        del env["TALLYFOX_AUTOMATION"]
        mark = f"TALLYFOX_E2E_EXIT_FILE={exit_file}"
        self.addCleanup(end_processes, mark)
        notes_before = len(read(self.notes))

        def notes():
            return notes_titled(read(self.notes)[notes_before:], FILES_OF_OTHERS)

        app = subprocess.Popen(as_nobody([self.files["run"]]), env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, cwd="/")
        self.addCleanup(app.wait, 60)
        wait_until(notes, 120, "the notification", state=lambda: app_ended(exit_file) or "the app runs")
        # Later starts hand over to the first and say nothing again; the last one ends it.
        again = subprocess.run(as_nobody([self.files["app"]]), env=env, capture_output=True, text=True, timeout=300,
                               cwd="/")
        self.assertEqual(again.returncode, 0, again.stderr[-3000:])
        quit = subprocess.run(as_nobody([self.files["app"], "--quit"]), env=env, capture_output=True, text=True,
                              timeout=300, cwd="/")
        self.assertEqual(quit.returncode, 0, quit.stderr[-3000:])
        wait_until(lambda: read(exit_file).strip(), 60, "the app to end", state=lambda: app_ended(exit_file))
        self.assertEqual(read(exit_file).strip(), "0", app_ended(exit_file))

        said = notes()
        self.assertEqual(len(said), 1, said)
        for path in theirs:
            self.assertIn(path, said[0])
        self.assertIn(GIVE_BACK, said[0])
        # The command given, run as it says (the test is root already), gives back every one.
        command = said[0].split(GIVE_BACK, 1)[1]
        self.assertTrue(command.startswith("sudo chown -R "), command)
        run = subprocess.run(["/bin/sh", "-c", command[len("sudo "):]], capture_output=True, text=True,
                             timeout=60, cwd="/")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(not_users(home), [])


if __name__ == "__main__":
    unittest.main()
