"""What the Capacity Dock says when a change cannot be kept as the user asked, and what the next
start then shows, in the real app on a managed, composited desktop with a tray and a notification
service: the tray's dock item over a damaged file hides the dock that is shown, the dock's automatic
provider list leaves a damaged file as it is, a ring clicked or the rail dropped over a damaged file
keeps what the dock runs with and says where the bytes went, the dock's Hide and the tray's Show on
a full disk hold for the run and say so, and a new place that cannot be stored says where the rail
will be at the next start. Only what the notification service received, the file and the windows
on the screen are judged, never the app's log."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dock_desk import SCREEN_H, SCREEN_W, DockDesktop, sample_binary  # noqa: E402
from full_disk import FullDisk, start_env  # noqa: E402
from harness import SYSTEM_PYTHON, TrayHost, require_command, wait_until  # noqa: E402
from quit_cycles import BareBus  # noqa: E402

# A quota alert's summary, as the service logs it: "<provider> · <window> at N%", "… limit reached"
# or "<provider> <window> runs out at …".
QUOTA_ALERT = re.compile(r'Notify "[^"]*" \d+ "[^"]*" "[^"]*( at \d+%| limit reached| runs out at [^"]*)"')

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
SHOWN_FOR_THE_RUN = "The Capacity Dock was shown for this run only"
PLACE_NOT_SAVED = "The Capacity Dock's new place was not saved"
PLACE_OVER_DAMAGE = "The Capacity Dock's new place was saved over a damaged dock file"
NOT_AT_NEXT_START = "The Capacity Dock will not be there at the next start."
BACK_TO_SAVED_PLACE = "The rail goes back to its saved place at the next start."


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

    def dock_notes(self):
        """The notifications the service received, each as it logged it (a body may run over
        several lines), but for the quota alerts a quota run may send at any moment (the stand-in's
        Claude is at 80%): they are not the dock's."""
        calls = re.split(r"\n(?=\d+\.\d+ )", self.notes_text())
        return [call for call in calls if re.match(r"\d+\.\d+ Notify ", call) and not QUOTA_ALERT.search(call)]

    def notifications(self):
        return len(self.dock_notes())

    def notified(self, title, after=None):
        """What the service received from the last notification titled `title` on; with `after`,
        one that came after the first `after` of the dock's notifications."""
        def since():
            text = "\n".join(self.dock_notes()[after or 0:])
            return text if title in text else None
        text = wait_until(since, 60, f"the notification {title!r}", state=self.notes_text)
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

    def ring_size(self, app):
        """How large the primary ring is drawn at rest: what the dock's scale makes it."""
        return round(self.resting_box(app, ".dock-row.is-primary .dock-ring")[2])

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
        self.assertIs(json.loads(self.file_bytes())["enabled"], False)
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
        told = self.notifications()
        disk.free()

        app = self.switches_on_a_full_disk(app, disk, item, entry, stored, told)
        app = self.places_over_damage_and_a_full_disk(app, disk, home, entries)
        app.close(remove_home=False)

    def switches_on_a_full_disk(self, app, disk, item, entry, stored, told):
        """The tray's Show on a full disk: with the file already saying the dock is on (after a Hide
        for this run) there is nothing to write and nothing to refuse; with it saying off, the dock is
        shown for this run and the user told it will not be there at the next start. A page the
        window opens on a full disk cannot draw (its web process is held to it too), so only the
        window and what is said are judged then; the dock is shown again once there is room."""
        def mapped():
            return wait_until(lambda: (self.dock_windows() or [None])[0], 60, "the dock window mapped")

        def hide_with_room(wid):
            disk.free()
            self.desktop.tray.click(item, menu_id=entry["id"])
            wait_until(lambda: not self.viewable(wid), 60, "the dock's window unmapped")

        disk.fill()
        self.desktop.tray.click(item, menu_id=entry["id"])
        wid = mapped()
        wait_until(lambda: self.toggle_entry(app)[1]["toggle"] == 1, 30, "the tray check set")
        self.assertEqual(self.file_bytes(), stored)
        hide_with_room(wid)
        off = self.file_bytes()
        self.assertIs(json.loads(off)["enabled"], False)
        disk.fill()
        self.desktop.tray.click(item, menu_id=entry["id"])
        wid = mapped()
        said = self.notified(SHOWN_FOR_THE_RUN, after=told)
        self.assertRegex(said, r"\.\s+It will not be there at the next start\.")
        self.assertEqual(self.file_bytes(), off)
        # One notification: the Show that had nothing to write said nothing.
        self.assertEqual(self.notifications(), told + 1, self.notes_text())
        hide_with_room(wid)
        self.desktop.tray.click(item, menu_id=entry["id"])
        self.shown_dock(app)
        return app

    def places_over_damage_and_a_full_disk(self, app, disk, home, entries):
        """A new place refused over a damaged file says there is no dock at the next start; the rail
        dropped and a ring clicked over a damaged file keep what the dock runs with; a new place
        refused over a whole file says the rail goes back to its saved place. The next start shows
        the dock with its scale at the place the drop saved."""
        d = app.driver
        small = self.ring_size(app)
        self.switch_to(app, "popover")
        ok, doc = app.invoke("set_dock_prefs", {"patch": {"scale": 0.9, "theme": "glass"}})
        self.assertTrue(ok, doc)
        self.switch_to(app, "dock")
        self.record_events(app)
        large = wait_until(lambda: (lambda r: r if r > small else None)(self.ring_size(app)), 30,
                           "the rings drawn at the new scale", state=lambda: self.ring_size(app))
        kept = {"enabled": True, "scale": 0.9, "theme": "glass"}

        def holds(what):
            doc = json.loads(self.file_bytes())
            for key, value in kept.items():
                self.assertEqual(doc.get(key), value, f"{what}: {key} in {doc}")
            return doc

        # A new place on a full disk over a damaged file: its bytes cannot be kept aside, so nothing
        # is stored, and with no whole file there is no dock at the next start.
        told = self.notifications()
        damaged = self.damage('{"enabled": true, "scale": 0.9, "placement": {"docked": "bot')
        disk.fill()
        self.dock_to_edge_from_menu(app, "left")
        said = self.notified(PLACE_NOT_SAVED, after=told)
        self.assertRegex(said, r"\.\s+" + NOT_AT_NEXT_START.replace(".", r"\."))
        self.assertNotIn(BACK_TO_SAVED_PLACE, said)
        self.assertEqual(self.file_bytes(), damaged)
        disk.free()

        # Dropped at the bottom over that damaged file: kept aside, and the place stored with the rest.
        told = self.notifications()
        self.drag_rail_to(app, (SCREEN_W // 2, SCREEN_H - 2), "bottom")
        said = self.notified(PLACE_OVER_DAMAGE, after=told)
        self.assertIn(f"kept as {self.prefs}.damaged-3 ", said)
        with open(self.prefs + ".damaged-3", "rb") as f:
            self.assertEqual(f.read(), damaged)
        placement = holds("a drop over a damaged file")["placement"]
        self.assertEqual((placement["docked"], placement["attachment"]), ("bottom", "bottom"))
        kept["placement"] = placement
        self.wait_bottom("the rail dropped at the bottom")

        # A ring clicked over a damaged file: the dock stays as large, and the file keeps it on, at
        # the bottom.
        told = self.notifications()
        self.damage('{"enabled": true, "scale": 0.9, "theme": "gla')
        self.hover_rail(app)
        x, y = self.centre(app, ".dock-rail .dock-row:not(.is-primary)")
        picked = d.execute("return document.querySelector('.dock-rail .dock-row:not(.is-primary)').dataset.row")
        self.xdotool("mousemove", x, y)
        self.xdotool("click", 1)
        said = self.notified(CHANGE_OVER_DAMAGE, after=told)
        self.assertIn(f"kept as {self.prefs}.damaged-4 ", said)
        wait_until(lambda: json.loads(self.file_bytes()).get("preferred") == picked, 30, "the ring's choice stored",
                   state=self.file_bytes)
        kept.update(preferred=picked, manualSelection=True)
        holds("a ring clicked over a damaged file")
        self.assertEqual(self.ring_size(app), large)

        # Docked to the top on a full disk: not stored, and the rail said to go back to the bottom.
        told = self.notifications()
        stored = self.file_bytes()
        disk.fill()
        self.dock_to_edge_from_menu(app, "top")
        said = self.notified(PLACE_NOT_SAVED, after=told)
        self.assertRegex(said, r"\.\s+" + BACK_TO_SAVED_PLACE.replace(".", r"\."))
        self.assertEqual(self.file_bytes(), stored)
        disk.free()

        # The next start: the dock is there, as large as it was, at the bottom where it was dropped.
        self.switch_to(app, "popover")
        app.quit_without_answer()
        self.assertEqual(app.wait_exit(), 0)
        app.close(remove_home=False)
        app = self.start(home, testbed=True, extra_env={"TALLYFOX_BIN": sample_binary(), **entries})
        self.addCleanup(app.close, remove_home=False)
        self.wait_bottom("the dock at the bottom after a restart")
        self.shown_dock(app)
        self.assertEqual(self.ring_size(app), large)
        return app

if __name__ == "__main__":
    unittest.main(verbosity=2)
