"""A test's app that ends before its page shows fails the test at once, with its exit status and
what it wrote to stderr, instead of waiting out WebDriver's limit for a start that is over; so
does one that ends while a test waits for its page. Nothing of a failed start stays behind."""
import os
import shutil
import signal
import stat
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import AppEnded, AppTestCase, app_binary, processes_with_env, wait_until  # noqa: E402

# Far above what any of these ends takes, far below WebDriver's own limit: a start that is not
# given up on when the app has ended fails by this limit instead.
START_LIMIT = 90

ABORTING_APP = """#!/bin/sh
echo "terminate called after throwing an instance of 'std::filesystem::filesystem_error'" >&2
echo "  what():  filesystem error: cannot create directories: Permission denied" >&2
kill -ABRT $$
"""


class StartFailures(AppTestCase):
    def aborting_app(self):
        folder = tempfile.mkdtemp(prefix="tallyfox-e2e-aborting-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "app")
        with open(path, "w") as f:
            f.write(ABORTING_APP)
        os.chmod(path, stat.S_IRWXU)
        return path

    def test_an_app_that_ends_before_its_page_fails_the_start_at_once_with_its_status_and_stderr(self):
        def refused_start(home):
            # The instance socket's path is longer than a socket address holds: the app refuses
            # to start, as it does whenever its single-instance lock cannot be used.
            deep = os.path.join(home, "runtime", "r" * 120)
            os.makedirs(deep, mode=0o700)
            return {"XDG_RUNTIME_DIR": deep}

        cases = [
            ("the app refusing its start", refused_start, "101", "instance socket path is too long"),
            ("an app that aborts", lambda home: {"TALLYFOX_E2E_APP": self.aborting_app()}, "134",
             "terminate called"),
            ("an app that is not there", lambda home: {"TALLYFOX_E2E_APP": os.path.join(home, "missing-app")},
             "127", "missing-app"),
        ]
        for name, env, status, said in cases:
            with self.subTest(name):
                home = tempfile.mkdtemp(prefix="tallyfox-e2e-start-")
                self.addCleanup(shutil.rmtree, home, True)
                with self.assertRaises(AppEnded) as failed:
                    self.start(home=home, testbed=True, extra_env=env(home), start_limit=START_LIMIT)
                message = str(failed.exception)
                self.assertIn(f"the app ended before its page showed: exit {status}; stderr: ", message)
                self.assertIn(said, message)
                # WebKitWebDriver and whatever the start ran are gone with it.
                mark = f"TALLYFOX_E2E_EXIT_FILE={os.path.join(home, 'exit-code')}"
                wait_until(lambda: not processes_with_env(mark), 30, "the failed start's processes gone",
                           state=lambda: processes_with_env(mark))

    def test_an_app_that_ends_while_a_test_waits_for_its_page_fails_the_wait_at_once(self):
        app = self.start()
        try:
            binary = os.path.realpath(app_binary())
            pid = next(p for p in app._processes() if os.path.realpath(f"/proc/{p}/exe") == binary)
            os.kill(pid, signal.SIGABRT)
            with self.assertRaises(AppEnded) as failed:
                app.driver.wait_for("return false", timeout=START_LIMIT)
            self.assertIn("the app ended while waiting for the page to answer true to: return false: exit 134; "
                          "stderr: ", str(failed.exception))
        finally:
            app.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
