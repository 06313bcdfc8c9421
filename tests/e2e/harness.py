"""What an end-to-end test needs around the real app: a display, a private session bus, a home."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from webdriver import Driver, WebDriverError

HERE = os.path.dirname(os.path.abspath(__file__))


def app_binary():
    return os.environ.get("TALLYFOX_APP", os.path.join(os.environ.get("TALLYFOX_BUILD_DIR", "build"),
                                                       "tallyfox-menubar"))


class Desktop:
    """Xvfb on a free display (unless one is given) plus a private session bus."""

    def __init__(self):
        self.procs = []
        self.display = os.environ.get("TALLYFOX_E2E_DISPLAY")
        if not self.display:
            r, w = os.pipe()
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                                    pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(w)
            with os.fdopen(r) as f:
                self.display = ":" + f.readline().strip()
            self.procs.append(xvfb)
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.bus_address = bus.stdout.readline().strip()
        self.procs.append(bus)

    def close(self):
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()


class AppUnderTest:
    """The real app started by WebKitWebDriver through a wrapper that records its exit code."""

    def __init__(self, desktop, home=None, extra_env=None):
        self.own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="tallyfox-e2e-")
        self.exit_file = os.path.join(self.home, "exit-code")
        if os.path.exists(self.exit_file):
            os.remove(self.exit_file)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "WAYLAND"))}
        env.update({
            "HOME": self.home,
            "DISPLAY": desktop.display,
            "DBUS_SESSION_BUS_ADDRESS": desktop.bus_address,
            "TALLYFOX_AUTOMATION": "1",
            "TALLYFOX_E2E_APP": os.path.abspath(app_binary()),
            "TALLYFOX_E2E_EXIT_FILE": self.exit_file,
            "XDG_RUNTIME_DIR": self._runtime_dir(),
        })
        env.update(extra_env or {})
        self.started = time.monotonic()
        self.driver = Driver(os.path.join(HERE, "run_app.sh"), env)

    def _runtime_dir(self):
        d = os.path.join(self.home, "runtime")
        os.makedirs(d, mode=0o700, exist_ok=True)
        return d

    def invoke(self, cmd, args=None):
        """Calls a command through the page's bridge; returns (ok, value)."""
        return tuple(self.driver.execute_async(
            "const [cmd, args, done] = arguments;"
            "window.__tallyfoxBridge.invoke(cmd, args).then(v => done([true, v]), e => done([false, e]));",
            cmd, args or {}))

    def open_settings_window(self, timeout=20):
        """Asks the popover's page to open the settings window; answers its WebDriver handle once
        its view is up, leaving the driver switched to it."""
        before = set(self.driver.handles())
        ok, value = self.invoke("open_settings_window", {"section": None})
        if not ok:
            raise AssertionError(f"open_settings_window failed: {value}")
        deadline = time.time() + timeout
        while time.time() < deadline:
            new = [h for h in self.driver.handles() if h not in before]
            if new:
                self.driver.switch(new[0])
                self.driver.wait_for("return window.__tallyfoxBridge && window.__tallyfoxBridge.label === 'settings'"
                                     " && !!document.querySelector('[data-view]')")
                return new[0]
            time.sleep(0.05)
        raise TimeoutError("the settings window did not open")

    def quit_without_answer(self):
        try:
            self.driver.execute("window.__tallyfoxBridge.invoke('quit_app').catch(() => {})")
        except WebDriverError:
            pass  # the app may be gone before the driver hears back

    def wait_exit(self, timeout=20):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if os.path.exists(self.exit_file):
                with open(self.exit_file) as f:
                    text = f.read().strip()
                if text:
                    return int(text)
            time.sleep(0.05)
        raise TimeoutError("the app did not exit")

    def close(self, remove_home=None):
        self.driver.quit()
        if remove_home if remove_home is not None else self.own_home:
            shutil.rmtree(self.home, ignore_errors=True)


ARTIFACTS = os.environ.get("TALLYFOX_ARTIFACTS", os.path.join(tempfile.gettempdir(), "tallyfox-artifacts"))


class AppTestCase(unittest.TestCase):
    """One private desktop per test class; each test starts its own app and waits for its view."""

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop()
        os.makedirs(ARTIFACTS, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()

    def start(self, home=None):
        app = AppUnderTest(self.desktop, home=home)
        app.driver.wait_for("return !!document.querySelector('[data-view]')")
        return app
