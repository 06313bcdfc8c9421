"""What the app benchmarks share: the build folder, the app's remote origins pointed where nothing
answers, and the panel's side of the tray kept in the bench's own process, so that each item
registration is stamped on this clock. (The end-to-end tests use the out-of-process stand-in,
tests/e2e/tray_host.py, which also reads menus; a bench needs a time stamp and an Activate.)"""
import os
import sys
import threading
import time

from gi.repository import Gio, GLib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from tray_host import XML as WATCHER_XML  # noqa: E402  (the watcher interface the e2e stand-in serves)

TIMEOUT_MS = 10000

# Nothing listens here: update checks, rates and telemetry fail at once without leaving the machine.
CLOSED = "https://127.0.0.1:9"
CLOSED_ENDPOINTS = {"fx": CLOSED, "oauth": CLOSED, "releases": CLOSED, "feed": CLOSED, "telemetry": CLOSED}


def build_folder():
    """The build folder: the first argument, else TALLYFOX_BUILD_DIR, else build/."""
    if len(sys.argv) > 1:
        return sys.argv[1]
    return os.environ.get("TALLYFOX_BUILD_DIR", os.path.join(HERE, "..", "build"))


def sample_tool(build):
    """The stand-in CLI built in `build`."""
    return os.path.abspath(os.path.join(build, "tools", "tallyfox-sample", "tallyfox-sample"))


class Watcher:
    """Runs on its own thread and main context; stamps each registration (epoch ns)."""

    def __init__(self, address):
        self.lock = threading.Lock()
        self.registered = []  # (ns, sender, item)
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
                if method == "RegisterStatusNotifierItem":
                    with self.lock:
                        self.registered.append((time.time_ns(), sender, params.unpack()[0]))
                inv.return_value(None)

            def on_get(conn, sender, path, iface, prop):
                return {"IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                        "ProtocolVersion": GLib.Variant("i", 0)}.get(prop, GLib.Variant("as", []))

            self.conn.register_object("/StatusNotifierWatcher", info, on_call, on_get, None)
            self.conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "RequestName", GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 4)),
                                None, Gio.DBusCallFlags.NONE, TIMEOUT_MS, None)
            ready.set()
            self.loop.run()

        threading.Thread(target=run, daemon=True).start()
        if not ready.wait(30):
            raise RuntimeError("the stand-in watcher did not start")

    def clear(self):
        with self.lock:
            self.registered.clear()

    def first(self):
        """(ns, sender, item) of the first registration since the last clear, or None."""
        with self.lock:
            return self.registered[0] if self.registered else None

    def activate(self, sender):
        """A left click on the item, as a panel sends it."""
        self.conn.call_sync(sender, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                            GLib.Variant("(ii)", (600, 790)), None, Gio.DBusCallFlags.NONE, TIMEOUT_MS, None)

    def close(self):
        self.loop.quit()
