"""A keyring that keeps the key calls waiting holds back nothing else and loses no change: one the
session bus lists but never starts (a keyring package the desktop does not start), or a locked one
whose unlock prompt the user has not answered yet.
- A key saved a second before Quit is kept, and reaches the keyring and the tool once one answers.
- A settings change answers while a key listing waits.
- The key pane says the stored keys are being read, or were not read, and never "No key stored"
  for a key that may be stored.
- The listed keyring is started at the app's start, before any key call; one that comes up after a
  quota run stopped waiting for it brings its key to the views at once.
- An unlock the user dismissed is not asked again by the quota runs (a Quit with one on the screen
  is in keyring_prompt_e2e.py)."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dock_desk import DockDesktop, sample_binary  # noqa: E402
from harness import AppTestCase, wait_until  # noqa: E402
from key_cuts import CLOSED_ENDPOINTS, SECRETS, Keyring, ListingBus, files_holding  # noqa: E402
from quit_cycles import BareBus  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LOCKED_KEYRING = os.path.join(HERE, "..", "support", "locked_keyring.py")

# The text of the key group of the provider pane on screen, once it is there.
KEY_GROUP = ("const g = [...document.querySelectorAll('section.stg-group')]"
             ".find(s => s.querySelector('h2')?.textContent === 'API key');"
             "return g ? g.textContent : null;")
# The hint of the pane's Connection row.
CONNECTION_HINT = ("const g = [...document.querySelectorAll('section.stg-group')]"
                   ".find(s => s.querySelector('h2')?.textContent === 'Connection');"
                   "return g ? g.querySelector('.stg-row-hint')?.textContent ?? null : null;")
# Clicks a button of the API key group by its text; whether there was one to click.
CLICK_KEY_BUTTON = ("const g = [...document.querySelectorAll('section.stg-group')]"
                    ".find(s => s.querySelector('h2')?.textContent === 'API key');"
                    "const b = g && [...g.querySelectorAll('button')].find(b => b.textContent === arguments[0]);"
                    "if (!b || b.disabled) return false; b.click(); return true;")
# What the dock shows of Z.ai's use.
DOCK_ZAI = "const p = document.querySelector('.dock-row[data-row=\"zai\"] .dock-pct'); return p ? p.textContent : null;"
# Sends a key listing, then a settings change, from the page; each answer is noted in the order
# they come, as [command, ok, value].
RECORD_ANSWERS = ("window.__answers = [];"
                  "const note = (cmd, args) => window.__tallyfoxBridge.invoke(cmd, args).then("
                  " v => window.__answers.push([cmd, true, v]), e => window.__answers.push([cmd, false, String(e)]));"
                  "note('provider_key_providers', {});"
                  "note('settings_patch', {patch: {metric: 'cost'}});")


def keyring_keys_text(address):
    """What the keyring on the bus at `address` holds for the app, read back as any client of the
    Secret Service reads it; "" when it holds no item."""
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    conn = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
    try:
        def call(method, args):
            return conn.call_sync(SECRETS, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", method,
                                  args, None, Gio.DBusCallFlags.NONE, 30000, None).unpack()
        _, session = call("OpenSession", GLib.Variant("(sv)", ("plain", GLib.Variant("s", ""))))
        unlocked, _ = call("SearchItems", GLib.Variant("(a{ss})", ({"purpose": "provider-keys"},)))
        if not unlocked:
            return ""
        secrets = call("GetSecrets", GLib.Variant("(aoo)", (unlocked, session)))[0]
        return bytes(secrets[unlocked[0]][2]).decode()
    finally:
        conn.close_sync(None)


def dismiss_prompt(address):
    """The user presses Cancel on the stand-in keyring's prompt."""
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    conn = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
    try:
        conn.call_sync(SECRETS, "/org/freedesktop/secrets/prompt/p1", "org.freedesktop.Secret.Prompt", "Dismiss",
                       None, None, Gio.DBusCallFlags.NONE, 30000, None)
    finally:
        conn.close_sync(None)


class KeyringWait(AppTestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="tallyfox-keyring-wait-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.home = tempfile.mkdtemp(prefix="tallyfox-e2e-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def open_pane(self, app, section):
        """Opens the settings window at `section` and leaves the driver on it."""
        before = set(app.driver.handles())
        ok, value = app.invoke("open_settings_window", {"section": section})
        self.assertTrue(ok, value)
        new = wait_until(lambda: [h for h in app.driver.handles() if h not in before], 60,
                         "the settings window's WebDriver handle")
        app.driver.switch(new[0])
        wait_until(lambda: app.driver.execute(KEY_GROUP), 60, "the API key group of the pane")

    def test_a_key_saved_a_second_before_quit_is_kept_and_reaches_the_keyring_and_the_tool(self):
        bus = ListingBus(self.scratch)
        self.addCleanup(bus.close)
        seen = os.path.join(self.scratch, "seen-variables")
        tool = os.path.join(self.scratch, "tool")
        with open(tool, "w") as f:
            f.write(f"#!/bin/sh\nenv | grep -E '^(ZAI|CLINEPASS|CLINE)_API_KEY=' >> '{seen}'\n"
                    f"exec '{sample_binary()}' \"$@\"\n")
        os.chmod(tool, 0o755)
        env = {"DBUS_SESSION_BUS_ADDRESS": bus.address, "TALLYFOX_BIN": tool}
        key = f"zai-SECRET-{os.getpid()}-quit"

        # The save is the run's first key call, pressed as soon as the app is up.
        app = self.start(home=self.home, endpoints=CLOSED_ENDPOINTS, extra_env=env)
        try:
            app.driver.execute("window.__tallyfoxBridge.invoke('set_provider_key',"
                               " {provider: 'zai', key: arguments[0]}).catch(() => {});", key)
            time.sleep(1)  # the user presses Quit a second after Save
            app.quit_without_answer()
            self.assertEqual(app.wait_exit(timeout=60), 0)
        finally:
            app.close(remove_home=False)
        keys_file = os.path.join(self.home, ".local", "share", "tallyfox", "provider-keys.dat")
        self.assertEqual(files_holding(self.home, key), {keys_file: 0o600}, "files under HOME holding the key")

        # The keyring may hold a ClinePass key nobody could read: its pane never says there is none.
        app = self.start(home=self.home, endpoints=CLOSED_ENDPOINTS, extra_env=env)
        try:
            self.open_pane(app, "clinepass")
            shown = wait_until(lambda: (lambda t: t if "Reading stored keys" not in t else None)(
                app.driver.execute(KEY_GROUP)), 60, "the pane's listing to answer",
                state=lambda: app.driver.execute(KEY_GROUP))
            self.assertIn("Stored keys not read", shown)
            self.assertNotIn("No key stored", shown)
            # The pane asks again while the keyring starts; once its start has failed it still knows
            # of no key that is not there.
            shown = wait_until(lambda: (lambda t: t if "did not start" in t else None)(
                app.driver.execute(KEY_GROUP)), 90, "the pane's listing once the start failed",
                state=lambda: app.driver.execute(KEY_GROUP))
            self.assertIn("Stored keys not read", shown)
            self.assertNotIn("No key stored", shown)
        finally:
            app.close(remove_home=False)

        # A session whose keyring answers (signed in): it takes the key, and the tool gets it.
        bus.end_starts()
        keyring = Keyring(bus, os.path.join(self.scratch, "keyring"))
        self.addCleanup(keyring.close)
        if os.path.exists(seen):
            os.remove(seen)
        again = self.start(home=self.home, endpoints=CLOSED_ENDPOINTS, extra_env=env)
        try:
            self.assertEqual(again.invoke("provider_key_providers"), (True, ["zai"]))
            ok, quota = again.invoke("dock_quota")
            self.assertTrue(ok, quota)

            def given():
                try:
                    with open(seen) as f:
                        return f"ZAI_API_KEY={key}\n" in f.read()
                except OSError:
                    return False
            wait_until(given, 60, "the tool run with the key", state=lambda: (quota, os.path.exists(seen) and open(seen).read()))
        finally:
            again.close(remove_home=False)
        self.assertEqual(keyring_keys_text(bus.address), json.dumps({"zai": key}, separators=(",", ":")))
        self.assertEqual(files_holding(self.home, key), {}, "files under HOME holding the key")

    def test_a_listing_waiting_on_an_unanswered_unlock_holds_back_no_setting(self):
        bus = BareBus(self.scratch)
        self.addCleanup(bus.close)
        held = json.dumps({"zai": f"zai-SECRET-{os.getpid()}-held"}, separators=(",", ":"))
        keyring = subprocess.Popen(["/usr/bin/python3", LOCKED_KEYRING, "--holds", held, "--unanswered"],
                                   env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": bus.address},
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(keyring.wait)
        self.addCleanup(keyring.kill)
        calls = []
        threading.Thread(target=lambda: calls.extend(line.strip() for line in keyring.stdout), daemon=True).start()

        app = self.start(home=self.home, endpoints=CLOSED_ENDPOINTS,
                         extra_env={"DBUS_SESSION_BUS_ADDRESS": bus.address})
        try:
            self.open_pane(app, "zai")
            wait_until(lambda: "Prompt" in calls, 60, "the keyring's unlock prompt on the screen", state=lambda: calls)
            # Unanswered, the listing waits: the pane says so, and no key is said to be missing.
            shown = app.driver.execute(KEY_GROUP)
            self.assertIn("Reading stored keys", shown)
            self.assertNotIn("No key stored", shown)
            # A listing and then a settings change, sent from the page: the change answers first,
            # while the listing still waits on the prompt nobody answered.
            app.driver.execute(RECORD_ANSWERS)
            answers = lambda: app.driver.execute("return window.__answers.length ? window.__answers : null;")  # noqa: E731
            try:
                answered = wait_until(answers, 60, "an answer to the listing or the settings change")
            except TimeoutError:
                # Nothing answered: the user dismisses each prompt, and the order of the answers tells.
                def both():
                    if calls.count("Prompt") > calls.count("Completed dismissed"):
                        dismiss_prompt(bus.address)
                    a = answers()
                    return a if a and len(a) == 2 else None
                answered = wait_until(both, 60, "both answers once the prompts were dismissed", state=lambda: calls)
            self.assertEqual(answered[0][0], "settings_patch", f"answered first: {answered}")
            self.assertTrue(answered[0][1], f"the settings change while a key listing waits: {answered}")
            self.assertEqual(answered[0][2]["metric"], "cost")
            self.assertNotIn("provider_key_providers", [a[0] for a in app.driver.execute("return window.__answers;")])
            self.assertNotIn("Completed dismissed", calls, "the prompt was answered meanwhile")
            self.assertIn("Reading stored keys", app.driver.execute(KEY_GROUP))
        finally:
            app.close()

    def tool_noting_runs(self):
        """A tool that runs the sample and notes each quota run as the Z.ai key it was given
        ("none" for none); the file it notes them in."""
        runs = os.path.join(self.scratch, "quota-runs")
        tool = os.path.join(self.scratch, "tool")
        with open(tool, "w") as f:
            f.write(f"#!/bin/sh\n[ \"$1\" = quota ] && echo \"${{ZAI_API_KEY:-none}}\" >> '{runs}'\n"
                    f"exec '{sample_binary()}' \"$@\"\n")
        os.chmod(tool, 0o755)
        return tool, runs

    def manual_cadence(self, dock=False):
        """Settings with a manual cadence, so nothing reads quota again on a timer; with `dock`, the
        dock shown with Z.ai on it."""
        config = os.path.join(self.home, ".config", "tallyfox")
        os.makedirs(config)
        with open(os.path.join(config, "windows-settings.json"), "w") as f:
            json.dump({"quotaCadenceSeconds": 0}, f)
        if dock:
            with open(os.path.join(config, "windows-dock.json"), "w") as f:
                json.dump({"enabled": True, "providers": ["zai"], "preferred": "zai", "manualSelection": True}, f)

    @staticmethod
    def lines_of(path):
        try:
            with open(path) as f:
                return [line.strip() for line in f]
        except OSError:
            return []

    def locked_keyring(self, bus, *args):
        """The stand-in locked keyring on `bus`, holding a Z.ai key; the methods it was asked (and its
        prompts' ends), in order, and the key."""
        key = f"zai-SECRET-{os.getpid()}-held"
        held = json.dumps({"zai": key}, separators=(",", ":"))
        keyring = subprocess.Popen(["/usr/bin/python3", LOCKED_KEYRING, "--say-owned", "--holds", held, *args],
                                   env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": bus.address},
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(keyring.wait)
        self.addCleanup(keyring.kill)
        calls = []
        threading.Thread(target=lambda: calls.extend(line.strip() for line in keyring.stdout), daemon=True).start()
        wait_until(lambda: "Owned" in calls, 30, "the stand-in keyring on its bus")
        return keyring, calls, key

    def test_a_dismissed_unlock_is_not_asked_again_by_the_quota_runs(self):
        bus = BareBus(self.scratch)
        self.addCleanup(bus.close)
        keyring, calls, key = self.locked_keyring(bus)
        tool, runs = self.tool_noting_runs()
        app = self.start(home=self.home, endpoints=CLOSED_ENDPOINTS,
                         extra_env={"DBUS_SESSION_BUS_ADDRESS": bus.address, "TALLYFOX_BIN": tool})
        try:
            # The first quota run asks for the unlock, and the user dismisses it.
            wait_until(lambda: "Completed dismissed" in calls, 60, "the first run's unlock prompt, dismissed",
                       state=lambda: calls)
            # Quota runs as the views make them (a reply is reused for a few seconds, so some
            # calls share one run), until three more ran.
            first = len(self.lines_of(runs))
            replies = []

            def three_more():
                ok, reply = app.invoke("dock_quota")
                self.assertTrue(ok, reply)
                replies.append(reply)
                if len(self.lines_of(runs)) >= first + 3:
                    return True
                time.sleep(2)
                return False
            wait_until(three_more, 120, "three more quota runs", state=lambda: (self.lines_of(runs), calls))
            self.assertEqual(calls.count("Prompt"), 1, f"unlock prompts shown: {calls}")
            self.assertEqual(set(self.lines_of(runs)), {"none"})
            # The views are told why a key provider has no key.
            self.assertIn("keyring stayed locked", replies[-1].get("keyringLocked", ""), replies[-1])

            # The user unlocks the keyring in a keyring manager: the next run reads the key at once,
            # and asks nothing.
            keyring.send_signal(signal.SIGUSR1)

            def given():
                ok, reply = app.invoke("dock_quota")
                self.assertTrue(ok, reply)
                if key in self.lines_of(runs):
                    return reply
                time.sleep(2)
                return None
            wait_until(given, 120, "a quota run given the key", state=lambda: (self.lines_of(runs), calls))
            ok, reply = app.invoke("dock_quota")
            self.assertNotIn("keyringLocked", reply)
            zai = [p for p in reply["providers"] if p["id"] == "zai"]
            self.assertTrue(zai and zai[0]["available"], reply)
            self.assertEqual(calls.count("Prompt"), 1, f"unlock prompts shown: {calls}")
        finally:
            app.close()

    def test_once_the_keyring_is_unlocked_the_key_group_the_connection_row_and_the_dock_agree_at_once(self):
        bus = BareBus(self.scratch)
        self.addCleanup(bus.close)
        keyring, calls, key = self.locked_keyring(bus)
        tool, runs = self.tool_noting_runs()
        self.manual_cadence(dock=True)
        app = self.start(home=self.home, endpoints=CLOSED_ENDPOINTS,
                         extra_env={"DBUS_SESSION_BUS_ADDRESS": bus.address, "TALLYFOX_BIN": tool})
        try:
            # The start's run asks for the unlock, and the user dismisses it; so does the pane's listing.
            wait_until(lambda: "Completed dismissed" in calls, 60, "the first run's unlock, dismissed", state=lambda: calls)
            self.open_pane(app, "zai")
            settings = DockDesktop.switch_to(app, "settings")
            locked = wait_until(lambda: (lambda t: t if t and "Unlock Keyring" in t else None)(
                app.driver.execute(KEY_GROUP)), 60, "the key group offering the unlock",
                state=lambda: (app.driver.execute(KEY_GROUP), calls))
            self.assertIn("The keyring stayed locked, so the stored keys could not be read. Click Unlock Keyring to "
                          "unlock it.", locked)
            self.assertEqual(wait_until(lambda: app.driver.execute(CONNECTION_HINT), 60, "the Connection row"),
                             "The keyring stayed locked, so the API key kept in it could not be read. Click Unlock "
                             "Keyring under API key below.")
            DockDesktop.switch_to(app, "dock")
            wait_until(lambda: app.driver.execute(DOCK_ZAI) == "--", 60, "Z.ai on the dock without its key",
                       state=lambda: app.driver.execute(DOCK_ZAI))
            runs_before = len(self.lines_of(runs))

            # The user unlocks the keyring in a keyring manager, then presses Unlock Keyring.
            keyring.send_signal(signal.SIGUSR1)
            app.driver.switch(settings)
            self.assertTrue(app.driver.execute(CLICK_KEY_BUTTON, "Unlock Keyring"))
            wait_until(lambda: "A key is stored" in (app.driver.execute(KEY_GROUP) or ""), 60,
                       "the key group reading the key", state=lambda: app.driver.execute(KEY_GROUP))
            # The Connection row and the dock follow at once, on a manual cadence, with nobody pressing Retry.
            wait_until(lambda: "Unlock" not in (app.driver.execute(CONNECTION_HINT) or "Unlock"), 60,
                       "the Connection row once the keyring answered", state=lambda: app.driver.execute(CONNECTION_HINT))
            DockDesktop.switch_to(app, "dock")
            wait_until(lambda: re.fullmatch(r"\d+%", app.driver.execute(DOCK_ZAI) or ""), 60, "Z.ai's use on the dock",
                       state=lambda: (app.driver.execute(DOCK_ZAI), self.lines_of(runs)))
            self.assertIn(key, self.lines_of(runs)[runs_before:])
            # The unlock asked nothing of an unlocked keyring: the two prompts were the start's and the pane's.
            self.assertEqual(calls.count("Prompt"), 2, f"unlock prompts shown: {calls}")
        finally:
            app.close()

    def test_the_listed_keyring_is_started_before_any_key_call(self):
        bus = ListingBus(self.scratch)
        self.addCleanup(bus.close)
        tool, runs = self.tool_noting_runs()
        # Every key call first reads the keys file: as a pipe nobody writes, it holds each one there,
        # before the keyring is asked anything.
        folder = os.path.join(self.home, ".local", "share", "tallyfox")
        os.makedirs(folder)
        keys_file = os.path.join(folder, "provider-keys.dat")
        os.mkfifo(keys_file, 0o600)
        app = self.start(home=self.home, endpoints=CLOSED_ENDPOINTS,
                         extra_env={"DBUS_SESSION_BUS_ADDRESS": bus.address, "TALLYFOX_BIN": tool})
        try:
            wait_until(lambda: os.path.exists(bus.starts), 60, "the listed keyring's start")
            self.assertEqual(self.lines_of(runs), [], "a quota run got past its key call")
        finally:
            app.close()

    def test_a_keyring_up_late_brings_its_key_to_the_views_at_once(self):
        held = json.dumps({"zai": f"zai-SECRET-{os.getpid()}-late"}, separators=(",", ":"))
        tool, runs = self.tool_noting_runs()
        # Up once the first quota run went without it (past what a key call waits for it), and at
        # most 5 s after its start: well within the bound of the start, even on a busy machine.
        bus = ListingBus(self.scratch, then=(
            f"i=0; while [ ! -s '{runs}' ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done\n"
            f"exec /usr/bin/python3 '{os.path.abspath(LOCKED_KEYRING)}' --say-owned --open --holds '{held}'"))
        self.addCleanup(bus.close)
        self.manual_cadence()
        app = self.start(home=self.home, endpoints=CLOSED_ENDPOINTS,
                         extra_env={"DBUS_SESSION_BUS_ADDRESS": bus.address, "TALLYFOX_BIN": tool})
        key = json.loads(held)["zai"]
        try:
            wait_until(lambda: "Owned" in bus.keyring_calls(), 60, "the keyring up")
            # The run at the start did not wait for it, so it ran without the key (unless the page
            # came too late for that: then there is no late keyring to show).
            if self.lines_of(runs)[:1] != ["none"]:
                self.skipTest(f"the first quota run came after the keyring was up: {self.lines_of(runs)}")
            # Unasked by the test, the views read again once the keyring answered.
            wait_until(lambda: key in self.lines_of(runs), 60, "a quota run given the keyring's key",
                       state=lambda: (self.lines_of(runs), bus.keyring_calls()))
            ok, reply = app.invoke("dock_quota")
            self.assertTrue(ok, reply)
            zai = [p for p in reply["providers"] if p["id"] == "zai"]
            self.assertTrue(zai and zai[0]["available"], reply)
        finally:
            app.close()

    def test_a_keyring_up_past_the_starts_bound_reaches_the_dock_at_once(self):
        held = json.dumps({"zai": f"zai-SECRET-{os.getpid()}-later"}, separators=(",", ":"))
        tool, runs = self.tool_noting_runs()
        # Up 15 s after the bus started it, past the 10 s the app gives a start, and only once the
        # first quota run went without it.
        bus = ListingBus(self.scratch, then=(
            f"began=$(date +%s); while [ ! -s '{runs}' ]; do sleep 0.1; done\n"
            "while [ $(( $(date +%s) - began )) -lt 15 ]; do sleep 0.2; done\n"
            f"exec /usr/bin/python3 '{os.path.abspath(LOCKED_KEYRING)}' --say-owned --open --holds '{held}'"))
        self.addCleanup(bus.close)
        self.manual_cadence(dock=True)
        app = self.start(home=self.home, endpoints=CLOSED_ENDPOINTS,
                         extra_env={"DBUS_SESSION_BUS_ADDRESS": bus.address, "TALLYFOX_BIN": tool})
        key = json.loads(held)["zai"]
        try:
            DockDesktop.switch_to(app, "dock")
            shown = DOCK_ZAI
            wait_until(lambda: app.driver.execute(shown) == "--", 60, "Z.ai on the dock without its key",
                       state=lambda: app.driver.execute(shown))
            wait_until(lambda: "Owned" in bus.keyring_calls(), 120, "the keyring up")
            self.assertEqual(self.lines_of(runs)[:1], ["none"])
            # Unasked, the dock reads again with the key the keyring holds, and shows Z.ai's use.
            wait_until(lambda: re.fullmatch(r"\d+%", app.driver.execute(shown) or ""), 60,
                       "Z.ai's use on the dock", state=lambda: (app.driver.execute(shown), self.lines_of(runs)))
            self.assertIn(key, self.lines_of(runs))
        finally:
            app.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
