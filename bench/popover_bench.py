#!/usr/bin/python3
"""Benchmark, not a test: time from a tray Activate to the popover mapped and
"tallyfox://shown" delivered to its page, over 50 clicks. Prints the median.

Runs the real app on a private desktop (Xvfb, openbox, a private session bus with a
StatusNotifierWatcher of its own) and reads the page's own time stamps over WebDriver.
Usage: /usr/bin/python3 bench/popover_bench.py [build-folder]  (python3-gi is a Debian package)
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from webdriver import Driver  # noqa: E402

from gi.repository import Gio, GLib  # noqa: E402

CLICKS = 50
REOPEN_GUARD_S = 0.35

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
</interface></node>"""


def read_line(fd):
    out = b""
    while not out.endswith(b"\n"):
        c = os.read(fd, 1)
        if not c:
            break
        out += c
    return out.decode().strip()


def start_with_fd(argv, flag_fmt, env=None):
    r, w = os.pipe()
    proc = subprocess.Popen(argv + [flag_fmt.format(w)], pass_fds=(w,), env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    line = read_line(r)
    os.close(r)
    return proc, line


class Watcher:
    """The panel's side: records the items that register."""

    def __init__(self, address):
        self.items = []
        self.ctx = GLib.MainContext.new()
        self.loop = GLib.MainLoop.new(self.ctx, False)
        ready = threading.Event()

        def run():
            self.ctx.push_thread_default()
            self.conn = Gio.DBusConnection.new_for_address_sync(
                address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
                Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
            info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]

            def on_call(conn, sender, path, iface, method, params, inv):
                self.items.append(params.unpack()[0])
                inv.return_value(None)

            def on_get(conn, sender, path, iface, prop):
                return {"IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                        "ProtocolVersion": GLib.Variant("i", 0)}.get(prop, GLib.Variant("as", []))

            self.conn.register_object("/StatusNotifierWatcher", info, on_call, on_get, None)
            self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "RequestName", GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 4)),
                                None, Gio.DBusCallFlags.NONE, 3000, None)
            ready.set()
            self.loop.run()

        threading.Thread(target=run, daemon=True).start()
        ready.wait(10)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("TALLYFOX_BUILD_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
    binary = os.path.abspath(os.path.join(build, "tallyfox-menubar"))
    home = tempfile.mkdtemp(prefix="tfx-bench-")
    run_dir = os.path.join(home, "run")
    os.makedirs(run_dir, mode=0o700)
    procs = []
    driver = None
    try:
        xvfb, display = start_with_fd(["Xvfb", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-displayfd"],
                                      "{}")
        procs.append(xvfb)
        display = ":" + display
        bus, address = start_with_fd(["dbus-daemon", "--session", "--nofork", "--nopidfile"], "--print-address={}")
        procs.append(bus)
        env = dict(os.environ, DISPLAY=display, HOME=home, XDG_RUNTIME_DIR=run_dir,
                   DBUS_SESSION_BUS_ADDRESS=address, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + home + "/none",
                   TALLYFOX_AUTOMATION="1", NO_AT_BRIDGE="1", GDK_BACKEND="x11")
        env.pop("XDG_DATA_HOME", None)
        env.pop("XDG_CONFIG_HOME", None)
        procs.append(subprocess.Popen(["openbox", "--sm-disable"], env=env, stderr=subprocess.DEVNULL))
        time.sleep(0.5)
        watcher = Watcher(address)

        driver = Driver(binary, env)
        driver.wait_for("return !!window.__tallyfoxBridge")
        driver.execute("""
          window.__bench = {shown: [], visible: []};
          document.addEventListener('visibilitychange', function () {
            if (document.visibilityState === 'visible') window.__bench.visible.push(Date.now());
          });
          return window.__tallyfoxBridge.listen('tallyfox://shown', function () {
            window.__bench.shown.push(Date.now());
          }).then(function () { return true; });""")
        deadline = time.time() + 20
        while not watcher.items and time.time() < deadline:
            time.sleep(0.05)
        item = watcher.items[0]
        client = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)

        def activate():
            client.call_sync(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                             GLib.Variant("(ii)", (600, 790)), None, Gio.DBusCallFlags.NONE, 3000, None)

        times = []
        for i in range(CLICKS):
            before = driver.execute("return window.__bench.shown.length")
            start_ms = time.time() * 1000.0
            activate()
            state = driver.wait_for(
                "var b = window.__bench; return b.shown.length > %d && document.visibilityState === 'visible'"
                " ? {shown: b.shown[b.shown.length - 1], visible: b.visible.length ? b.visible[b.visible.length - 1]"
                " : 0} : null" % before)
            done = max(state["shown"], state["visible"] if state["visible"] >= start_ms else 0)
            times.append(done - start_ms)
            activate()  # close it again
            driver.wait_for("return document.visibilityState === 'hidden'")
            time.sleep(REOPEN_GUARD_S)
        median = statistics.median(times)
        print(f"popover shown after Activate: median {median:.1f} ms over {CLICKS} clicks "
              f"(min {min(times):.1f}, max {max(times):.1f})")
    finally:
        if driver:
            driver.quit()
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
