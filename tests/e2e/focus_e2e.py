"""The popover takes the focus however it is brought up, under window managers that refuse
focus requests dated before the user's last action, and a click elsewhere hides it.

Each class runs one private X display (Xvfb), session bus, window manager, a stand-in tray
watcher, an xterm to click, and the real app. Needs the system's python3 (python3-gi).
"""
import ctypes
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from gi.repository import Gio, GLib

from displays import own_display
from waits import timed_out

HERE = os.path.dirname(os.path.abspath(__file__))
APP = os.path.abspath(os.environ.get("TALLYFOX_APP", os.path.join(os.environ.get("TALLYFOX_BUILD_DIR", "build"),
                                                                  "tallyfox-menubar")))
SCREEN = (1280, 800)
TRAY_POINT = (1240, 8)  # where the tray icon would be: the popover opens in the top right corner
DEADLINE = 20  # seconds; generous, the machine may be busy
START_DEADLINE = 120  # a start on a machine with every core taken
REOPEN_GUARD = 0.35  # the app ignores a tray click within 300 ms of a hide

# A StatusNotifierWatcher that takes every item and prints each item's bus name.
WATCHER = r'''
from gi.repository import Gio, GLib
XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
</interface></node>"""
items = []
def call(conn, sender, path, iface, method, params, inv):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        name = sender if service.startswith("/") else service
        items.append(name)
        print(name, flush=True)
        conn.emit_signal(None, path, iface, "StatusNotifierItemRegistered", GLib.Variant("(s)", (name,)))
    inv.return_value(None)
def prop(conn, sender, path, iface, name):
    return {"RegisteredStatusNotifierItems": GLib.Variant("as", items),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0)}[name]
conn = Gio.bus_get_sync(Gio.BusType.SESSION)
node = Gio.DBusNodeInfo.new_for_xml(XML)
conn.register_object("/StatusNotifierWatcher", node.interfaces[0], call, prop, None)
Gio.bus_own_name_on_connection(conn, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, None, None)
GLib.MainLoop().run()
'''


def _end_with_parent():
    # A killed test run leaves no display, bus or window manager behind.
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def wait_until(what, check, timeout=DEADLINE):
    started = time.monotonic()
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() - started > timeout:
            raise AssertionError(str(timed_out(what, timeout, started, value)))
        time.sleep(0.05)


class Session:
    """One private desktop: display, bus, window manager, tray watcher, an xterm, the app."""

    def __init__(self, wm_command, wm_config=None):
        self.procs = []
        self.logs = []
        self.home = tempfile.mkdtemp(prefix="tallyfox-focus-")
        self.log_dir = self.home
        try:
            self._set_up(wm_command, wm_config)
        except BaseException:
            self.close()
            raise

    def _set_up(self, wm_command, wm_config):
        r, w = os.pipe()
        self._start("xvfb", ["Xvfb", f":{own_display()}", "-displayfd", str(w), "-screen", "0", f"{SCREEN[0]}x{SCREEN[1]}x24",
                             "-nolisten", "tcp"], pass_fds=(w,))
        os.close(w)
        with os.fdopen(r) as f:
            display = ":" + f.readline().strip()
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("XDG_", "WAYLAND", "DESKTOP_STARTUP_ID", "DBUS_", "GDK_", "QT_"))}
        runtime = os.path.join(self.home, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.env.update({
            "HOME": self.home, "DISPLAY": display, "XDG_RUNTIME_DIR": runtime,
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
            "QT_QPA_PLATFORM": "xcb", "KWIN_COMPOSE": "N",
        })
        for name, text in (wm_config or {}).items():
            path = os.path.join(self.env["XDG_CONFIG_HOME"], name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        # Services the bus starts on demand (kwin's shortcut daemon) need the display too.
        bus = self._start("bus", ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                          stdout=subprocess.PIPE, text=True, start_new_session=True)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        self.wm = self._start("wm", wm_command)
        self.wm_name = wm_command[0]
        self.wm_ready = self._wait_for_wm()

    def _start(self, name, argv, **kw):
        log = open(os.path.join(self.log_dir, name + ".log"), "w")
        self.logs.append(log)
        kw.setdefault("stdout", log)
        kw.setdefault("stderr", log)
        kw.setdefault("preexec_fn", _end_with_parent)
        p = subprocess.Popen(argv, env=getattr(self, "env", None), **kw)
        self.procs.append(p)
        return p

    def _wait_for_wm(self):
        deadline = time.monotonic() + DEADLINE
        while time.monotonic() < deadline and self.wm.poll() is None:
            check = self.x(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False)
            if "window id" in check:
                return True
            time.sleep(0.1)
        return False

    def wm_log(self):
        with open(os.path.join(self.log_dir, "wm.log"), errors="replace") as f:
            return f.read()[-2000:]

    def x(self, argv, check=True):
        r = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=DEADLINE)
        if check and r.returncode != 0:
            raise AssertionError(f"{' '.join(argv)} failed: {r.stderr.strip()}")
        return r.stdout

    def start_desktop_and_app(self):
        self.watcher = self._start("watcher", ["/usr/bin/python3", "-c", WATCHER], stdout=subprocess.PIPE, text=True)
        # Left of where the settings window and the popover open.
        self._start("xterm", ["xterm", "-geometry", "25x10+0+300", "-title", "other-window"])
        self.other = wait_until("the xterm", lambda: self.find_window("--name", "^other-window$"))
        self.app = self._start("app", [APP])
        # The first item registered is the tray icon; the badge icon starts hidden.
        self.tray_item = wait_until("the app's tray item", self._registered_item, timeout=START_DEADLINE)
        self.popover = wait_until("the popover window",
                                  lambda: self.find_window("--pid", str(self.app.pid), "--name", "^TallyFox$")
                                  or self._fail_if_app_ended())

    def _registered_item(self):
        """The first item the watcher printed; None until then."""
        if select.select([self.watcher.stdout], [], [], 0)[0]:
            line = self.watcher.stdout.readline().strip()
            if not line:
                raise AssertionError("the tray watcher ended")
            return line
        return self._fail_if_app_ended()

    def _fail_if_app_ended(self):
        """A start wait gives up at once when the app has ended: nothing it waits for will come."""
        code = self.app.poll()
        if code is not None:
            code = code if code >= 0 else 128 - code  # as a shell reports an end by a signal
            raise AssertionError(f"the app ended at start: exit {code}; stderr: {self.app_log()!r}")
        return None

    def find_window(self, *query):
        out = self.x(["xdotool", "search", "--all", *query], check=False).split()
        return int(out[0]) if out else None

    def app_log(self):
        with open(os.path.join(self.log_dir, "app.log"), errors="replace") as f:
            return f.read()[-3000:]

    # ---- what the test does and sees ----

    def activate(self):
        """A panel's left click on the tray icon: Activate on the item, without a timestamp."""
        self.x(["gdbus", "call", "--session", "--dest", self.tray_item, "--object-path", "/StatusNotifierItem",
                "--method", "org.kde.StatusNotifierItem.Activate", str(TRAY_POINT[0]), str(TRAY_POINT[1])])

    def menu_click(self, label):
        """A click on the tray menu's item with this label, as a panel sends it."""
        bus = Gio.DBusConnection.new_for_address_sync(
            self.env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        try:
            def call(method, args, signature):
                return bus.call_sync(self.tray_item, "/MenuBar", "com.canonical.dbusmenu", method,
                                     GLib.Variant(signature, args), None, Gio.DBusCallFlags.NONE, DEADLINE * 1000,
                                     None).unpack()
            _, (_, _, children) = call("GetLayout", (0, -1, []), "(iias)")
            ids = [item_id for item_id, props, _ in children if props.get("label") == label]
            if not ids:
                raise AssertionError(f"no menu item {label!r}")
            call("Event", (ids[0], "clicked", GLib.Variant("s", ""), 0), "(isvu)")
        finally:
            bus.close_sync(None)

    def second_start(self, **env):
        # The second start opens the popover next to the pointer: keep it clear of the xterm.
        self.x(["xdotool", "mousemove", str(TRAY_POINT[0]), str(TRAY_POINT[1] + 20)])
        r = subprocess.run([APP], env={**self.env, **env}, capture_output=True, timeout=DEADLINE)
        if r.returncode != 0:
            raise AssertionError(f"the second start ended with {r.returncode}: {r.stderr[-500:]}")

    def click(self, window):
        geo = self.x(["xdotool", "getwindowgeometry", "--shell", str(window)])
        g = dict(line.split("=", 1) for line in geo.split())
        x, y = int(g["X"]) + int(g["WIDTH"]) // 2, int(g["Y"]) + int(g["HEIGHT"]) // 2
        self.x(["xdotool", "mousemove", str(x), str(y), "click", "1"])

    def active_window(self):
        out = self.x(["xprop", "-root", "-notype", "_NET_ACTIVE_WINDOW"], check=False)
        try:
            return int(out.rsplit("#", 1)[1].split(",")[0], 16)
        except (IndexError, ValueError):
            return None

    def viewable(self, window):
        return "IsViewable" in self.x(["xwininfo", "-id", str(window)], check=False)

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                if p.args[0] == "dbus-daemon":
                    os.killpg(p.pid, signal.SIGTERM)  # with what it started on demand
                else:
                    p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
            for pipe in (p.stdout, p.stderr):
                if pipe:
                    pipe.close()
        for log in self.logs:
            log.close()
        shutil.rmtree(self.home, ignore_errors=True)


class FocusTestCase(unittest.TestCase):
    WM = None  # the window manager's command line
    WM_CONFIG = None  # {path under XDG_CONFIG_HOME: content}

    @classmethod
    def setUpClass(cls):
        if cls.WM is None:
            raise unittest.SkipTest("base class")
        if not shutil.which(cls.WM[0]):
            raise unittest.SkipTest(f"{cls.WM[0]} is not installed")
        cls.s = Session(cls.WM, cls.WM_CONFIG)
        if not cls.s.wm_ready:
            log = cls.s.wm_log()
            cls.s.close()
            raise unittest.SkipTest(f"{cls.WM[0]} could not start on Xvfb: {log[-300:]}")
        try:
            cls.s.start_desktop_and_app()
        except BaseException:
            cls.s.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.s.close()

    def tearDown(self):
        # Leave the popover hidden for the next test: a click elsewhere, or else the tray toggle.
        s = self.s
        for hide in (lambda: s.click(s.other), s.activate):
            if not s.viewable(s.popover):
                break
            hide()
            try:
                wait_until("the popover to hide", lambda: not s.viewable(s.popover), timeout=3)
            except AssertionError:
                pass
        time.sleep(REOPEN_GUARD)

    def fail_with_logs(self, message):
        self.fail(f"{message} under {self.s.wm_name}\n--- app log ---\n{self.s.app_log()}")

    def expect_focused(self, how):
        s = self.s
        try:
            wait_until("the popover to show", lambda: s.viewable(s.popover))
            wait_until("the popover to take the focus", lambda: s.active_window() == s.popover)
        except AssertionError as e:
            self.fail_with_logs(f"{how}: {e} (active window {s.active_window()}, popover {s.popover})")

    def expect_hidden_by_click_elsewhere(self, how):
        s = self.s
        s.click(s.other)
        try:
            wait_until("the popover to hide", lambda: not s.viewable(s.popover))
        except AssertionError as e:
            self.fail_with_logs(f"{how}: {e}")
        time.sleep(REOPEN_GUARD)


class FocusTable:
    """The same steps under each window manager."""

    def test_activate_after_a_click_inside_the_popover_takes_the_focus(self):
        s = self.s
        s.activate()
        self.expect_focused("first Activate")
        # The app's own last input event is now this click: older than any click that follows.
        s.click(s.popover)
        self.expect_hidden_by_click_elsewhere("after a click inside")
        for round_ in range(2):
            s.activate()
            self.expect_focused(f"Activate {round_ + 2}")
            self.expect_hidden_by_click_elsewhere(f"after Activate {round_ + 2}")

    def test_second_start_after_a_click_inside_the_popover_takes_the_focus(self):
        s = self.s
        s.activate()
        self.expect_focused("Activate")
        s.click(s.popover)
        self.expect_hidden_by_click_elsewhere("after a click inside")
        cases = [
            ("a second start without a launcher id", {}),
            ("a second start with a startup id", {"DESKTOP_STARTUP_ID": f"e2e-{os.getpid()}_TIME0"}),
        ]
        for how, env in cases:
            with self.subTest(how):
                s.second_start(**env)
                self.expect_focused(how)
                s.click(s.popover)
                self.expect_hidden_by_click_elsewhere(how)

    def test_escape_hides_the_popover_every_time_it_is_opened(self):
        # A real key press through the X server into a popover shown anew, twelve times: the key
        # must reach the page every time, not every second time.
        s = self.s
        s.activate()
        self.expect_focused("the first Activate")
        # The page may still be loading: once it hides on Escape, its listener is in place.
        def hidden_by_escape():
            s.x(["xdotool", "key", "Escape"])
            try:
                wait_until("the popover to hide", lambda: not s.viewable(s.popover), timeout=2)
            except AssertionError:
                return False
            return True
        wait_until("the page to take Escape", hidden_by_escape, timeout=90)
        for cycle in range(1, 13):
            time.sleep(REOPEN_GUARD)
            s.activate()
            self.expect_focused(f"Activate {cycle}")
            s.x(["xdotool", "key", "Escape"])
            try:
                wait_until("the popover to hide", lambda: not s.viewable(s.popover))
            except AssertionError as e:
                self.fail_with_logs(f"Escape in cycle {cycle} of 12: {e}")

    def test_settings_window_brought_forward_again_takes_the_focus(self):
        s = self.s
        s.menu_click("Settings…")
        settings = wait_until("the settings window",
                              lambda: s.find_window("--onlyvisible", "--pid", str(s.app.pid), "--name", "Settings"))
        try:
            wait_until("the new settings window to take the focus", lambda: s.active_window() == settings)
            s.click(settings)
            s.click(s.other)
            wait_until("the xterm to take the focus", lambda: s.active_window() == s.other)
            s.menu_click("Settings…")
            try:
                wait_until("the settings window to take the focus again", lambda: s.active_window() == settings)
            except AssertionError as e:
                self.fail_with_logs(str(e))
        finally:
            s.x(["xdotool", "windowminimize", str(settings)], check=False)  # out of the other tests' way


class Openbox(FocusTestCase, FocusTable):
    WM = ["openbox", "--sm-disable"]


class Mutter(FocusTestCase, FocusTable):
    WM = ["mutter", "--x11", "--replace", "--sm-disable"]


class KWin(FocusTestCase, FocusTable):
    WM = ["kwin_x11", "--replace"]


class KWinRefusingEveryRequest(FocusTestCase):
    """At kwin's strictest level no request of the app is granted: the popover comes up without
    the focus, and the next click outside it must still hide it."""
    WM = ["kwin_x11", "--replace"]
    WM_CONFIG = {"kwinrc": "[Windows]\nFocusStealingPreventionLevel=4\n"}

    def test_a_click_elsewhere_hides_the_popover_that_got_no_focus(self):
        s = self.s
        s.activate()
        wait_until("the popover to show", lambda: s.viewable(s.popover))
        time.sleep(0.5)  # give a focus that should not come the chance to arrive
        if s.active_window() == s.popover:
            self.skipTest("kwin granted the focus at its strictest level")
        self.expect_hidden_by_click_elsewhere("unfocused popover")

    def test_a_click_inside_then_elsewhere_hides_it(self):
        s = self.s
        s.activate()
        wait_until("the popover to show", lambda: s.viewable(s.popover))
        s.click(s.popover)
        wait_until("the focus after a click inside", lambda: s.active_window() == s.popover)
        self.assertTrue(s.viewable(s.popover))
        self.expect_hidden_by_click_elsewhere("after a click inside")


if __name__ == "__main__":
    unittest.main(verbosity=2)
