"""The real app started by an ordinary user whose stored documents root has kept to itself (what a
`sudo` run leaves behind): the start leaves every one byte for byte, and the install id it cannot
store is kept for the run and the skip logged."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from displays import own_display  # noqa: E402
from harness import app_binary, require_command, wait_until  # noqa: E402

NOBODY = 65534


def as_nobody(argv):
    """`argv` run as uid and gid 65534 with no other groups."""
    return [require_command("setpriv"), f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] + argv


class UnreadableDocumentsAtStart(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("starting the app as another user needs root (CI runs the e2e tests as root)")
        self.procs = []
        self.home = tempfile.mkdtemp(prefix="tallyfox-e2e-unreadable-")
        self.addCleanup(shutil.rmtree, self.home, True)
        os.chmod(self.home, 0o755)  # a home of nobody's, under root's temporary folder

    def tearDown(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()

    def spawn(self, argv, **kw):
        p = subprocess.Popen(argv, **kw)
        self.procs.append(p)
        return p

    def desktop(self):
        """A display and a session bus that the ordinary user may use."""
        r, w = os.pipe()
        self.spawn([require_command("Xvfb"), f":{own_display()}", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                    "-noreset", "-ac"], pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            display = ":" + f.readline().strip()
        bus = self.spawn(as_nobody([require_command("dbus-daemon"), "--session", "--nofork", "--print-address=1"]),
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, cwd="/")
        address = bus.stdout.readline().strip()
        self.assertTrue(address, "dbus-daemon did not start")
        return display, address

    def binary_for_nobody(self):
        """The test build, or a copy of it where the ordinary user cannot reach the build (a clone
        in a folder only root may enter, such as /root)."""
        binary = os.path.abspath(app_binary(testbed=True))
        if subprocess.run(as_nobody(["test", "-x", binary]), cwd="/").returncode == 0:
            return binary
        folder = tempfile.mkdtemp(prefix="tallyfox-e2e-binary-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.chmod(folder, 0o755)
        copy = os.path.join(folder, os.path.basename(binary))
        shutil.copy2(binary, copy)
        os.chmod(copy, 0o755)
        return copy

    def test_a_start_over_documents_it_cannot_read_leaves_each_as_it_was(self):
        config = os.path.join(self.home, ".config", "tallyfox")
        data = os.path.join(self.home, ".local", "share")
        documents = {
            os.path.join(config, "windows-settings.json"):
                json.dumps({"accent": "blue", "metric": "tokens", "telemetryInstallId": "stored-id"}).encode(),
            os.path.join(config, "windows-dock.json"): b'{"enabled":false,"scale":0.9}',
            os.path.join(config, "config.json"): b'{"cursorSync":false}',
            os.path.join(data, "tallyfox", "provider-keys.dat"): b'{"zai":"zai-key-1"}',
        }
        for path in documents:
            os.makedirs(os.path.dirname(path), exist_ok=True)
        runtime = os.path.join(self.home, "runtime")
        os.makedirs(runtime, mode=0o700)
        for folder, _, _ in os.walk(self.home):
            os.chown(folder, NOBODY, NOBODY)
        os.chmod(os.path.dirname(next(p for p in documents if p.endswith(".dat"))), 0o700)
        for path, content in documents.items():
            with open(path, "wb") as f:
                f.write(content)
            os.chmod(path, 0o600)  # root's, as a sudo run leaves it

        # The test build, its remote services on a closed local port: nothing leaves the machine.
        endpoints = os.path.join(self.home, "endpoints.json")
        with open(endpoints, "w") as f:
            json.dump({k: "https://127.0.0.1:9" for k in ("fx", "oauth", "releases", "feed", "telemetry")}, f)
        os.chown(endpoints, NOBODY, NOBODY)

        display, bus = self.desktop()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "DISPLAY": display,
               "DBUS_SESSION_BUS_ADDRESS": bus, "XDG_RUNTIME_DIR": runtime, "GDK_BACKEND": "x11",
               "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8", "TALLYFOX_TESTBED_ENDPOINTS": endpoints}
        stderr_path = os.path.join(self.home, "app-stderr.txt")
        with open(stderr_path, "wb") as stderr:
            app = self.spawn(as_nobody([self.binary_for_nobody()]), env=env, cwd=self.home,
                             stdout=subprocess.DEVNULL, stderr=stderr)
        log_path = os.path.join(data, "tallyfox-menubar", "tallyfox.log")

        def log():
            try:
                with open(log_path, errors="replace") as f:
                    return f.read()
            except OSError:
                return ""

        def app_state():
            with open(stderr_path, errors="replace") as f:
                return f"exit {app.poll()}; log: {log()!r}; stderr: {f.read()[-2000:]!r}"

        settings_file = next(iter(documents))

        def settings_bytes():
            with open(settings_file, "rb") as f:
                return f.read()

        def skipped():
            return next((l for l in log().splitlines() if "telemetry install id was kept for this run only" in l), None)

        # Either the skip is logged, or the start wrote over the file: both end the wait.
        wait_until(lambda: app.poll() is not None or skipped() or settings_bytes() != documents[settings_file],
                   timeout=120, what="the app to store the install id or log that it kept it for this run",
                   state=app_state)
        self.assertEqual(settings_bytes(), documents[settings_file], app_state())
        line = skipped()
        self.assertIsNotNone(line, app_state())
        self.assertIn(settings_file, line)
        self.assertIn("Permission denied", line)

        # The app keeps running over what it cannot read, and ends as asked.
        self.assertIsNone(app.poll(), app_state())
        app.send_signal(signal.SIGTERM)
        app.wait(60)
        for path, content in documents.items():
            with open(path, "rb") as f:
                self.assertEqual(f.read(), content, path)
            st = os.stat(path)
            self.assertEqual((st.st_uid, st.st_mode & 0o777), (0, 0o600), path)
            self.assertFalse(os.path.exists(path + ".damaged"), path)


if __name__ == "__main__":
    unittest.main()
