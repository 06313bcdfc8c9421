"""The real app started by an ordinary user over one of its folders that root has kept to itself
(what one `sudo` run leaves behind): it shows its page, answers with the tool's data, lives on
and ends as asked, and says which folder it could not use and why."""
import json
import os
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import wait_until  # noqa: E402
from ordinary_user import app_env, give_to_nobody, make_home, quit_app, read, set_up_desk, start_app  # noqa: E402
from webdriver import WebDriverError  # noqa: E402

FIXED_DAY = "2030-03-15"
USAGE_QUERY = {"period": "today", "provider": "all", "days": [], "scope": "local", "claudeConfigSource": None,
               "includeOptimize": False}

# Each folder root keeps to itself (mode 0700), relative to the home; the command that makes the
# app use it; where the app can still say so (its log, or stderr when the log is in that folder).
CASES = [
    ("web data", ".local/share/tallyfox-menubar/webview", ("platform_info", {}), "log"),
    ("log, status file and caches", ".local/share/tallyfox-menubar", ("set_tray_tooltip", {"text": "TallyFox"}),
     "stderr"),
    ("all local data", ".local/share", ("set_provider_key", {"provider": "zai", "key": "zai-key-1"}), "stderr"),
    ("keys", ".local/share/tallyfox", ("set_provider_key", {"provider": "zai", "key": "zai-key-1"}), "log"),
    ("configuration", ".config/tallyfox", ("settings_patch", {"patch": {"accent": "blue"}}), "log"),
]


class UnusableFoldersAtStart(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("starting the app as another user needs root (CI runs the e2e tests as root)")
        # One display and one session bus of the ordinary user's for every case.
        set_up_desk(cls, "tallyfox-e2e-binary-")
        # What the tool answers today, from its own output.
        out = subprocess.run([cls.files["tool"], "status", "--format", "menubar-json", "--provider", "all",
                              "--scope", "local", "--period", "today"],
                             env=dict(os.environ, TALLYFOX_SAMPLE_TODAY=FIXED_DAY), capture_output=True, text=True,
                             timeout=60, check=True)
        cls.cost = json.loads(out.stdout)["current"]["cost"]

    def home_with(self, folder):
        """A home of the ordinary user's where root made `folder` and kept it to itself."""
        home = make_home(self, "tallyfox-e2e-folders-")
        unusable = os.path.join(home, folder)
        # Its parent is the user's, as the app would have made it.
        os.makedirs(os.path.dirname(unusable), mode=0o700, exist_ok=True)
        give_to_nobody(home)
        os.makedirs(unusable, exist_ok=True)
        os.chown(unusable, 0, 0)
        os.chmod(unusable, 0o700)
        return home, unusable

    def start(self, home):
        exit_file = os.path.join(home, "exit-code")
        driver, ended = start_app(self, app_env(self, home, exit_file, TALLYFOX_SAMPLE_TODAY=FIXED_DAY))
        return driver, exit_file, ended

    def test_the_app_runs_over_a_folder_root_kept_to_itself(self):
        for name, folder, (command, args), told_in in CASES:
            with self.subTest(folder=name):
                home, unusable = self.home_with(folder)
                driver, exit_file, ended = self.start(home)

                def invoke(cmd, cmd_args):
                    return tuple(driver.execute_async(
                        "const [cmd, args, done] = arguments; window.__tallyfoxBridge.invoke(cmd, args)"
                        ".then(v => done([true, v]), e => done([false, e]));", cmd, cmd_args, timeout=120))

                try:
                    driver.wait_for("return !!document.querySelector('[data-view]')", timeout=120)
                except (WebDriverError, TimeoutError) as e:
                    raise AssertionError(f"the page did not show: {e}\n{ended()}") from None
                ok, payload = invoke("fetch_payload", USAGE_QUERY)
                self.assertTrue(ok, f"fetch_payload: {payload}\n{ended()}")
                self.assertEqual(payload["current"]["cost"], self.cost)
                reply = invoke(command, args)

                log_file = os.path.join(home, ".local/share/tallyfox-menubar/tallyfox.log")
                told = {"log": lambda: read(log_file), "stderr": lambda: read(exit_file + ".log")}[told_in]

                def reason():
                    return [line for line in told().splitlines() if unusable in line and "Permission denied" in line]

                wait_until(reason, 60, f"the {told_in} to name {unusable} and why",
                           state=lambda: f"{told_in}: {told()[-3000:]!r}; reply to {command}: {str(reply)[:300]}; "
                                         f"{ended()}")
                self.assertFalse(read(exit_file), ended())
                # Ends as asked, not by an abort.
                self.assertEqual(quit_app(driver, exit_file, ended), "0", ended())
                self.assertNotIn("terminate called", read(exit_file + ".log"))
                # Its instance socket went with it: the next start is a first one.
                runtime = os.path.join(home, "runtime")
                sockets = [n for n in os.listdir(runtime) if stat.S_ISSOCK(os.lstat(os.path.join(runtime, n)).st_mode)]
                self.assertEqual(sockets, [])


if __name__ == "__main__":
    unittest.main()
