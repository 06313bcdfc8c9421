"""The real app run as an ordinary user (uid 65534) from a root test run: its own display and
session bus, the files it needs where that user can reach them, and its start through
WebKitWebDriver, which fails at once when the app ends before its page shows."""
import json
import os
import shutil
import signal
import subprocess
import tempfile

from displays import own_display
from harness import BUILD_DIR, HERE, app_binary, app_ended, processes_with_env, require_command, wait_until
from webdriver import Driver, WebDriverError

NOBODY = 65534
CLOSED = "https://127.0.0.1:9"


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


def end_processes(mark):
    """Whatever a failed case leaves running goes with it."""
    for pid in processes_with_env(mark):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def set_up_desk(cls, prefix):
    """Gives the test class `files` (the test build, the stand-in tool and the wrapper that records
    how the app ended, in a folder the user can reach: the build may sit where only root may
    enter), `folder` (that folder, 0755), and the user's own `display` and session `bus`."""
    cls.folder = tempfile.mkdtemp(prefix=prefix)
    cls.addClassCleanup(shutil.rmtree, cls.folder, True)
    os.chmod(cls.folder, 0o755)
    cls.files = {}
    for name, source in (("app", app_binary(testbed=True)), ("run", os.path.join(HERE, "run_app.sh")),
                         ("tool", os.path.join(BUILD_DIR, "tools", "tallyfox-sample", "tallyfox-sample"))):
        cls.files[name] = os.path.join(cls.folder, os.path.basename(source))
        shutil.copy2(source, cls.files[name])
        os.chmod(cls.files[name], 0o755)
    r, w = os.pipe()
    xvfb = subprocess.Popen([require_command("Xvfb"), f":{own_display()}", "-displayfd", str(w), "-screen", "0", "1280x800x24",
                             "-nolisten", "tcp", "-noreset", "-ac"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    cls.addClassCleanup(stop, xvfb)
    os.close(w)
    with os.fdopen(r) as f:
        cls.display = ":" + f.readline().strip()
    bus = subprocess.Popen(as_nobody([require_command("dbus-daemon"), "--session", "--nofork", "--print-address=1"]),
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, cwd="/")
    cls.addClassCleanup(stop, bus)
    cls.bus = bus.stdout.readline().strip()
    if cls.display == ":" or not cls.bus:
        raise AssertionError("Xvfb or dbus-daemon did not start")


def make_home(case, prefix):
    """A home of the user's (0755) with its own `.config`, `.local/share` and runtime folder (0700)
    and every remote origin closed; removed after the case."""
    home = tempfile.mkdtemp(prefix=prefix)
    case.addCleanup(shutil.rmtree, home, True)
    os.chmod(home, 0o755)
    for sub in (".config", ".local/share", "runtime"):
        os.makedirs(os.path.join(home, sub), mode=0o700)
    with open(os.path.join(home, "endpoints.json"), "w") as f:
        json.dump({k: CLOSED for k in ("fx", "oauth", "releases", "feed", "telemetry")}, f)
    give_to_nobody(home)
    return home


def give_to_nobody(root):
    for path, _, names in os.walk(root):
        for p in [path] + [os.path.join(path, n) for n in names]:
            os.chown(p, NOBODY, NOBODY)


def app_env(cls, home, exit_file, **extra):
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "DISPLAY": cls.display,
           "DBUS_SESSION_BUS_ADDRESS": cls.bus, "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
           "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8", "TALLYFOX_AUTOMATION": "1",
           "TALLYFOX_TESTBED_ENDPOINTS": os.path.join(home, "endpoints.json"),
           "TALLYFOX_E2E_APP": cls.files["app"], "TALLYFOX_E2E_EXIT_FILE": exit_file,
           "TALLYFOX_BIN": cls.files["tool"]}
    env.update(extra)
    return env


def start_app(case, env):
    """The app started as the user through WebKitWebDriver, with `ended()` telling how it ended (or
    that it has not yet); whatever the case leaves running goes with it."""
    exit_file = env["TALLYFOX_E2E_EXIT_FILE"]

    def ended():
        return app_ended(exit_file) or f"exit not yet; stderr: {read(exit_file + '.log')[-3000:]!r}"

    case.addCleanup(end_processes, f"TALLYFOX_E2E_EXIT_FILE={exit_file}")
    try:
        # An app that ends before its page shows fails the case at once (AppEnded).
        driver = Driver(case.files["run"], env, launcher=as_nobody([]), ended=lambda: app_ended(exit_file))
    except (WebDriverError, TimeoutError) as e:
        raise AssertionError(f"the app did not start: {e}\n{ended()}") from None
    case.addCleanup(driver.quit)
    return driver, ended


def quit_app(driver, exit_file, ended):
    """Asks the app to quit from its page and waits for it to end; its exit status."""
    try:
        driver.execute("window.__tallyfoxBridge.invoke('quit_app').catch(() => {})")
    except WebDriverError:
        pass  # the app may be gone before the driver hears back
    wait_until(lambda: read(exit_file).strip(), 60, "the app to end", state=ended)
    return read(exit_file).strip()
