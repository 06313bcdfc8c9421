"""The real app started over a damaged windows-settings.json (a hand edit cut short): the start
leaves it byte for byte and keeps the install id for the run; the user's first change keeps the
damaged bytes beside it, under a name the reply gives, with every preference they held."""
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import AppTestCase, wait_until  # noqa: E402


def sample_binary():
    return os.path.abspath(os.path.join(os.environ.get("TALLYFOX_BUILD_DIR", "build"), "tools", "tallyfox-sample",
                                        "tallyfox-sample"))


class DamagedSettingsAtStart(AppTestCase):
    def test_a_start_leaves_a_damaged_settings_file_for_the_users_change(self):
        home = tempfile.mkdtemp(prefix="tallyfox-e2e-damaged-")
        self.addCleanup(shutil.rmtree, home, True)
        settings = os.path.join(home, ".config", "tallyfox", "windows-settings.json")
        os.makedirs(os.path.dirname(settings))
        damaged = b'{\n  "accent": "ember",\n  "menubarPeriod": "week",\n  "metric": "tokens",\n' \
                  b'  "telemetryInstallId": "stored-id",\n  "theme": "light"\n'  # cut before its last brace
        with open(settings, "wb") as f:
            f.write(damaged)
        log_path = os.path.join(home, ".local", "share", "tallyfox-menubar", "tallyfox.log")

        def log():
            try:
                with open(log_path, errors="replace") as f:
                    return f.read()
            except OSError:
                return ""

        def on_disk():
            with open(settings, "rb") as f:
                return f.read()

        # Remote services on a closed local port: nothing leaves the machine.
        app = self.start(home=home, extra_env={"TALLYFOX_BIN": sample_binary()},
                         endpoints={k: "https://127.0.0.1:9" for k in ("fx", "oauth", "releases", "feed", "telemetry")})
        self.addCleanup(app.close)

        # Either the start logs that it kept the id for the run, or it wrote over the file.
        skipped = "the telemetry install id was kept for this run only and not stored: " + settings + " is damaged"
        wait_until(lambda: skipped in log() or on_disk() != damaged, 120,
                   "the start to log the install id kept for this run",
                   state=lambda: f"file: {on_disk()!r}; log: {log()!r}")
        self.assertEqual(on_disk(), damaged, log())
        self.assertFalse(os.path.exists(settings + ".damaged"))

        # The user's first change, from the page: it goes ahead and its reply says where the bytes went.
        ok, reply = app.invoke("settings_patch", {"patch": {"theme": "dark"}})
        self.assertTrue(ok, reply)
        self.assertIn("kept as " + settings + ".damaged ", reply.get("notice", ""), reply)
        with open(settings + ".damaged", "rb") as f:
            self.assertEqual(f.read(), damaged)
        self.assertEqual(json.loads(on_disk()), {"theme": "dark"})


if __name__ == "__main__":
    unittest.main()
