"""The real app, run by an ordinary user, over a keys file of theirs that another name also holds,
whatever its mode: hard-linked at 0400 into a dotfiles folder, or a link to a 0444 file there that a
backup name shares. A save without a keyring, and the move into a keyring once one answers, leave
no key under any name but the app's own (and none at all once the keyring has them), the other
name keeping its mode. A keys file the user cannot read even as its owner is listed as unread, not
as empty, and a save keeps the keys it holds. Keys left in root's readable file, which the app never
writes, are said: which file still holds them, in the reply and the log."""
import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import require_command, wait_until  # noqa: E402
from key_cuts import files_holding  # noqa: E402
from ordinary_user import NOBODY, app_env, as_nobody, give_to_nobody, make_home, quit_app, read, set_up_desk, start_app, stop  # noqa: E402,E501
from quit_cycles import _BARE_BUS  # noqa: E402

OLD = {"clinepass": "cp-SECRET-1", "zai": "zai-SECRET-2"}
NEW_ZAI = "zai-SECRET-3"
WRITTEN_OVER = "was written over to hold none under any of them"


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class KeysFileUnderOtherNames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("starting the app as another user needs root (CI runs the e2e tests as root)")
        set_up_desk(cls, "tallyfox-e2e-keys-file-")

    def users_folder(self):
        folder = tempfile.mkdtemp(dir=self.folder)
        os.chown(folder, NOBODY, NOBODY)
        return folder

    def bare_bus(self):
        """A session bus of the user's that starts no service: no keyring but one a case starts."""
        folder = tempfile.mkdtemp(dir=self.folder)
        os.chmod(folder, 0o755)
        config = os.path.join(folder, "bare-bus.conf")
        with open(config, "w") as f:
            f.write(_BARE_BUS)
        os.chmod(config, 0o644)
        bus = subprocess.Popen(as_nobody([require_command("dbus-daemon"), f"--config-file={config}", "--nofork",
                                          "--print-address=1"]),
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, cwd="/")
        self.addCleanup(stop, bus)
        address = bus.stdout.readline().strip()
        self.assertTrue(address, "the user's bus did not start")
        return address

    def start_keyring(self, address):
        """The user's gnome-keyring-daemon on the bus at `address`, its login keyring unlocked as a
        sign-in does."""
        folder = self.users_folder()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DBUS_SESSION_BUS_ADDRESS": address, "HOME": folder,
               "XDG_DATA_HOME": os.path.join(folder, "data"), "XDG_RUNTIME_DIR": folder}
        daemon = subprocess.Popen(as_nobody([require_command("gnome-keyring-daemon"), "--foreground",
                                             "--components=secrets", "--unlock"]),
                                  env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, cwd="/")
        self.addCleanup(stop, daemon)
        daemon.stdin.write(b"test-password\n")
        daemon.stdin.close()
        ask = as_nobody([require_command("dbus-send"), f"--bus={address}", "--print-reply",
                         "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                         "string:org.freedesktop.secrets"])
        wait_until(lambda: "boolean true" in subprocess.run(ask, capture_output=True, text=True, cwd="/").stdout,
                   60, "the keyring on the user's bus")

    def run_app(self, home, bus, calls):
        """Starts the app as the user on `bus`, makes each (command, args) call from its page, quits
        it; answers the replies as (ok, value)."""
        self.runs = getattr(self, "runs", 0) + 1
        exit_file = os.path.join(home, f"exit-code-{self.runs}")
        driver, ended = start_app(self, app_env(self, home, exit_file, DBUS_SESSION_BUS_ADDRESS=bus))
        replies = [tuple(driver.execute_async(
            "const [cmd, args, done] = arguments; window.__tallyfoxBridge.invoke(cmd, args)"
            ".then(v => done([true, v]), e => done([false, e]));", cmd, args, timeout=120)) for cmd, args in calls]
        self.assertEqual(quit_app(driver, exit_file, ended), "0", ended())
        return replies

    def dotfiles_home(self):
        """A fresh home with the app's keys folder and a dotfiles folder; answers the home, the keys
        file's name and the dotfiles folder."""
        home = make_home(self, "tallyfox-e2e-keys-file-")
        folder = os.path.join(home, ".local/share/tallyfox")
        dotfiles = os.path.join(home, "dotfiles")
        os.makedirs(folder, mode=0o700)
        os.makedirs(dotfiles, mode=0o755)
        return home, os.path.join(folder, "provider-keys.dat"), dotfiles

    def keys_home(self, symbolic, mode):
        """A home whose keys file holds OLD at `mode` under another name in its dotfiles folder: the
        keys file itself hard-linked there, or a link to a file there that a backup name shares.
        Answers the home, the file the app writes and the other name."""
        home, keys, dotfiles = self.dotfiles_home()
        written = os.path.join(dotfiles, "keys.json") if symbolic else keys
        other = os.path.join(dotfiles, "keys-backup.json" if symbolic else "tallyfox-keys.json")
        with open(written, "w") as f:
            json.dump(OLD, f)
        if symbolic:
            os.symlink(written, keys)
        os.link(written, other)
        give_to_nobody(home)
        os.chmod(written, mode)
        return home, written, other

    def test_no_other_name_of_the_keys_file_keeps_a_key_whatever_its_mode(self):
        rows = [("a 0400 keys file hard-linked into dotfiles", False, 0o400),
                ("a link to a 0444 file that a backup name shares", True, 0o444)]
        for name, symbolic, mode in rows:
            with self.subTest(f"{name}: a save without a keyring, then the keyring"):
                home, written, other = self.keys_home(symbolic, mode)
                log = os.path.join(home, ".local/share/tallyfox-menubar/tallyfox.log")
                bus = self.bare_bus()
                [saved] = self.run_app(home, bus, [("set_provider_key", {"provider": "zai", "key": NEW_ZAI})])
                self.assertEqual(saved, (True, ["clinepass", "zai"]), read(log)[-3000:])
                self.assertEqual(read(other), "{}")
                self.assertEqual(mode_of(other), mode)
                self.assertEqual(files_holding(home, "SECRET"), {written: 0o600})
                self.assertIn(f"the keys file was written anew, so the old copy of {written}, which has 1 other "
                              f"name(s), {WRITTEN_OVER}", read(log))

                self.start_keyring(bus)
                [listed] = self.run_app(home, bus, [("provider_key_providers", {})])
                self.assertEqual(listed, (True, ["clinepass", "zai"]), read(log)[-3000:])
                self.assertEqual(files_holding(home, "SECRET"), {})

            with self.subTest(f"{name}: the move into a keyring"):
                home, written, other = self.keys_home(symbolic, mode)
                log = os.path.join(home, ".local/share/tallyfox-menubar/tallyfox.log")
                bus = self.bare_bus()
                self.start_keyring(bus)
                [listed] = self.run_app(home, bus, [("provider_key_providers", {})])
                self.assertEqual(listed, (True, ["clinepass", "zai"]), read(log)[-3000:])
                self.assertEqual(read(other), "{}")
                self.assertEqual(mode_of(other), mode)
                self.assertEqual(files_holding(home, "SECRET"), {})
                self.assertIn(f"the keys went into the keyring, so {written}, which has 1 other name(s), {WRITTEN_OVER}",
                              read(log))

    def test_a_save_says_which_names_still_hold_keys_when_they_cannot_be_written_over(self):
        # Root's keys file (a `sudo` run left it), readable by the user, with a second name: the
        # user's save replaces it in their folder, but cannot write over root's file.
        home, written, other = self.keys_home(False, 0o644)
        os.chown(written, 0, 0)
        log = os.path.join(home, ".local/share/tallyfox-menubar/tallyfox.log")
        [saved] = self.run_app(home, self.bare_bus(), [("set_provider_key", {"provider": "zai", "key": NEW_ZAI})])
        left = (f"the old copy of {written}, which has 1 other name(s), could not be written over (Permission "
                "denied), so those names still hold the keys it held.")
        self.assertEqual(saved, (True, {"providers": ["clinepass", "zai"],
                                        "notice": f"The keys file was written anew, but {left}"}))
        self.assertIn(f"tallyfox: the keys file was written anew, but {left}", read(log))
        self.assertEqual(json.loads(read(other)), OLD)

    def test_keys_left_in_roots_readable_file_are_said(self):
        # A `sudo` run's keys file, root's and readable by all, that the user's provider-keys.dat
        # leads to: alone, with a backup name, or through a link of the user's own.
        rows = [("a link to it", "", ""), ("a link to it, which has a backup name", ".bak", ""),
                ("a chain of links to it", "", "tallyfox-keys")]
        for name, backup, via in rows:
            with self.subTest(name):
                home, keys, dotfiles = self.dotfiles_home()
                roots = os.path.join(dotfiles, "keys.json")
                with open(roots, "w") as f:
                    json.dump(OLD, f)
                if backup:
                    os.link(roots, roots + backup)
                if via:
                    os.symlink(roots, os.path.join(dotfiles, via))
                    os.symlink(os.path.join(dotfiles, via), keys)
                else:
                    os.symlink(roots, keys)
                give_to_nobody(home)
                os.lchown(roots, 0, 0)
                os.chmod(roots, 0o444)
                log = os.path.join(home, ".local/share/tallyfox-menubar/tallyfox.log")
                bus = self.bare_bus()

                # Without a keyring the save is refused, and says which file still holds the keys.
                [saved] = self.run_app(home, bus, [("set_provider_key", {"provider": "zai", "key": NEW_ZAI})])
                self.assertFalse(saved[0], saved)
                self.assertIn(f"{roots}, which it leads to, belongs to the user root and still holds the keys it "
                              "held", saved[1])
                self.assertIn(f"{roots}, which it leads to, belongs to the user root", read(log))

                # With one, the start moves the keys in: the file stays root's, keys and all, and the
                # reply the user sees and the log say so.
                self.start_keyring(bus)
                [listed] = self.run_app(home, bus, [("provider_key_providers", {})])
                others = " (and under its 1 other name(s))" if backup else ""
                said = (f"he keys went into the keyring, but {roots}, which {keys} led to, belongs to the user root, "
                        f"so it was not written over and still holds them{others}; the link was removed. Remove "
                        "that file, or ask its owner to.")
                self.assertEqual(listed, (True, {"providers": ["clinepass", "zai"], "notice": "T" + said}))
                self.assertIn("tallyfox: t" + said, read(log))
                self.assertFalse(os.path.lexists(keys))
                self.assertEqual(json.loads(read(roots)), OLD)

    def test_a_keys_file_its_owner_cannot_read_is_listed_unread_and_a_save_keeps_its_keys(self):
        home, written, _ = self.keys_home(False, 0o000)
        os.unlink(os.path.join(home, "dotfiles", "tallyfox-keys.json"))
        bus = self.bare_bus()
        listed, saved = self.run_app(home, bus, [("provider_key_providers", {}),
                                                 ("set_provider_key", {"provider": "zai", "key": NEW_ZAI})])
        ok, reply = listed
        self.assertTrue(ok, reply)
        self.assertEqual(reply, {"providers": [], "keysFileUnread": f"The keys file {written} could not be read "
                                 "(Permission denied), so the keys it may hold are not listed."})
        self.assertEqual(saved, (True, ["clinepass", "zai"]))
        with open(written) as f:
            self.assertEqual(json.load(f), {**OLD, "zai": NEW_ZAI})
        self.assertEqual(files_holding(home, "SECRET"), {written: 0o600})


if __name__ == "__main__":
    unittest.main()
