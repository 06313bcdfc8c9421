"""A key save cut by SIGKILL between writing its temporary and renaming it (every fsync held, so the
kill comes while the temporary holds the keys): the next start leaves no file under HOME that holds
the key, but for the keys file itself at 0600. Both with the keys file where the app keeps it and
with it a link into a folder of dotfiles, where the temporary is written beside the link's target."""
import glob
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from key_cuts import CLOSED_ENDPOINTS, KeyCutCase, files_holding  # noqa: E402

# Past the age at which the start takes a temporary for abandoned (a minute), as a start a while
# after the kill sees it.
LATER_S = 5 * 60


class CutKeySave(KeyCutCase):
    def test_the_next_start_leaves_the_key_in_no_file_but_the_private_keys_file(self):
        for linked in (False, True):
            with self.subTest(linked=linked):
                home, keys = self.make_home(linked)
                key = f"zai-CUT-{os.getpid()}-{int(linked)}"
                held = self.cut_save(home, key)
                later = time.time() - LATER_S
                for path in held:
                    os.utime(path, (later, later))

                again = self.start(home=home, endpoints=CLOSED_ENDPOINTS, extra_env=self.env)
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
