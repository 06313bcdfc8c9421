"""A view whose web process is killed works again: the popover (hidden and shown) is drawn again and
the tray follows a period change again; the settings window is drawn again on its section; the
dock draws its rail again. Each web process is found in /proc: a view's is the one that appeared
when the view was made."""
import json
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dock_desk import DockDesktop, sample_binary  # noqa: E402
from dock_view_e2e import read_ppm  # noqa: E402
from harness import AppTestCase, _selection_owned, app_binary, require_command, wait_until  # noqa: E402

TRAY_ITEM = "tallyfox-tray"
# Generous for a loaded machine; a view that is never loaded again misses it on any machine.
RECOVERY = 60
# Distinct colours of a window whose page draws nothing (its background, an edge) and of one that
# shows its page (text and icons, smoothed).
BLANK, DRAWN = 8, 40
COMPOSITOR = ["xcompmgr", "-n"]


def web_processes(app):
    """The app's live web processes (a killed one lingers as a zombie until it is reaped)."""
    found = set()
    for pid in app._processes():
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.find("(") + 1:stat.rfind(")")]
        state = stat[stat.rfind(")") + 2:].split()[0]
        if comm.startswith("WebKitWebProces") and state != "Z":  # the name cut to 15 bytes
            found.add(pid)
    return found


def app_log(app):
    try:
        with open(os.path.join(app.home, ".local", "share", "tallyfox-menubar", "tallyfox.log")) as f:
            return f.read()
    except OSError:
        return ""


def window_pixels(desktop, wid):
    """The distinct colours of an X window as it stands on the screen."""
    env = desktop.env()
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], env=env, capture_output=True, text=True,
                         timeout=30).stdout
    g = dict(line.split("=", 1) for line in out.split() if "=" in line)
    data = subprocess.run(["import", "-window", "root", "-crop", f"{g['WIDTH']}x{g['HEIGHT']}+{g['X']}+{g['Y']}",
                           "-depth", "8", "ppm:-"], env=env, capture_output=True, timeout=60, check=True).stdout
    _, _, rgb = read_ppm(data)
    return len({rgb[i:i + 3] for i in range(0, len(rgb), 3)})


class Recovery:
    """What the cases share. WebDriver's session ends with the web process of any page it drives,
    so what follows a kill is judged where a user meets it: pixels on the screen, window titles,
    the tray, and the app's log."""

    def find_window(self, name):
        out = self.desktop.find_windows("--onlyvisible", "--name", name)
        return out[0] if out else None

    def blank_then_kill(self, app, label, pid, wid=None):
        """Hides what the page draws behind one opaque colour (a page loaded again draws anew; a
        dead one keeps this frame), waits for the window to show it when `wid` is given, then kills
        the web process. Opaque: drawn without compositing, as without a GPU, a see-through window
        keeps what it showed where the page turns clear."""
        app.driver.execute("document.documentElement.style.background = 'rgb(0, 0, 0)';"
                           "document.body.style.visibility = 'hidden'")
        if wid:
            wait_until(lambda: window_pixels(self.desktop, wid) <= BLANK, 30, f"the {label} window blanked")
        os.kill(pid, signal.SIGKILL)
        self.killed = time.monotonic()
        wait_until(lambda: f"the web process of the {label} window ended: it crashed" in app_log(app), RECOVERY,
                   f"the {label} window's web process ended, in the log")

    def drawn_again(self, label, wid):
        colours = wait_until(lambda: (lambda n: n if n >= DRAWN else None)(window_pixels(self.desktop, wid)), RECOVERY,
                             f"the {label} window drawn again")
        print(f"{label} drawn again ({colours} colours) {time.monotonic() - self.killed:.1f} s after the kill",
              file=sys.stderr)


class PopoverAndSettings(AppTestCase, Recovery):
    desktop_options = {"window_manager": "openbox", "tray": True}

    def launch(self):
        for tool in ("xdotool", "import"):
            require_command(tool)
        app = self.start(extra_env={"TALLYFOX_BIN": sample_binary()})
        self.addCleanup(app.close)
        return app

    def tray_usage(self, app, prefix):
        tray = self.desktop.tray
        item = tray.wait_item(TRAY_ITEM, app=app)
        return wait_until(lambda: next((label for label in tray.labels(item) if label.startswith(prefix)), None),
                          RECOVERY, f"a tray usage item starting {prefix!r}")

    def reload_settings_with(self, app, patch):
        """Writes the settings file as another process would and has the app read it again (a
        second start with --reload-settings), which tells every page."""
        path = next(os.path.join(root, "windows-settings.json") for root, _, files in os.walk(app.home)
                    if "windows-settings.json" in files)
        with open(path) as f:
            doc = json.load(f)
        doc.update(patch)
        with open(path, "w") as f:
            json.dump(doc, f)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "WAYLAND"))}
        env.update({"HOME": app.home, "DISPLAY": self.desktop.display, "DBUS_SESSION_BUS_ADDRESS": self.desktop.bus_address,
                    "XDG_RUNTIME_DIR": app._runtime_dir()})
        subprocess.run([os.path.abspath(app_binary()), "--reload-settings"], env=env, timeout=60,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)

    def popover_case(self, shown):
        app = self.launch()
        # The popover is the only view so far: its web process is the app's only one.
        popover = wait_until(lambda: web_processes(app) if len(web_processes(app)) == 1 else None, 30,
                             "the popover's web process")
        self.tray_usage(app, "Today ·")
        # The settings file exists, for the change made once the page is gone from WebDriver.
        self.assertTrue(app.invoke("settings_patch", {"patch": {"menubarPeriod": "today"}})[0])
        wid = None
        if shown:
            self.assertEqual(app.invoke("plugin:window|show"), (True, None))
            wid = wait_until(lambda: self.find_window("^TallyFox$"), 30, "the popover shown")
            wait_until(lambda: window_pixels(self.desktop, wid) >= DRAWN, 30, "the popover drawn")
        self.blank_then_kill(app, "popover", popover.pop(), wid)
        if shown:
            self.drawn_again("popover", wid)
        # The page answers: the tray takes up a new period it computes from the new settings.
        self.reload_settings_with(app, {"menubarPeriod": "month"})
        self.tray_usage(app, "Month ·")
        print(f"tray follows {time.monotonic() - self.killed:.1f} s after the kill", file=sys.stderr)

    def test_the_hidden_popover_works_again_after_its_web_process_is_killed(self):
        self.popover_case(shown=False)

    def test_the_shown_popover_works_again_after_its_web_process_is_killed(self):
        self.popover_case(shown=True)

    def test_the_settings_window_works_again_on_its_section_after_its_web_process_is_killed(self):
        app = self.launch()
        before = web_processes(app)
        app.open_settings_window()
        settings = wait_until(lambda: web_processes(app) - before, 30, "the settings window's web process")
        self.assertEqual(len(settings), 1)
        d = app.driver
        d.execute("[...document.querySelectorAll('.stg-sidebar button')].find(b => /About/.test(b.textContent)).click()")
        wid = wait_until(lambda: self.find_window("^About - TallyFox$"), 30, "the About section's title")
        wait_until(lambda: window_pixels(self.desktop, wid) >= DRAWN, 30, "the settings window drawn")
        # A title only the page sets again: a page loaded again on its section names it.
        self.assertEqual(app.invoke("plugin:window|set_title", {"value": "Before the kill"}), (True, None))
        wait_until(lambda: self.find_window("^Before the kill$"), 30, "the title set")
        self.blank_then_kill(app, "settings", settings.pop(), wid)
        self.drawn_again("settings", wid)
        wait_until(lambda: self.find_window("^About - TallyFox$"), RECOVERY, "the About section's title again")


class Dock(DockDesktop, Recovery):
    desktop_options = {"window_manager": "openbox", "compositor": "xcompmgr"}

    def test_the_dock_draws_its_rail_again_after_its_web_process_is_killed(self):
        for tool in ("xdotool", "import"):
            require_command(tool)
        app = self.start_app(None)
        self.addCleanup(app.close)
        before = web_processes(app)
        ok, value = app.invoke("set_dock_prefs", {"patch": {"enabled": True}})
        self.assertTrue(ok, value)
        wid = wait_until(lambda: (self.dock_windows() or [None])[0], 60, "the dock window mapped")
        dock = wait_until(lambda: web_processes(app) - before, 30, "the dock's web process")
        self.assertEqual(len(dock), 1)
        self.switch_to_dock(app)
        wait_until(lambda: window_pixels(self.desktop, wid) >= DRAWN, 30, "the dock drawn")
        self.blank_then_kill(app, "dock", dock.pop(), wid)
        self.drawn_again("dock", wid)
        self.assertEqual(self.dock_windows(), [wid])


class DockWithoutCompositor(DockDesktop, Recovery):
    """A compositor stopping just after the dock is shown, while its page may not have settled:
    the view switches to software drawing and its page is drawn again. The app draws composited
    as where there is a GPU (forced: the test's display has none)."""
    desktop_options = {"window_manager": "openbox"}

    def test_the_dock_is_drawn_again_when_the_compositor_stops_just_after_it_is_shown(self):
        for tool in ("xdotool", "import"):
            require_command(tool)
        compositor = subprocess.Popen(COMPOSITOR, env=self.desktop.env(), stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: compositor.poll() is None and (compositor.terminate(), compositor.wait(10)))
        wait_until(lambda: _selection_owned(self.desktop.display, "_NET_WM_CM_S0"), 30, "the compositor running")
        app = self.start(None, extra_env={"TALLYFOX_BIN": sample_binary(), "WEBKIT_FORCE_COMPOSITING_MODE": "1"})
        self.addCleanup(app.close)
        ok, value = app.invoke("set_dock_prefs", {"patch": {"enabled": True}})
        self.assertTrue(ok, value)
        wid = wait_until(lambda: (self.dock_windows() or [None])[0], 60, "the dock window mapped")
        compositor.terminate()
        compositor.wait(10)
        self.killed = time.monotonic()
        wait_until(lambda: "the dock window draws in software" in app_log(app) or None, RECOVERY,
                   "the dock's page loaded again in software drawing")
        self.drawn_again("dock", wid)
        self.assertEqual(self.dock_windows(), [wid])


if __name__ == "__main__":
    unittest.main()
