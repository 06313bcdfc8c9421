"""The keyring's unlock dialog is the user's: a real gnome-keyring-daemon whose login keyring is
locked, asking through a real gcr-prompter on the test's own display, both started on the test's
own session bus. Quit while its dialog is on the screen leaves the dialog to the user and the
daemon running (a dismissal sent for it takes gnome-keyring 42 down), ends without waiting on it,
and writes the key the user never unlocked for nowhere."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import AppTestCase, require_command, wait_until  # noqa: E402
from key_cuts import CLOSED_ENDPOINTS, SECRETS, SERVICE_BUS, files_holding  # noqa: E402

PROMPTER = "/usr/libexec/gcr-prompter"
KEYS_SCHEMA = "org.dunmarrow.tallyfox-menubar.ProviderKeys"


class PrompterBus:
    """A session bus that starts gcr-prompter on `display` when the keyring asks for a dialog, as a
    desktop session's bus does, and no other service."""

    def __init__(self, folder, display):
        if not os.access(PROMPTER, os.X_OK):
            raise AssertionError(f"{PROMPTER} is not installed (scripts/setup installs gcr)")
        services = os.path.join(folder, "services")
        os.makedirs(services)
        for name in ("org.gnome.keyring.SystemPrompter", "org.gnome.keyring.PrivatePrompter"):
            with open(os.path.join(services, f"{name}.service"), "w") as f:
                f.write(f"[D-BUS Service]\nName={name}\nExec={PROMPTER}\n")
        config = os.path.join(folder, "prompter-bus.conf")
        with open(config, "w") as f:
            f.write(SERVICE_BUS.format(services=services))
        env = {**os.environ, "DISPLAY": display, "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1"}
        self.proc = subprocess.Popen([require_command("dbus-daemon"), f"--config-file={config}", "--nofork",
                                      "--print-address=1"],
                                     env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")

    def connect(self):
        flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
        return Gio.DBusConnection.new_for_address_sync(self.address, flags, None, None)

    def owned(self, name):
        conn = self.connect()
        try:
            return conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", GLib.Variant("(s)", (name,)), None, Gio.DBusCallFlags.NONE,
                                  30000, None).unpack()[0]
        finally:
            conn.close_sync(None)

    def close(self):
        self.proc.terminate()
        self.proc.wait()


class LockedLoginKeyring:
    """A real gnome-keyring-daemon on `bus` whose login keyring is locked: made with a password
    (holding `keys`, the app's keys item, when given), then the daemon started again without the
    password, as a session that did not unlock it at sign-in."""

    def __init__(self, bus, folder, keys=None):
        os.makedirs(folder, exist_ok=True)
        self.bus = bus
        self.env = {**os.environ, "DBUS_SESSION_BUS_ADDRESS": bus.address, "HOME": folder,
                    "XDG_DATA_HOME": os.path.join(folder, "data"), "XDG_RUNTIME_DIR": folder}
        first = self._start(b"test-password\n")
        try:
            if keys is not None:
                self._store(keys)
        finally:
            self._stop(first)
        self.proc = self._start(None)

    def _start(self, password):
        proc = subprocess.Popen([require_command("gnome-keyring-daemon"), "--foreground", "--components=secrets"]
                                + (["--unlock"] if password else []),
                                env=self.env, stdin=subprocess.PIPE if password else subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if password:
            proc.stdin.write(password)
            proc.stdin.close()
        wait_until(lambda: self.bus.owned(SECRETS), 60, "the keyring daemon on the bus")
        return proc

    def _stop(self, proc):
        proc.terminate()
        proc.wait()
        wait_until(lambda: not self.bus.owned(SECRETS), 30, "the keyring daemon gone from the bus")

    def _call(self, conn, path, interface, method, args):
        return conn.call_sync(SECRETS, path, interface, method, args, None, Gio.DBusCallFlags.NONE, 30000,
                              None).unpack()

    def _store(self, text):
        """Stores the app's keys item in the unlocked login keyring, as the app stores it."""
        conn = self.bus.connect()
        try:
            service = "/org/freedesktop/secrets"
            _, session = self._call(conn, service, "org.freedesktop.Secret.Service", "OpenSession",
                                    GLib.Variant("(sv)", ("plain", GLib.Variant("s", ""))))
            [collection] = self._call(conn, service, "org.freedesktop.Secret.Service", "ReadAlias",
                                      GLib.Variant("(s)", ("default",)))
            properties = {
                "org.freedesktop.Secret.Item.Label": GLib.Variant("s", "TallyFox provider API keys"),
                "org.freedesktop.Secret.Item.Attributes": GLib.Variant(
                    "a{ss}", {"purpose": "provider-keys", "xdg:schema": KEYS_SCHEMA}),
            }
            self._call(conn, collection, "org.freedesktop.Secret.Collection", "CreateItem",
                       GLib.Variant("(a{sv}(oayays)b)", (properties, (session, b"", text.encode(), "text/plain"),
                                                         True)))
        finally:
            conn.close_sync(None)

    def alive(self):
        """Whether the daemon still runs and answers on the bus."""
        if self.proc.poll() is not None:
            return False
        conn = self.bus.connect()
        try:
            self._call(conn, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                       GLib.Variant("(s)", ("default",)))
            return self.proc.poll() is None
        except GLib.Error:
            return False
        finally:
            conn.close_sync(None)

    def how_it_ended(self):
        if self.proc.poll() is None:
            return "still running"
        err = self.proc.stderr.read().decode(errors="replace")[-2000:]
        how = f"signal {-self.proc.returncode}" if self.proc.returncode < 0 else f"exit {self.proc.returncode}"
        return f"ended by {how}: {err}"

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait()


class UnlockDialogAtQuit(AppTestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="tallyfox-keyring-prompt-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def unlock_dialogs(self):
        """The ids of the keyring's unlock dialogs on the screen."""
        return self.desktop.find_windows("--name", "^Unlock Login Keyring$")

    def test_quit_with_the_unlock_dialog_up_leaves_the_dialog_and_the_keyring_daemon_to_the_user(self):
        held = json.dumps({"clinepass": f"cp-SECRET-{os.getpid()}-held"}, separators=(",", ":"))
        cases = [
            ("a save", None),
            ("the start's own read of the keys", held),
        ]
        for name, keys in cases:
            with self.subTest(name):
                folder = tempfile.mkdtemp(dir=self.scratch)
                bus = PrompterBus(folder, self.desktop.display)
                self.addCleanup(bus.close)
                keyring = LockedLoginKeyring(bus, os.path.join(folder, "keyring"), keys)
                self.addCleanup(keyring.close)
                home = tempfile.mkdtemp(prefix="tallyfox-e2e-")
                self.addCleanup(shutil.rmtree, home, True)
                saved = f"zai-SECRET-{os.getpid()}-never-unlocked"
                app = self.start(home=home, endpoints=CLOSED_ENDPOINTS,
                                 extra_env={"DBUS_SESSION_BUS_ADDRESS": bus.address})
                try:
                    if keys is None:
                        app.driver.execute("window.__tallyfoxBridge.invoke('set_provider_key',"
                                           " {provider: 'zai', key: arguments[0]}).catch(() => {});", saved)
                    wait_until(self.unlock_dialogs, 60, "the keyring's unlock dialog on the screen",
                               state=keyring.how_it_ended)
                    asked = time.monotonic()
                    app.quit_without_answer()
                    self.assertEqual(app.wait_exit(timeout=60), 0)
                    took = time.monotonic() - asked
                finally:
                    app.close(remove_home=False)
                print(f"{name}: the app ended {took:.2f} s after the Quit, asked with the dialog up", file=sys.stderr)
                # The daemon runs on and answers, its dialog still the user's to answer.
                self.assertTrue(keyring.alive(), f"the keyring daemon after the Quit: {keyring.how_it_ended()}")
                self.assertTrue(self.unlock_dialogs(), "the unlock dialog after the Quit")
                # The exit did not wait on the dialog: it left the save to it rather than reach its bound.
                with open(os.path.join(home, ".local", "share", "tallyfox-menubar", "tallyfox.log")) as f:
                    log = f.read()
                self.assertNotIn("were cut", log)
                if keys is None:
                    self.assertIn("a key save waiting on the keyring's unlock dialog was left to it", log)
                # The user never unlocked: the key went nowhere.
                self.assertEqual(files_holding(home, saved), {}, "files under HOME holding the key")
                # The user answers the dialog after all (Cancel): it goes, and the daemon stays.
                for window in self.unlock_dialogs():
                    subprocess.run([require_command("xdotool"), "windowfocus", "--sync", window, "key", "Escape"],
                                   env=self.desktop.env(), capture_output=True, timeout=60)
                wait_until(lambda: not self.unlock_dialogs(), 60, "the dialog gone once the user cancels it")
                self.assertTrue(keyring.alive(), f"the keyring daemon once the dialog was cancelled: "
                                                 f"{keyring.how_it_ended()}")
                keyring.close()
                bus.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
