"""The real app started by an ordinary user over one of its folders that root has kept to itself
(what one `sudo` run leaves behind): it shows its page, answers with the tool's data, lives on
and ends as asked, and says which folder it could not use and why."""
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import BUILD_DIR, HERE, app_binary, app_ended, processes_with_env, require_command, wait_until  # noqa: E402,E501
from webdriver import Driver, WebDriverError  # noqa: E402

NOBODY = 65534
FIXED_DAY = "2030-03-15"
CLOSED = "https://127.0.0.1:9"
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


def as_nobody(argv):
    """`argv` run as uid and gid 65534 with no other groups."""
    return [require_command("setpriv"), f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] + argv


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def stop(proc):
    proc.terminate()
    try:
        proc.wait(30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class UnusableFoldersAtStart(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("starting the app as another user needs root (CI runs the e2e tests as root)")
        cls.files = cls.files_for_nobody()
        # One display and one session bus of the ordinary user's for every case.
        r, w = os.pipe()
        xvfb = subprocess.Popen([require_command("Xvfb"), "-displayfd", str(w), "-screen", "0", "1280x800x24",
                                 "-nolisten", "tcp", "-noreset", "-ac"],
                                pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.addClassCleanup(stop, xvfb)
        os.close(w)
        with os.fdopen(r) as f:
            cls.display = ":" + f.readline().strip()
        bus = subprocess.Popen(as_nobody([require_command("dbus-daemon"), "--session", "--nofork",
                                          "--print-address=1"]),
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, cwd="/")
        cls.addClassCleanup(stop, bus)
        cls.bus = bus.stdout.readline().strip()
        if cls.display == ":" or not cls.bus:
            raise AssertionError("Xvfb or dbus-daemon did not start")
        # What the tool answers today, from its own output.
        out = subprocess.run([cls.files["tool"], "status", "--format", "menubar-json", "--provider", "all",
                              "--scope", "local", "--period", "today"],
                             env=dict(os.environ, TALLYFOX_SAMPLE_TODAY=FIXED_DAY), capture_output=True, text=True,
                             timeout=60, check=True)
        cls.cost = json.loads(out.stdout)["current"]["cost"]

    @classmethod
    def files_for_nobody(cls):
        """The test build, the stand-in tool and the wrapper that records how the app ended, in a
        folder the ordinary user can reach (the build may sit where only root may enter)."""
        folder = tempfile.mkdtemp(prefix="tallyfox-e2e-binary-")
        cls.addClassCleanup(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        files = {}
        for name, source in (("app", app_binary(testbed=True)), ("run", os.path.join(HERE, "run_app.sh")),
                             ("tool", os.path.join(BUILD_DIR, "tools", "tallyfox-sample", "tallyfox-sample"))):
            files[name] = os.path.join(folder, os.path.basename(source))
            shutil.copy2(source, files[name])
            os.chmod(files[name], 0o755)
        return files

    def home_with(self, folder):
        """A home of the ordinary user's where root made `folder` and kept it to itself."""
        home = tempfile.mkdtemp(prefix="tallyfox-e2e-folders-")
        self.addCleanup(shutil.rmtree, home, True)
        os.chmod(home, 0o755)
        unusable = os.path.join(home, folder)
        for sub in (".config", ".local/share", "runtime", os.path.dirname(unusable)):
            os.makedirs(os.path.join(home, sub), mode=0o700, exist_ok=True)
        endpoints = os.path.join(home, "endpoints.json")
        with open(endpoints, "w") as f:
            json.dump({k: CLOSED for k in ("fx", "oauth", "releases", "feed", "telemetry")}, f)
        for path, _, names in os.walk(home):
            for p in [path] + [os.path.join(path, n) for n in names]:
                os.chown(p, NOBODY, NOBODY)
        os.makedirs(unusable, exist_ok=True)
        os.chown(unusable, 0, 0)
        os.chmod(unusable, 0o700)
        return home, unusable, endpoints

    def start(self, home, endpoints):
        exit_file = os.path.join(home, "exit-code")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "DISPLAY": self.display,
               "DBUS_SESSION_BUS_ADDRESS": self.bus, "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
               "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8", "TALLYFOX_AUTOMATION": "1",
               "TALLYFOX_TESTBED_ENDPOINTS": endpoints, "TALLYFOX_E2E_APP": self.files["app"],
               "TALLYFOX_E2E_EXIT_FILE": exit_file, "TALLYFOX_BIN": self.files["tool"],
               "TALLYFOX_SAMPLE_TODAY": FIXED_DAY}

        def ended():
            return app_ended(exit_file) or f"exit not yet; stderr: {read(exit_file + '.log')[-3000:]!r}"

        # Whatever a failed case leaves running goes with it.
        self.addCleanup(self.end_processes, f"TALLYFOX_E2E_EXIT_FILE={exit_file}")
        try:
            # An app that ends before its page shows fails the case at once (AppEnded).
            driver = Driver(self.files["run"], env, launcher=as_nobody([]), ended=lambda: app_ended(exit_file))
        except (WebDriverError, TimeoutError) as e:
            raise AssertionError(f"the app did not start: {e}\n{ended()}") from None
        self.addCleanup(driver.quit)
        return driver, exit_file, ended

    @staticmethod
    def end_processes(mark):
        for pid in processes_with_env(mark):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass

    def test_the_app_runs_over_a_folder_root_kept_to_itself(self):
        for name, folder, (command, args), told_in in CASES:
            with self.subTest(folder=name):
                home, unusable, endpoints = self.home_with(folder)
                driver, exit_file, ended = self.start(home, endpoints)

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
                try:
                    driver.execute("window.__tallyfoxBridge.invoke('quit_app').catch(() => {})")
                except WebDriverError:
                    pass  # the app may be gone before the driver hears back
                wait_until(lambda: read(exit_file).strip(), 60, "the app to end", state=ended)
                self.assertEqual(read(exit_file).strip(), "0", ended())
                self.assertNotIn("terminate called", read(exit_file + ".log"))
                # Its instance socket went with it: the next start is a first one.
                runtime = os.path.join(home, "runtime")
                sockets = [n for n in os.listdir(runtime) if stat.S_ISSOCK(os.lstat(os.path.join(runtime, n)).st_mode)]
                self.assertEqual(sockets, [])


if __name__ == "__main__":
    unittest.main()
