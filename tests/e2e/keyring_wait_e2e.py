"""A keyring that keeps the key calls waiting holds back nothing else and loses no change: one the
session bus lists but never starts (a keyring package the desktop does not start), or a locked one
whose unlock prompt the user has not answered yet.
- A key saved a second before Quit is kept, and reaches the keyring and the tool once one answers.
- A settings change answers while a key listing waits.
- The key pane says the stored keys are being read, or were not read, and never "No key stored"
  for a key that may be stored."""
import json
import os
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
from dock_desk import sample_binary  # noqa: E402
from harness import AppTestCase, wait_until  # noqa: E402
from key_cuts import CLOSED_ENDPOINTS, Keyring, files_holding  # noqa: E402
from quit_cycles import BareBus  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LOCKED_KEYRING = os.path.join(HERE, "..", "support", "locked_keyring.py")
SECRETS = "org.freedesktop.secrets"

_LISTING_BUS = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><servicedir>{services}</servicedir>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
"""

# The text of the key group of the provider pane on screen, once it is there.
KEY_GROUP = ("const g = [...document.querySelectorAll('section.stg-group')]"
             ".find(s => s.querySelector('h2')?.textContent === 'API key');"
             "return g ? g.textContent : null;")
# Calls a command from the page and answers [ok, value], or [false, null] when no answer came in
# arguments[2] ms: a command held back behind the keyring never answers while it waits.
INVOKE_OR_NONE = ("const [cmd, args, ms, done] = arguments;"
                  "const none = new Promise(r => setTimeout(() => r([false, null]), ms));"
                  "Promise.race([window.__tallyfoxBridge.invoke(cmd, args).then(v => [true, v], e => [false, e]),"
                  " none]).then(done);")


class ListingBus:
    """A session bus whose service folder lists a Secret Service whose program never takes the
    name; each start of that program notes its pid."""

    def __init__(self, folder):
        services = os.path.join(folder, "services")
        os.makedirs(services)
        self.starts = os.path.join(folder, "keyring-starts")
        program = os.path.join(folder, "listed-keyring")
        with open(program, "w") as f:
            f.write(f"#!/bin/sh\necho $$ >> '{self.starts}'\nexec sleep 600\n")
        os.chmod(program, 0o755)
        with open(os.path.join(services, f"{SECRETS}.service"), "w") as f:
            f.write(f"[D-BUS Service]\nName={SECRETS}\nExec={program}\n")
        config = os.path.join(folder, "listing-bus.conf")
        with open(config, "w") as f:
            f.write(_LISTING_BUS.format(services=services))
        self.proc = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")

    def end_starts(self):
        """Ends what the bus started of the listed program."""
        try:
            with open(self.starts) as f:
                pids = [int(line) for line in f if line.strip()]
        except OSError:
            pids = []
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def close(self):
        self.end_starts()
        self.proc.terminate()
        self.proc.wait()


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
            ok, value = app.driver.execute_async(INVOKE_OR_NONE, "settings_patch", {"patch": {"metric": "cost"}}, 20000,
                                                 timeout=90)
            self.assertTrue(ok, f"the settings change while a key listing waits: {value}")
            self.assertEqual(value["metric"], "cost")
            self.assertIn("Reading stored keys", app.driver.execute(KEY_GROUP))
        finally:
            app.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
