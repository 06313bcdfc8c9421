"""What an end-to-end test needs around the real app: a display with what a desktop adds to it
(a window manager, a compositor, a tray), a private session bus, a home of its own, and local
stand-ins for the remote services (an HTTPS server with a certificate authority made here)."""
import atexit
import ctypes
import ctypes.util
import http.server
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from displays import own_display
from waits import thread_stacks, timed_out
from webdriver import START_LIMIT, AppEnded, Driver, WebDriverError

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.environ.get("TALLYFOX_BUILD_DIR", "build")
# The stand-in tray speaks D-Bus through GObject introspection, which the system Python has.
SYSTEM_PYTHON = "/usr/bin/python3"

# The test process itself never writes into the real home either.
_OWN_HOME = tempfile.mkdtemp(prefix="tallyfox-e2e-home-")
atexit.register(shutil.rmtree, _OWN_HOME, True)
# How each app ended and what it wrote to stderr, kept apart from its home (which a test may remove
# before a failure's evidence is written) for as long as the test process runs.
_RUNS = tempfile.mkdtemp(prefix="tallyfox-e2e-runs-")
atexit.register(shutil.rmtree, _RUNS, True)
for _name, _sub in (("HOME", ""), ("XDG_CONFIG_HOME", ".config"), ("XDG_DATA_HOME", ".local/share"),
                    ("XDG_CACHE_HOME", ".cache"), ("XDG_STATE_HOME", ".local/state")):
    os.environ[_name] = os.path.join(_OWN_HOME, _sub) if _sub else _OWN_HOME


def app_binary(testbed=False):
    """The shipped app, or the test build whose remote origins come from an endpoint file."""
    if not testbed and os.environ.get("TALLYFOX_APP"):
        return os.environ["TALLYFOX_APP"]
    return os.path.join(BUILD_DIR, "tallyfox-menubar-testbed" if testbed else "tallyfox-menubar")


def wait_until(condition, timeout=30, what=None, state=None):
    """Polls until `condition()` is true; generous, since the machine may be busy. A timeout names
    `what` (else where the condition is written), the limit, the time spent and the condition's
    last value, or what `state()` answers then when that says more (a condition that answers
    only None)."""
    started = time.monotonic()
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() - started > timeout:
            if state is not None:
                try:
                    value = state()
                except Exception as e:  # noqa: BLE001 - the timeout is the error to report
                    value = f"(not readable: {type(e).__name__}: {e})"
            raise timed_out(what or _where(condition), timeout, started, value)
        time.sleep(0.05)


def _where(condition):
    code = getattr(condition, "__code__", None)
    if code is None:
        return repr(condition)
    return f"the condition at {os.path.basename(code.co_filename)}:{code.co_firstlineno}"


def require_command(name):
    """A command the test needs; its absence fails the test instead of skipping it."""
    path = shutil.which(name)
    if not path:
        raise AssertionError(f"{name} is not installed (scripts/setup installs it)")
    return path


def _selection_owned(display, selection):
    """Whether an X selection (such as a compositor's _NET_WM_CM_S0) has an owner."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XGetSelectionOwner.restype = ctypes.c_ulong
    x11.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(display.encode())
    if not dpy:
        return False
    try:
        return x11.XGetSelectionOwner(dpy, x11.XInternAtom(dpy, selection.encode(), 0)) != 0
    finally:
        x11.XCloseDisplay(dpy)


# Window managers a desktop can run, with how each is started.
WINDOW_MANAGERS = {
    "openbox": ["openbox", "--sm-disable"],
    "mutter": ["mutter", "--x11", "--replace", "--sm-disable"],
    "kwin": ["kwin_x11", "--replace"],
}
COMPOSITORS = {
    "xcompmgr": ["xcompmgr", "-n"],
}


class TrayHost:
    """The stand-in panel tray (tray_host.py) on the desktop's bus: lists the registered items,
    reads their menus and clicks a menu item the way a panel does (dbusmenu Event "clicked")."""

    def __init__(self, env):
        self.proc = subprocess.Popen([SYSTEM_PYTHON, os.path.join(HERE, "tray_host.py")], env=env, text=True,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            raise RuntimeError(f"the stand-in tray did not start ({line!r})")
        self.lock = threading.Lock()

    def request(self, **req):
        with self.lock:
            self.proc.stdin.write(json.dumps(req) + "\n")
            self.proc.stdin.flush()
            reply = json.loads(self.proc.stdout.readline())
        if isinstance(reply, dict) and "error" in reply:
            raise AssertionError(reply["error"])
        return reply

    def items(self):
        return self.request(op="items")

    def wait_item(self, item_id, app=None, timeout=30):
        """The item with this Id, once registered; with `app`, the one of that app (other apps on
        the desktop may have an item of the same Id), and a failure at once when it has ended. Its
        "service" names it in the calls below."""
        def found():
            how = app.ended() if app is not None else None
            if how:
                raise AppEnded(f"the app ended before its tray item {item_id} showed: {how}")
            return next((i for i in self.items() if i["id"] == item_id and (app is None or app.owns(i["pid"]))),
                        None)
        return wait_until(found, timeout, f"tray item {item_id}",
                          state=lambda: [(i["id"], i["pid"]) for i in self.items()])

    # `item`: an Id, a bus name, or an item as wait_item answers it.
    @staticmethod
    def _name(item):
        return item["service"] if isinstance(item, dict) else item

    def menu(self, item):
        return self.request(op="menu", item=self._name(item))

    def labels(self, item):
        return ["-" if e["type"] == "separator" else e["label"] for e in self.menu(item)]

    def click(self, item, label=None, menu_id=None):
        """Clicks the menu item shown as `label` (or with dbusmenu id `menu_id`)."""
        req = {"op": "click", "item": self._name(item)}
        req.update({"menu_id": menu_id} if menu_id is not None else {"label": label})
        return self.request(**req)["id"]

    def tooltip(self, item):
        """The item's tooltip as {"title", "text"}."""
        return self.request(op="tooltip", item=self._name(item))

    def activate(self, item, x=0, y=0):
        self.request(op="activate", item=self._name(item), x=x, y=y)

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class Desktop:
    """Xvfb on a free display (unless one is given) plus a private session bus; on request a
    window manager (one of WINDOW_MANAGERS), a compositor and a stand-in tray."""

    def __init__(self, window_manager=None, compositor=None, tray=False):
        self.procs = []
        self.tray = None
        try:
            self._start(window_manager, compositor, tray)
        except BaseException:
            self.close()
            raise

    def _start(self, window_manager, compositor, tray):
        self.display = os.environ.get("TALLYFOX_E2E_DISPLAY")
        if not self.display:
            number = own_display()
            r, w = os.pipe()
            xvfb = subprocess.Popen([require_command("Xvfb"), f":{number}", "-displayfd", str(w), "-screen", "0",
                                     "1280x800x24", "-nolisten", "tcp",
                                     "-noreset"],  # no reset between one client and the next
                                    pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(w)
            self.procs.append(xvfb)
            with os.fdopen(r) as f:
                number = f.readline().strip()
            if not number:
                raise RuntimeError("Xvfb did not start")
            self.display = ":" + number
        bus = subprocess.Popen([require_command("dbus-daemon"), "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.procs.append(bus)
        self.bus_address = bus.stdout.readline().strip()
        if not self.bus_address:
            raise RuntimeError("dbus-daemon did not start")
        if window_manager:
            argv = WINDOW_MANAGERS[window_manager]
            self._spawn([require_command(argv[0])] + argv[1:])
            wait_until(lambda: "window id" in self._x(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]),
                       what=f"{window_manager} running")
        if compositor:
            argv = COMPOSITORS[compositor]
            self._spawn([require_command(argv[0])] + argv[1:])
            screen = "0"
            wait_until(lambda: _selection_owned(self.display, "_NET_WM_CM_S" + screen), what=f"{compositor} running")
        if tray:
            if not os.access(SYSTEM_PYTHON, os.X_OK):
                raise AssertionError(f"{SYSTEM_PYTHON} is needed for the stand-in tray")
            self.tray = TrayHost(self.env())

    def env(self):
        """The environment of a program on this desktop."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("WAYLAND")}
        env.update({"DISPLAY": self.display, "DBUS_SESSION_BUS_ADDRESS": self.bus_address, "GDK_BACKEND": "x11",
                    "NO_AT_BRIDGE": "1"})
        return env

    def clipboard_text(self, timeout=30):
        """What the desktop's clipboard holds now, read as another program would paste it."""
        script = ("import json, gi; gi.require_version('Gtk', '3.0'); gi.require_version('Gdk', '3.0'); "
                  "from gi.repository import Gdk, Gtk; "
                  "print(json.dumps(Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text()))")
        out = subprocess.run([SYSTEM_PYTHON, "-c", script], env=self.env(), capture_output=True, text=True,
                             timeout=timeout)
        if out.returncode != 0:
            raise AssertionError(f"the clipboard could not be read: {out.stderr.strip()}")
        return json.loads(out.stdout)

    def find_windows(self, *query, timeout=30):
        """The ids of the windows `xdotool search` finds for `query`. Its search ends at an X error
        when a window it walks past goes meanwhile (xdotool before 2021), having printed nothing:
        that is no answer, so it searches again. A busy desktop (menus, tooltips) makes it common."""
        started = time.monotonic()
        while True:
            out = subprocess.run([require_command("xdotool"), "search", *query], env=self.env(),
                                 capture_output=True, text=True, timeout=timeout)
            if "X Error" not in out.stderr:
                return out.stdout.split()
            if time.monotonic() - started > timeout:
                raise timed_out(f"xdotool search {' '.join(query)} without an X error", timeout, started,
                                out.stderr.strip())

    def _spawn(self, argv):
        self.procs.append(subprocess.Popen(argv, env=self.env(), stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL))

    def _x(self, argv):
        return subprocess.run(argv, env=self.env(), capture_output=True, text=True).stdout

    def close(self):
        if self.tray:
            self.tray.close()
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def _make_certificates(folder):
    """A certificate authority and a server certificate for 127.0.0.1 and localhost, by openssl."""
    openssl = require_command("openssl")
    ca_key, ca, key, csr, cert, ext = (os.path.join(folder, n) for n in
                                       ("ca-key.pem", "ca.pem", "key.pem", "server.csr", "server.pem", "ext.cnf"))
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run = lambda *args: subprocess.run([openssl, *args], check=True, capture_output=True)  # noqa: E731
    run("req", "-x509", *curve, "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=TallyFox E2E CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *curve, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
        "-extfile", ext)
    return ca, cert, key


class HttpsService:
    """A stand-in remote service on https://127.0.0.1:<port> with its own certificate authority.
    `routes` maps a path (without the query) to a function (request handler) -> (status, body);
    every request is kept in `requests` as (method, path with query, headers). A POST's body is
    the handler's `body` (bytes)."""

    def __init__(self, routes):
        self.folder = tempfile.mkdtemp(prefix="tallyfox-e2e-tls-")
        self.ca_file, cert, key = _make_certificates(self.folder)
        self.requests = []
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802
                self.answer("GET")

            def do_POST(self):  # noqa: N802
                self.body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                self.answer("POST")

            def answer(self, method):
                service.requests.append((method, self.path, dict(self.headers)))
                route = routes.get(self.path.split("?", 1)[0])
                status, body = route(self) if route else (404, "{}")
                data = body.encode() if isinstance(body, str) else body
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.url = f"https://127.0.0.1:{self.server.server_port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.folder, ignore_errors=True)


def processes_with_env(entry):
    """Pids of the live processes (this one aside) whose environment holds `entry` ("NAME=value")."""
    mark = entry.encode()
    pids = []
    for name in os.listdir("/proc"):
        if name.isdigit() and int(name) != os.getpid():
            try:
                with open(f"/proc/{name}/environ", "rb") as f:
                    if mark in f.read().split(b"\0"):
                        pids.append(int(name))
            except OSError:
                pass
    return pids


def exe_of(pid):
    """The real path of `pid`'s executable, or None once it has ended (a zombie's link cannot be read)."""
    try:
        return os.path.realpath(f"/proc/{pid}/exe")
    except OSError:
        return None


def proc_stat(pid):
    """The fields of /proc/<pid>/stat after the command name (the state first, then the parent and
    the process group), or None once `pid` has ended."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return fields if len(fields) > 2 else None


def parent_of(pid):
    """`pid`'s parent, or None once it has ended."""
    fields = proc_stat(pid)
    return int(fields[1]) if fields else None


def processes_running(pids, binary):
    """Of `pids`, those that run `binary` as their own program: not a child one of them is spawning,
    which runs the same executable until its exec (and, once the pids wrap, is listed first)."""
    def spawned(pid):
        parent = parent_of(pid)
        return parent is not None and exe_of(parent) == binary
    return [pid for pid in pids if exe_of(pid) == binary and not spawned(pid)]


def app_ended(exit_file):
    """How the app that run_app.sh started with this exit file ended: its exit status and the end
    of what it wrote to stderr; None while it runs."""
    try:
        with open(exit_file) as f:
            code = f.read().strip()
    except OSError:
        return None
    if not code:
        return None  # being written
    try:
        with open(exit_file + ".log", errors="replace") as f:
            log = f.read()[-3000:]
    except OSError:
        log = ""
    return f"exit {code}; stderr: {log!r}"


# How long the helpers of an app that has ended may take to end by themselves (they end within
# moments of it on an idle machine).
HELPERS_LIMIT = 30


# Every app this process started, in order, so that a failing test can show what its apps said.
STARTED_APPS = []


def screen_png(display):
    """The whole screen of `display` as PNG bytes, read from the X server; what stops that, said."""
    try:
        out = subprocess.run(["import", "-display", display, "-window", "root", "png:-"], capture_output=True,
                             timeout=120)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"the screen could not be read: {e}".encode()
    if out.returncode != 0 or not out.stdout:
        return f"the screen could not be read: {out.stderr.decode(errors='replace')}".encode()
    return out.stdout


class AppUnderTest:
    """The real app started by WebKitWebDriver through a wrapper that records its exit code."""

    def __init__(self, desktop, home=None, extra_env=None, testbed=False, endpoints=None, start_limit=START_LIMIT):
        """`testbed`: start the test build; `endpoints` (implies it): the members of its endpoint
        file, such as {"fx": service.url, "ca_file": service.ca_file}. An app that ends before
        its page shows fails the start at once (AppEnded) with its exit status and stderr; one
        that waits out its limit keeps every thread's stack of the app and of WebKitWebDriver."""
        testbed = testbed or endpoints is not None
        self.own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="tallyfox-e2e-")
        self.exit_file = os.path.join(tempfile.mkdtemp(dir=_RUNS), "exit-code")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "WAYLAND"))}
        env.update({
            "HOME": self.home,
            "DISPLAY": desktop.display,
            "DBUS_SESSION_BUS_ADDRESS": desktop.bus_address,
            "TALLYFOX_AUTOMATION": "1",
            "TALLYFOX_E2E_APP": os.path.abspath(app_binary(testbed)),
            "TALLYFOX_E2E_EXIT_FILE": self.exit_file,
            "XDG_RUNTIME_DIR": self._runtime_dir(),
        })
        if endpoints is not None:
            path = os.path.join(self.home, "endpoints.json")
            with open(path, "w") as f:
                json.dump(endpoints, f)
            env["TALLYFOX_TESTBED_ENDPOINTS"] = path
        env.update(extra_env or {})
        self.started = time.monotonic()
        self.display = desktop.display
        self.driver_last = {}
        self.screen = None  # the screen as a failure found it (PNG), kept when a failing test closes it
        self.stacks = None  # every thread's stack of its processes, kept when a wait for it ran out
        STARTED_APPS.append(self)
        try:
            self.driver = Driver(os.path.join(HERE, "run_app.sh"), env, ended=self.ended, start_limit=start_limit,
                                 last=self.driver_last, stuck=self.keep_stacks)
        except BaseException:
            # Nothing of a failed start stays on the desktop (its tray item would meet the next test).
            self._signal(signal.SIGKILL)
            raise

    def ended(self):
        """How the app ended (exit status and stderr), or None while it runs."""
        return app_ended(self.exit_file)

    def owns(self, pid):
        """Whether process `pid` is this app (it runs with this app's home)."""
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                return f"HOME={self.home}".encode() in f.read().split(b"\0")
        except OSError:
            return False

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
        new = wait_until(lambda: [h for h in self.driver.handles() if h not in before], timeout,
                         "the settings window's WebDriver handle", state=self.driver.handles)
        self.driver.switch(new[0])
        self.driver.wait_for("return window.__tallyfoxBridge && window.__tallyfoxBridge.label === 'settings'"
                             " && !!document.querySelector('[data-view]')")
        return new[0]

    def quit_without_answer(self):
        try:
            self.driver.execute("window.__tallyfoxBridge.invoke('quit_app').catch(() => {})")
        except WebDriverError:
            pass  # the app may be gone before the driver hears back

    def wait_exit(self, timeout=20):
        def code():
            try:
                with open(self.exit_file) as f:
                    text = f.read().strip()
            except OSError:
                return None
            return [int(text)] if text else None  # in a list: an exit status of 0 is an answer too
        return wait_until(code, timeout, "the app to exit (its exit file)",
                          state=lambda: f"still running: {self._processes()}")[0]

    def keep_stacks(self, driver_pid=None):
        """Keeps every thread's stack of the app's processes still running (and of its
        WebKitWebDriver) for a failure's evidence: what a wait that ran out was waiting on."""
        driver = getattr(self, "driver", None)
        driver_pid = driver_pid or (driver.proc.pid if driver else None)
        pids = self._processes()
        if driver_pid and driver_pid not in pids:
            pids.append(driver_pid)
        self.stacks = (self.stacks or "") + thread_stacks(pids)

    def how_it_ended(self):
        """The app's exit status, if it has ended, and the end of what it wrote to stderr; the
        stacks of its processes that still run are kept for the evidence. A session lost while the
        app still runs is most often one of its web processes gone: WebKit then ends the automation
        session."""
        try:
            with open(self.exit_file) as f:
                code = f.read().strip()
            status = f"the app ended with {code}" + (f" (signal {int(code) - 128})" if int(code) > 128 else "")
        except (OSError, ValueError):
            status = "the app had not ended"
        try:
            with open(self.exit_file + ".log", errors="replace") as f:
                log = f.read()[-4000:]
        except OSError:
            log = ""
        if self._processes():
            self.keep_stacks()
            status += f"; the stacks of its threads are kept with the test's evidence in {ARTIFACTS}"
        return f"{status}\n--- app stderr ---\n{log}"

    def _processes(self):
        """The wrapper, the app and its helpers: the processes started with this app's exit file."""
        return processes_with_env(f"TALLYFOX_E2E_EXIT_FILE={self.exit_file}")

    def second_start(self, desktop):
        """Opens the popover as a launcher would: a second start of the app, then its "shown" event."""
        self.driver.execute_async(
            "const done = arguments[0]; window.__shown = 0;"
            "window.__tallyfoxBridge.listen('tallyfox://shown', () => { window.__shown++; }).then(() => done(true));")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "WAYLAND"))}
        env.update({"HOME": self.home, "DISPLAY": desktop.display,
                    "DBUS_SESSION_BUS_ADDRESS": desktop.bus_address, "XDG_RUNTIME_DIR": self._runtime_dir()})
        subprocess.run([os.path.abspath(app_binary())], env=env, timeout=60, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        self.driver.wait_for("return window.__shown > 0", timeout=30)

    def _signal(self, sig):
        for pid in self._processes():
            try:
                os.kill(pid, sig)
            except OSError:
                pass

    def stderr(self):
        """All the app wrote to stderr (its wrapper keeps it beside the exit file)."""
        try:
            with open(self.exit_file + ".log", errors="replace") as f:
                return f.read()
        except OSError:
            return "(nothing: no stderr file)"

    def close(self, remove_home=None):
        # Closed while a failure passes (a `finally` of a failing test): the screen shows what the
        # failure met only until the app goes.
        failure = sys.exc_info()[1]
        if failure is not None and not isinstance(failure, unittest.SkipTest) and self.screen is None:
            self.screen = screen_png(self.display)
        self.driver.quit()
        # An app that has ended leaves WebKit's helpers to finish on their own: its network process
        # stores what the pages last put in local storage once the app is gone, and a signal
        # then would lose it for the next start. On a busy machine that takes a while.
        if self.ended():
            try:
                wait_until(lambda: not self._processes(), HELPERS_LIMIT, "the ended app's helpers to end")
            except TimeoutError:
                pass  # what is left is ended below
        # WebDriver ends the wrapper it started; the app may outlive it and must not linger on
        # the desktop (its tray item would still be there for the next test).
        self._signal(signal.SIGTERM)
        try:
            wait_until(lambda: not self._processes(), 30, "the app ended")
        except TimeoutError:
            self._signal(signal.SIGKILL)
        if remove_home if remove_home is not None else self.own_home:
            shutil.rmtree(self.home, ignore_errors=True)


# How long a started app may take to show its page.
PAGE_LIMIT = 120

ARTIFACTS = os.environ.get("TALLYFOX_ARTIFACTS", os.path.join(tempfile.gettempdir(), "tallyfox-artifacts"))


class AppTestCase(unittest.TestCase):
    """One private desktop per test class; each test starts its own app and waits for its view.
    A class asks for more of a desktop through `desktop_options` (the arguments of Desktop)."""

    desktop_options = {}

    @classmethod
    def setUpClass(cls):
        cls.desktop = Desktop(**cls.desktop_options)
        os.makedirs(ARTIFACTS, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.desktop.close()

    def run(self, result=None):
        # Here rather than in setUp, which a test case may have of its own.
        self._first_app = len(STARTED_APPS)
        return super().run(result)

    def doCleanups(self):
        """A failing test leaves, named after it in the artifacts folder, what is needed to read
        it: its apps' stderr, their drivers' last request and answer, and the screen (taken here,
        before the cleanups close the apps, unless an app closed while the failure passed)."""
        outcome = getattr(self, "_outcome", None)
        failed = outcome is not None and not outcome.success and not any(
            test is self for test, _ in getattr(outcome.result, "skipped", ()))
        apps = STARTED_APPS[getattr(self, "_first_app", len(STARTED_APPS)):]
        screen = next((a.screen for a in apps if a.screen), None)
        if failed and screen is None:
            desktop = getattr(self, "desktop", None)
            screen = screen_png(desktop.display) if desktop else b"(no desktop)"
        ok = super().doCleanups()
        if failed:
            self.keep_evidence(apps, screen)
        return ok

    def keep_evidence(self, apps, screen):
        script = os.path.splitext(os.path.basename(sys.argv[0]))[0]
        base = os.path.join(ARTIFACTS, f"{script}.{self.id().split('.', 1)[-1]}")
        os.makedirs(ARTIFACTS, exist_ok=True)
        with open(base + ".stderr.txt", "w") as f:
            f.write("".join(f"--- the app at {a.home} ({a.ended() or 'not ended'}) ---\n{a.stderr()}\n"
                            for a in apps) or "(the test started no app)\n")
        if any(a.stacks for a in apps):
            with open(base + ".stacks.txt", "w") as f:
                f.write("".join(f"=== the app at {a.home} and its driver ===\n{a.stacks}\n" for a in apps if a.stacks))
        with open(base + ".driver.txt", "w") as f:
            f.write("".join(f"--- the driver of the app at {a.home} ---\n"
                            f"request: {a.driver_last.get('request', '(none)')}\n"
                            f"answer: {a.driver_last.get('answer', '(none)')}\n" for a in apps)
                    or "(the test started no app)\n")
        with open(base + (".png" if screen.startswith(b"\x89PNG") else ".png.txt"), "wb") as f:
            f.write(screen)

    def start(self, home=None, **options):
        app = AppUnderTest(self.desktop, home=home, **options)
        try:
            # Generous: an app that ends meanwhile fails the wait at once, and a busy machine has
            # taken over 20 s to show the first page.
            app.driver.wait_for("return !!document.querySelector('[data-view]')", timeout=PAGE_LIMIT)
        except AppEnded:
            app.close()
            raise
        except TimeoutError as e:
            message = f"{e}\n{app.how_it_ended()}"
            app.close()
            raise TimeoutError(message) from None
        return app
