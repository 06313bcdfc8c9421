"""What the tests of a cut key save share: a save of a provider key cut by SIGKILL between writing
its temporary and renaming it (every fsync held, so the kill comes while the temporary holds the
key), a home whose keys file may be a link into a folder of dotfiles, and a keyring daemon to
start on the test's own bus; and a bus that lists a keyring it starts slowly or never."""
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import AppTestCase, require_command, wait_until  # noqa: E402
from quit_cycles import BareBus, app_pid, slow_fsync_app  # noqa: E402

CLOSED = "https://127.0.0.1:9"
CLOSED_ENDPOINTS = {"fx": CLOSED, "oauth": CLOSED, "releases": CLOSED, "feed": CLOSED, "telemetry": CLOSED}
# Far longer than finding the temporary and killing the app takes, even on a busy machine; a kill
# that still came late finds the key in the keys file and fails the check after it.
HELD_FSYNC_US = 20_000_000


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


class Keyring:
    """A gnome-keyring-daemon on `bus`, keeping its files in `folder`, its "login" keyring
    unlocked (made, the first time) with a password, as a sign-in does."""

    NAME = "org.freedesktop.secrets"

    def __init__(self, bus, folder):
        os.makedirs(folder, exist_ok=True)
        self.bus = bus
        env = {**os.environ, "DBUS_SESSION_BUS_ADDRESS": bus.address, "HOME": folder,
               "XDG_DATA_HOME": os.path.join(folder, "data"), "XDG_RUNTIME_DIR": folder}
        self.proc = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock"],
                                     env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.proc.stdin.write(b"test-password\n")
        self.proc.stdin.close()
        wait_until(self.owned, 60, "the keyring daemon on the bus")

    def owned(self):
        out = subprocess.run([require_command("dbus-send"), f"--bus={self.bus.address}", "--print-reply",
                              "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                              "org.freedesktop.DBus.NameHasOwner", f"string:{self.NAME}"],
                             capture_output=True, text=True, timeout=30).stdout
        return "boolean true" in out

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        wait_until(lambda: not self.owned(), 30, "the keyring daemon gone from the bus")


SECRETS = "org.freedesktop.secrets"

# A session bus that starts the services its folder lists, and lets a test hear every call.
SERVICE_BUS = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><servicedir>{services}</servicedir>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
"""

class ListingBus:
    """A session bus whose service folder lists a Secret Service; each start of its program notes
    its pid. The program never takes the name, unless `then` gives the shell line it runs instead
    (its stdout goes to `calls`)."""

    def __init__(self, folder, then="exec sleep 600"):
        services = os.path.join(folder, "services")
        os.makedirs(services)
        self.starts = os.path.join(folder, "keyring-starts")
        self.calls = os.path.join(folder, "keyring-calls")
        program = os.path.join(folder, "listed-keyring")
        with open(program, "w") as f:
            f.write(f"#!/bin/sh\necho $$ >> '{self.starts}'\nexec >> '{self.calls}'\n{then}\n")
        os.chmod(program, 0o755)
        with open(os.path.join(services, f"{SECRETS}.service"), "w") as f:
            f.write(f"[D-BUS Service]\nName={SECRETS}\nExec={program}\n")
        config = os.path.join(folder, "listing-bus.conf")
        with open(config, "w") as f:
            f.write(SERVICE_BUS.format(services=services))
        self.proc = subprocess.Popen(["dbus-daemon", f"--config-file={config}", "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")

    def end_starts(self):
        """Ends what the bus started of the listed program."""
        try:
            with open(self.starts) as f:
                pids = [int(line) for line in f if line.strip()]
        except OSError:
            pids = []
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def close(self):
        self.end_starts()
        self.proc.terminate()
        self.proc.wait()

    def keyring_calls(self):
        try:
            with open(self.calls) as f:
                return [line.strip() for line in f]
        except OSError:
            return []


class KeyCutCase(AppTestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="tallyfox-cut-key-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.bus = BareBus(self.scratch)  # no Secret Service unless a test starts one on it
        self.addCleanup(self.bus.close)
        self.env = {"DBUS_SESSION_BUS_ADDRESS": self.bus.address}

    def make_home(self, linked):
        """A home, and its keys file's path there: with `linked`, a link to a 0644 file holding no
        key in a folder of dotfiles."""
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
        return home, keys

    def cut_save(self, home, key):
        """Saves `key` for zai and kills the app while the save's temporary holds it; answers the
        temporaries (the key is in them and nowhere else)."""
        slow = slow_fsync_app(os.path.abspath(harness.app_binary(testbed=True)), self.scratch, delay_us=HELD_FSYNC_US)
        app = self.start(home=home, endpoints=CLOSED_ENDPOINTS, extra_env={**self.env, "TALLYFOX_E2E_APP": slow})
        try:
            app.driver.execute("window.__tallyfoxBridge.invoke('set_provider_key',"
                               " {provider: 'zai', key: arguments[0]}).catch(() => {});", key)
            held = wait_until(lambda: [p for p in files_holding(home, key) if p.endswith(".tmp")], 120,
                              "the save's temporary holding the key", state=lambda: files_holding(home, key))
            os.kill(app_pid(app), signal.SIGKILL)
            app.wait_exit(timeout=60)
        finally:
            app.close(remove_home=False)
        self.assertEqual(sorted(files_holding(home, key)), sorted(held))
        return held
