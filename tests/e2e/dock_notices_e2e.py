"""What the Capacity Dock says when a change cannot be kept as the user asked, in the real app on a
managed, composited desktop with a tray and a notification service: the tray's dock item over a
damaged file hides the dock that is shown, the dock's automatic provider list leaves a damaged file
as it is, a ring clicked over a damaged file says where its bytes went, and the dock's Hide on a
full disk hides it for the run and says why. Only what the notification service received is
judged, never the app's log."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dock_desk import DockDesktop, sample_binary  # noqa: E402
from full_disk import FullDisk, start_env  # noqa: E402
from harness import SYSTEM_PYTHON, TrayHost, require_command, wait_until  # noqa: E402
from quit_cycles import BareBus  # noqa: E402

# Installed in the dock's page: the commands it sends, the settings changes it is told of and
# whether the pointer is on its rail.
RECORDER = """
const done = arguments[0];
const rec = window.__notices = {calls: [], changed: 0, hovered: false};
const channel = window.webkit.messageHandlers.tallyfox;
const post = channel.postMessage.bind(channel);
channel.postMessage = (text) => {
  try { const m = JSON.parse(text); rec.calls.push([m.cmd, m.args]); } catch (e) {}
  return post(text);
};
Promise.all([
  window.__tallyfoxBridge.listen('tallyfox://dock-settings-changed', () => { rec.changed += 1; }),
  window.__tallyfoxBridge.listen('tallyfox://dock-pointer', p => { rec.hovered = p.railHovered; }),
]).then(() => done(true));
"""

HIDDEN_OVER_DAMAGE = "The Capacity Dock was hidden over a damaged dock file"
CHANGE_OVER_DAMAGE = "The Capacity Dock's change was saved over a damaged dock file"
HIDDEN_FOR_THE_RUN = "The Capacity Dock was hidden for this run only"


class DockNotices(DockDesktop):
    desktop_options = {"window_manager": "openbox", "compositor": "xcompmgr"}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        folder = tempfile.mkdtemp(prefix="tallyfox-e2e-dock-notices-")
        cls.addClassCleanup(shutil.rmtree, folder, True)
        # A bus that can start no service: with no Secret Service the key save goes to the app's own
        # file. The stand-in tray and the notification service live on it.
        bus = BareBus(folder)
        cls.addClassCleanup(bus.close)
        cls.desktop.bus_address = bus.address
        cls.desktop.tray = TrayHost(cls.desktop.env())
        cls.notes = os.path.join(folder, "calls.log")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DBUS_SESSION_BUS_ADDRESS": cls.desktop.bus_address}
        daemon = subprocess.Popen([SYSTEM_PYTHON, "-m", "dbusmock", "--session", "-t", "notification_daemon",
                                   "-l", cls.notes], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            daemon.terminate()
            daemon.wait(10)
        cls.addClassCleanup(stop)
        ask = [require_command("dbus-send"), "--session", "--print-reply", "--dest=org.freedesktop.DBus",
               "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.Notifications"]
        wait_until(lambda: "true" in subprocess.run(ask, env=env, capture_output=True, text=True).stdout, 60,
                   "the notification service on the desktop's bus")

    # ---- what the user meets ----

    def notes_text(self):
        try:
            with open(self.notes) as f:
                return f.read()
        except OSError:
            return ""

    def notifications(self):
        return self.notes_text().count("Notify")

    def notified(self, title):
        """What the service received from the last notification titled `title` on."""
        text = wait_until(lambda: (lambda t: t if title in t else None)(self.notes_text()), 60,
                          f"the notification {title!r}", state=self.notes_text)
        return text[text.rfind(title):]

    def viewable(self, wid):
        """Whether X window `wid` is mapped and viewable (a destroyed window is not)."""
        out = subprocess.run(["xwininfo", "-id", str(wid)], env=self.desktop.env(), capture_output=True, text=True,
                             timeout=30)
        return "Map State: IsViewable" in out.stdout

    def file_bytes(self):
        with open(self.prefs, "rb") as f:
            return f.read()

    def damage(self, text):
        with open(self.prefs, "w") as f:
            f.write(text)
        return text.encode()

    # ---- the dock ----

    def shown_dock(self, app):
        """The dock's window once mapped, with the driver on its page and its rings drawn."""
        wid = wait_until(lambda: (self.dock_windows() or [None])[0], 60, "the dock window mapped")
        self.switch_to(app, "dock")
        app.driver.wait_for("const r = document.querySelector('.dock-row.is-primary .dock-pct');"
                            "return !!r && r.textContent !== '--'", timeout=60)
        app.driver.wait_for("return !!document.querySelector('.dock[data-presence=\"present\"] "
                            ".dock-rail:not(.is-tucked)')", timeout=30)
        return wid

    def hover_rail(self, app):
        x, y = self.centre(app, ".dock-row.is-primary")
        self.xdotool("mousemove", x, y)
        app.driver.wait_for("return document.querySelectorAll('.dock-rail .dock-row').length > 1", timeout=30)

    # ---- the case ----

    def test_the_docks_changes_say_what_could_not_be_kept(self):
        for tool in ("xdotool", "xprop", "xwininfo"):
            require_command(tool)
        self.xdotool("mousemove", 10, 10)
        home = tempfile.mkdtemp(prefix="tallyfox-e2e-dock-notices-home-")
        self.addCleanup(shutil.rmtree, home, True)
        self.prefs = os.path.join(home, ".config", "tallyfox", "windows-dock.json")
        os.makedirs(os.path.dirname(self.prefs))
        with open(self.prefs, "w") as f:
            json.dump({"enabled": True}, f)
        entries, folder = start_env(testbed=True)
        self.addCleanup(shutil.rmtree, folder, True)
        app = self.start(home, testbed=True, extra_env={"TALLYFOX_BIN": sample_binary(), **entries})
        self.addCleanup(app.close, remove_home=False)
        disk = FullDisk(app, testbed=True)
        self.assertTrue(disk.ignores_the_signal())
        self.addCleanup(disk.free)
        d = app.driver
        wid = self.shown_dock(app)

        # The tray's item over a damaged file: the dock on screen goes, and the user is told where
        # the file's bytes were kept.
        kept = self.damage('{"enabled": true, "providers": ["cl')
        item, entry = self.toggle_entry(app)
        self.desktop.tray.click(item, menu_id=entry["id"])
        wait_until(lambda: not self.viewable(wid), 60, "the dock's window unmapped")
        said = self.notified(HIDDEN_OVER_DAMAGE)
        self.assertIn(f"kept as {self.prefs}.damaged ", said)
        with open(self.prefs + ".damaged", "rb") as f:
            self.assertEqual(f.read(), kept)
        self.assertEqual(json.loads(self.file_bytes()), {"enabled": False})
        self.assertEqual(self.notifications(), 1, self.notes_text())
        wait_until(lambda: self.toggle_entry(app)[1]["toggle"] == 0, 30, "the tray check cleared")

        # Shown again; its own provider list is stored while the file is sound.
        self.desktop.tray.click(item, menu_id=entry["id"])
        wid = self.shown_dock(app)
        wait_until(lambda: json.loads(self.file_bytes()).get("providers"), 60, "the dock's provider list stored",
                   state=self.file_bytes)
        told = self.notifications()

        # A key saved while the file is damaged: the list the dock then makes on its own is no
        # change the user asked for, and the file stays byte for byte.
        d.execute_async(RECORDER)
        damaged = self.damage('{"enabled": true, "scale": 0.9, "providers": ["claude", "co')
        self.switch_to(app, "popover")
        ok, reply = app.invoke("set_provider_key", {"provider": "zai", "key": "e2e-zai-key"})
        self.assertTrue(ok, reply)
        self.switch_to(app, "dock")

        def listed_and_answered():
            rec = d.execute("return window.__notices")
            calls = rec["calls"]
            at = next((i for i, (cmd, args) in enumerate(calls)
                       if cmd == "set_dock_prefs" and "zai" in (args.get("patch") or {}).get("providers", [])), None)
            # Answered: refused (the view then reads the file) or written (the change is told).
            if at is not None and (any(cmd == "dock_prefs" for cmd, _ in calls[at + 1:]) or rec["changed"]):
                return rec
            return None
        wait_until(listed_and_answered, 60, "the dock's own list sent and answered",
                   state=lambda: d.execute("return window.__notices"))
        self.assertEqual(self.file_bytes(), damaged)
        self.assertFalse(os.path.exists(self.prefs + ".damaged-2"))

        # A ring clicked over the damaged file: one notification, naming the copy.
        self.hover_rail(app)
        x, y = self.centre(app, ".dock-rail .dock-row:not(.is-primary)")
        picked = d.execute("return document.querySelector('.dock-rail .dock-row:not(.is-primary)').dataset.row")
        self.xdotool("mousemove", x, y)
        self.xdotool("click", 1)
        said = self.notified(CHANGE_OVER_DAMAGE)
        self.assertIn(f"kept as {self.prefs}.damaged-2 ", said)
        with open(self.prefs + ".damaged-2", "rb") as f:
            self.assertEqual(f.read(), damaged)
        wait_until(lambda: json.loads(self.file_bytes()).get("manualSelection") is True, 30, "the ring's choice stored",
                   state=self.file_bytes)
        self.assertEqual(json.loads(self.file_bytes()).get("preferred"), picked)
        self.assertEqual(self.notifications(), told + 1, self.notes_text())
        told = self.notifications()

        # Hide from the dock's menu on a full disk: the dock goes for this run, and the user is told
        # why and that it comes back at the next start.
        self.damage(json.dumps({"enabled": True, "manualSelection": True, "preferred": picked}))
        stored = self.file_bytes()
        disk.fill()
        self.switch_to(app, "popover")
        ok, reason = app.invoke("set_dock_prefs", {"patch": {}})
        self.assertFalse(ok, reason)
        self.switch_to(app, "dock")
        # The dock takes the click only once it knows the pointer is on its rail.
        hovered = "return window.__notices.hovered"
        self.xdotool("mousemove", 10, 10)
        wait_until(lambda: not d.execute(hovered), 30, "the pointer off the rail")
        x, y = self.centre(app, ".dock-row.is-primary")
        self.xdotool("mousemove", x, y)
        wait_until(lambda: d.execute(hovered), 30, "the pointer on the rail")
        self.xdotool("click", 3)
        wait_until(self.popup_menus, 30, "the dock's menu shown")
        self.xdotool("key", "Up", "Return")
        wait_until(lambda: not self.viewable(wid), 60, "the dock's window unmapped")
        said = self.notified(HIDDEN_FOR_THE_RUN)
        self.assertIn(reason, said)
        self.assertIn("It will come back at the next start.", said)
        self.assertEqual(self.file_bytes(), stored)
        self.assertEqual(self.notifications(), told + 1, self.notes_text())
        disk.free()


if __name__ == "__main__":
    unittest.main(verbosity=2)
