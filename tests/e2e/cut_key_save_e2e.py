"""A key save cut by SIGKILL between writing its temporary and renaming it (every fsync held, so the
kill comes while the temporary holds the keys): the next start leaves no file under HOME that holds
the key, but for the keys file itself at 0600. Both with the keys file where the app keeps it and
with it a link into a folder of dotfiles, where the temporary is written beside the link's target."""
import glob
import os
import shutil
import signal
import stat
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import AppTestCase, wait_until  # noqa: E402
from quit_cycles import BareBus, app_pid, slow_fsync_app  # noqa: E402

CLOSED = "https://127.0.0.1:9"
CLOSED_ENDPOINTS = {"fx": CLOSED, "oauth": CLOSED, "releases": CLOSED, "feed": CLOSED, "telemetry": CLOSED}
# Far longer than finding the temporary and killing the app takes, even on a busy machine; a kill
# that still came late finds the key in the keys file and fails the check after it.
HELD_FSYNC_US = 20_000_000
# Past the age at which the start takes a temporary for abandoned (a minute), as a start a while
# after the kill sees it.
LATER_S = 5 * 60


def files_holding(root, secret):
    """{path: mode} of every regular file under `root` whose bytes hold `secret`; links are not
    followed (what one leads to is met under its own name)."""
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            try:
                st = os.lstat(path)
                if not stat.S_ISREG(st.st_mode):
                    continue
                with open(path, "rb") as f:
                    if secret.encode() in f.read():
                        found[path] = stat.S_IMODE(st.st_mode)
            except OSError:
                pass
    return found


class CutKeySave(AppTestCase):
    def test_the_next_start_leaves_the_key_in_no_file_but_the_private_keys_file(self):
        scratch = tempfile.mkdtemp(prefix="tallyfox-cut-key-")
        self.addCleanup(shutil.rmtree, scratch, True)
        bus = BareBus(scratch)  # no Secret Service: the keys go to the file
        self.addCleanup(bus.close)
        slow = slow_fsync_app(os.path.abspath(harness.app_binary(testbed=True)), scratch, delay_us=HELD_FSYNC_US)
        for linked in (False, True):
            with self.subTest(linked=linked):
                home = tempfile.mkdtemp(prefix="tallyfox-e2e-")
                self.addCleanup(shutil.rmtree, home, True)
                keys = os.path.join(home, ".local", "share", "tallyfox", "provider-keys.dat")
                if linked:
                    dotfiles = os.path.join(home, "dotfiles")
                    os.makedirs(dotfiles, mode=0o755)
                    target = os.path.join(dotfiles, "tallyfox-keys.json")
                    with open(target, "w") as f:
                        f.write("{}")
                    os.chmod(target, 0o644)
                    os.makedirs(os.path.dirname(keys), mode=0o700)
                    os.symlink(target, keys)
                key = f"zai-CUT-{os.getpid()}-{int(linked)}"
                env = {"DBUS_SESSION_BUS_ADDRESS": bus.address}

                app = self.start(home=home, endpoints=CLOSED_ENDPOINTS, extra_env={**env, "TALLYFOX_E2E_APP": slow})
                try:
                    app.driver.execute("window.__tallyfoxBridge.invoke('set_provider_key',"
                                       " {provider: 'zai', key: arguments[0]}).catch(() => {});", key)
                    held = wait_until(lambda: [p for p in files_holding(home, key) if p.endswith(".tmp")], 120,
                                      "the save's temporary holding the key",
                                      state=lambda: files_holding(home, key))
                    os.kill(app_pid(app), signal.SIGKILL)
                    app.wait_exit(timeout=60)
                finally:
                    app.close(remove_home=False)
                # The kill cut the save: the key is in its temporary, nowhere else.
                self.assertEqual(sorted(files_holding(home, key)), sorted(held))
                later = time.time() - LATER_S
                for path in held:
                    os.utime(path, (later, later))

                again = self.start(home=home, endpoints=CLOSED_ENDPOINTS, extra_env=env)
                try:
                    # The page shows once the start is past its sweep.
                    left = {p: oct(m) for p, m in files_holding(home, key).items()
                            if os.path.realpath(p) != os.path.realpath(keys) or m != 0o600}
                    self.assertEqual(left, {}, "files holding the key after the next start")
                    self.assertEqual(glob.glob(os.path.join(os.path.dirname(keys), ".*.tmp")), [])
                finally:
                    again.close(remove_home=False)


if __name__ == "__main__":
    unittest.main(verbosity=2)
