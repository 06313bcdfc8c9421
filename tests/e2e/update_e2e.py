"""The app's own update in the real app: a tarball install in a temporary folder, the releases list,
the signed feed and the package on a local HTTPS server, a key made here by minisign. The page
checks, downloads and installs; the app swaps its folder and becomes the new executable."""
import base64
import hashlib
import io
import json
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import AppTestCase, HttpsService, app_binary, processes_running, require_command, wait_until  # noqa: E402

RUNNING = "0.9.28"
OFFERED = "1.0.0"
RELEASES = "/repos/ravelinworks/tallyfox/releases"
FEED = "/linux-latest.json"
PACKAGE = f"TallyFox.Menubar_{OFFERED}_x86_64.tar.gz"
MARKER = ".tallyfox-tarball-install"
EXECUTABLE = "tallyfox-menubar-testbed"
INSTANCE_LOCK = "org.dunmarrow.tallyfox-menubar.lock"

# The new version: records that it started, in which process, whether it could take the
# single-instance lock (it can only if the old executable's hold did not survive the exec), and
# which of its descriptors still name the lock file.
STUB = """#!/usr/bin/python3
import fcntl, json, os, sys
lock = os.path.join(os.environ["XDG_RUNTIME_DIR"], %r)
held_over = []
for fd in os.listdir("/proc/self/fd"):
    try:
        if os.readlink("/proc/self/fd/" + fd) == lock:
            held_over.append(int(fd))
    except OSError:
        pass
fd = os.open(lock, os.O_RDWR | os.O_CREAT, 0o600)
try:
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    locked = True
except OSError:
    locked = False
record = {"pid": os.getpid(), "argv0": sys.argv[0], "locked": locked, "held_over": held_over}
path = os.environ["TALLYFOX_E2E_STUB_RECORD"]
with open(path + ".tmp", "w") as f:
    json.dump(record, f)
os.rename(path + ".tmp", path)
""" % INSTANCE_LOCK


def install_list(paths):
    """The marker's text: what the package installs, one relative path a line."""
    return "".join(p + "\n" for p in paths)


NEW_LIST = install_list([EXECUTABLE, "share/", "share/version.txt"]).encode()


def sample_binary():
    return os.path.abspath(os.path.join(os.environ.get("TALLYFOX_BUILD_DIR", "build"), "tools", "tallyfox-sample",
                                        "tallyfox-sample"))


def tarball(entries):
    """A gzip tarball of (name, bytes or None for a folder, mode)."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        for name, data, mode in entries:
            info = tarfile.TarInfo(name)
            info.mode = mode
            if data is None:
                info.type = tarfile.DIRTYPE
                tar.addfile(info)
            else:
                info.size = len(data)
                tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


class MinisignKey:
    """A key pair made now with an empty password; nothing secret is ever committed."""

    def __init__(self, folder):
        self.minisign = require_command("minisign")
        self.pub = os.path.join(folder, "key.pub")
        self.sec = os.path.join(folder, "key.sec")
        self.folder = folder
        subprocess.run([self.minisign, "-G", "-W", "-p", self.pub, "-s", self.sec], check=True,
                       capture_output=True)

    def config_value(self):
        with open(self.pub, "rb") as f:
            return base64.b64encode(f.read()).decode()

    def sign(self, data, trusted):
        """The feed's signature member: base64 of the .minisig file (prehashed)."""
        payload = os.path.join(self.folder, "payload")
        with open(payload, "wb") as f:
            f.write(data)
        subprocess.run([self.minisign, "-S", "-s", self.sec, "-t", trusted, "-m", payload, "-x", payload + ".minisig"],
                       check=True, capture_output=True)
        with open(payload + ".minisig", "rb") as f:
            return base64.b64encode(f.read()).decode()


def digest(data):
    return hashlib.sha256(data).hexdigest()


def snapshot(folder):
    """Every file below `folder` with the digest of its bytes, and every folder (a None), by relative name."""
    out = {}
    for base, dirs, files in os.walk(folder):
        for d in dirs:
            out[os.path.relpath(os.path.join(base, d), folder) + "/"] = None
        for name in files:
            with open(os.path.join(base, name), "rb") as f:
                out[os.path.relpath(os.path.join(base, name), folder)] = hashlib.sha256(f.read()).hexdigest()
    return out


class UpdateEndToEnd(AppTestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tallyfox-e2e-update-")
        self.addCleanup(shutil.rmtree, self.work, True)
        # The tarball install: the test build, the marker a release tarball ships, a file only the
        # old version has.
        self.install = os.path.join(self.work, "apps", "tallyfox")
        os.makedirs(self.install)
        shutil.copy2(app_binary(testbed=True), os.path.join(self.install, EXECUTABLE))
        with open(os.path.join(self.install, MARKER), "w") as f:
            f.write(install_list([EXECUTABLE, "old-only.txt"]))
        with open(os.path.join(self.install, "old-only.txt"), "w") as f:
            f.write("old")
        os.makedirs(os.path.join(self.work, "key"))
        self.key = MinisignKey(os.path.join(self.work, "key"))
        self.record = os.path.join(self.work, "stub-record.json")
        self.package = tarball([
            ("./", None, 0o755),
            (f"./{EXECUTABLE}", STUB.encode(), 0o755),
            (f"./{MARKER}", NEW_LIST, 0o644),
            ("./share/", None, 0o755),
            ("./share/version.txt", OFFERED.encode(), 0o644),
        ])
        self.signature = self.key.sign(self.package, f"timestamp:1 version:{OFFERED} file:{PACKAGE}")
        self.served_package = self.package
        self.service = HttpsService({
            RELEASES: lambda r: (200, json.dumps([{"tag_name": f"linux-v{OFFERED}",
                                                   "assets": [{"name": PACKAGE}, {"name": PACKAGE + ".sha256"}]}])),
            FEED: lambda r: (200, json.dumps({
                "version": OFFERED, "notes": "", "pub_date": "2026-12-01T00:00:00Z",
                "platforms": {"linux-x86_64": {"url": f"{self.service.url}/{PACKAGE}",
                                               "signature": self.signature}}})),
            "/" + PACKAGE: lambda r: (200, self.served_package),
        })
        self.addCleanup(self.service.close)

    def launch(self):
        app = self.start(
            endpoints={"releases": self.service.url, "feed": self.service.url + FEED,
                       "ca_file": self.service.ca_file, "updater_pubkey": self.key.config_value()},
            extra_env={"TALLYFOX_E2E_APP": os.path.join(self.install, EXECUTABLE),
                       "TALLYFOX_BIN": sample_binary(), "TALLYFOX_E2E_STUB_RECORD": self.record})
        self.addCleanup(app.close)
        return app

    def settings_file(self, app):
        path = os.path.join(app.home, ".config", "tallyfox", "windows-settings.json")
        try:
            with open(path) as f:
                return json.load(f)
        except FileNotFoundError:
            return {}

    def app_pid(self, app):
        """The app's process: the one whose executable is the installed one."""
        target = os.path.realpath(os.path.join(self.install, EXECUTABLE))

        def find():
            found = processes_running(app._processes(), target)
            return found[0] if found else None
        return wait_until(find, 30, "the app's process")

    def check(self, app):
        ok, status = app.invoke("check_updates", {"force": True})
        self.assertTrue(ok, status)
        return status

    def test_check_download_and_install_swap_the_folder_and_restart_into_it(self):
        app = self.launch()
        pid = self.app_pid(app)
        # The popover's own check at start: its badge offers the one-click update.
        app.driver.wait_for("const b = document.querySelector('.update-badge');"
                            "return b && b.getAttribute('aria-label') === 'Update Available';", timeout=60)
        status = self.check(app)
        self.assertEqual((status["installRoute"], status["updateAvailable"], status["latestVersion"],
                          status["readyToInstall"]), ("oneClick", True, OFFERED, False))
        self.assertEqual(app.invoke("download_update"), (True, None))
        self.assertTrue(self.check(app)["readyToInstall"])
        downloads = [p for _m, p, _h in self.service.requests if p == "/" + PACKAGE]
        self.assertEqual(len(downloads), 1)

        # The answer may never come: the process becomes the new version.
        app.driver.execute("window.__tallyfoxBridge.invoke('install_update').catch(() => {})")
        wait_until(lambda: os.path.exists(self.record), 60, "the new version's start")
        with open(self.record) as f:
            started = json.load(f)
        self.assertEqual(started["pid"], pid)  # the same process, now the new executable
        self.assertEqual(started["argv0"], os.path.join(self.install, EXECUTABLE))
        self.assertEqual(started["held_over"], [])
        self.assertTrue(started["locked"])
        self.assertEqual(app.wait_exit(30), 0)

        self.assertEqual(snapshot(self.install), {
            EXECUTABLE: digest(STUB.encode()), MARKER: digest(NEW_LIST), "share/": None,
            "share/version.txt": digest(OFFERED.encode())})
        self.assertEqual(os.listdir(os.path.dirname(self.install)), ["tallyfox"])  # no temporary left
        self.assertEqual(self.settings_file(app).get("pendingUpdate"), {"from": RUNNING, "to": OFFERED})

    def test_a_file_of_the_users_beside_the_app_stops_the_install(self):
        app = self.launch()
        pid = self.app_pid(app)
        self.assertEqual(self.check(app)["installRoute"], "oneClick")
        self.assertEqual(app.invoke("download_update"), (True, None))
        # Saved beside the app after the check found the folder to be the package's alone.
        with open(os.path.join(self.install, "thesis.odt"), "w") as f:
            f.write("three years of work")
        before = snapshot(self.install)
        self.assertEqual(app.invoke("install_update"),
                         (False, f"The update was not installed: {self.install} holds thesis.odt, "
                                 "which did not come with TallyFox."))
        self.assertEqual(snapshot(self.install), before)
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.install))), ["tallyfox"])
        self.assertNotIn("pendingUpdate", self.settings_file(app))
        self.assertFalse(os.path.exists(self.record))
        self.assertEqual(self.app_pid(app), pid)  # not restarted
        self.assertEqual(self.check(app)["installRoute"], "manual")

    def test_a_tampered_package_is_refused_and_nothing_changes(self):
        tampered = bytearray(self.package)
        tampered[len(tampered) // 2] ^= 1
        self.served_package = bytes(tampered)
        before = snapshot(self.install)
        app = self.launch()
        pid = self.app_pid(app)
        self.assertEqual(self.check(app)["installRoute"], "oneClick")
        self.assertEqual(app.invoke("download_update"),
                         (False, "The update's signature does not match its contents."))
        status = self.check(app)
        self.assertEqual((status["updateAvailable"], status["readyToInstall"]), (True, False))
        self.assertEqual(app.invoke("install_update"), (False, "No downloaded update to install."))
        self.assertEqual(snapshot(self.install), before)
        self.assertEqual(sorted(os.listdir(os.path.dirname(self.install))), ["tallyfox"])
        self.assertNotIn("pendingUpdate", self.settings_file(app))
        self.assertFalse(os.path.exists(self.record))
        self.assertEqual(self.app_pid(app), pid)  # still the old version, running


if __name__ == "__main__":
    unittest.main(verbosity=2)
