"""A key save cut as in cut_key_save_e2e, then a start within the minute, while the temporary is
still too young to be taken for abandoned: when that start finds a keyring that takes the keys and
the link into the dotfiles folder goes, no temporary stays beside the link's target; and a
temporary the start spared goes while the app runs, or with it when it is quit sooner."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from key_cuts import CLOSED_ENDPOINTS, KeyCutCase, Keyring, files_holding  # noqa: E402
from harness import wait_until  # noqa: E402

# How long after the cut the quick restart comes, and by when (from that start) the temporary it
# spared must be gone: a minute after it was last written, with room for a busy machine.
SOON_S = 10
SPARED_GONE_S = 75


class CutKeySaveThenSoon(KeyCutCase):
    def test_keys_taken_into_the_keyring_leave_no_temporary_beside_the_link_target(self):
        # Cut in a session without a keyring, so the keys go through the link; then, within the
        # minute, a start that finds a keyring, which takes the keys, and the link goes. The app is
        # quit before the minute is up: no later start looks beside the old target again.
        home, keys = self.make_home(linked=True)
        key = f"zai-CUT-{os.getpid()}-keyring"
        held = self.cut_save(home, key)
        target = os.path.realpath(keys)
        self.assertEqual([os.path.dirname(p) for p in held], [os.path.dirname(target)])
        keyring = Keyring(self.bus, os.path.join(self.scratch, "keyring"))
        self.addCleanup(keyring.close)

        again = self.start(home=home, endpoints=CLOSED_ENDPOINTS, extra_env=self.env)
        try:
            # What the settings page asks first; the cut key was never saved.
            self.assertEqual(again.invoke("provider_key_providers"), (True, []))
            self.assertFalse(os.path.lexists(keys), "the link after the keys went into the keyring")
        finally:
            again.close(remove_home=False)
        self.assertEqual(files_holding(home, key), {}, "files under HOME holding the key")

    def test_a_temporary_spared_at_a_quick_start_goes_while_the_app_runs(self):
        home, keys = self.make_home(linked=False)
        key = f"zai-CUT-{os.getpid()}-soon"
        held = self.cut_save(home, key)
        soon = time.time() - SOON_S
        for path in held:
            os.utime(path, (soon, soon))

        started = time.monotonic()
        again = self.start(home=home, endpoints=CLOSED_ENDPOINTS, extra_env=self.env)
        try:
            wait_until(lambda: not files_holding(home, key), max(1, SPARED_GONE_S - (time.monotonic() - started)),
                       "the spared temporary to go while the app runs", state=lambda: files_holding(home, key))
            self.assertIsNone(again.ended(), "the app ended meanwhile")
        finally:
            again.close(remove_home=False)

    def test_a_temporary_spared_at_a_quick_start_goes_when_that_run_is_quit(self):
        # The run that spared it is quit well inside the minute: the next start is not there to take
        # it, so the quit must. The keys file is a link, so the temporary is beside its target in the
        # dotfiles folder, where no start looks once the link is gone.
        home, keys = self.make_home(linked=True)
        key = f"zai-CUT-{os.getpid()}-quit"
        held = self.cut_save(home, key)
        now = time.time()
        for path in held:
            os.utime(path, (now, now))

        again = self.start(home=home, endpoints=CLOSED_ENDPOINTS, extra_env=self.env)
        try:
            self.assertEqual(again.invoke("provider_key_providers"), (True, []))
            self.assertEqual(sorted(files_holding(home, key)), sorted(held), "spared by the start")
            again.quit_without_answer()
            self.assertEqual(again.wait_exit(timeout=60), 0)
        finally:
            again.close(remove_home=False)
        self.assertEqual(files_holding(home, key), {}, "files under HOME holding the key after the quit")


if __name__ == "__main__":
    unittest.main(verbosity=2)
