"""A stand-in for a panel's tray: owns org.kde.StatusNotifierWatcher on the bus of
DBUS_SESSION_BUS_ADDRESS, keeps the registered items (dropping those whose owner leaves the bus)
and answers one JSON request per line on standard input with one JSON line on standard output:

  {"op": "items"}                                -> [{"service", "path", "owner", "pid", "id"}, ...]
  {"op": "menu", "item": ID}                     -> [{"id", "type", "label", "enabled", "toggle"}, ...]
  {"op": "click", "item": ID, "label": TEXT}     -> {"id": N}  (or "menu_id": N instead of "label")
  {"op": "activate", "item": ID, "x": X, "y": Y} -> {}
  {"op": "tooltip", "item": ID}                  -> {"title", "text"}

An ITEM is the item's Id, or its "service" (bus name) when several items share an Id.
Failures answer {"error": TEXT}. Prints "ready" once the watcher's name is owned.
Runs under the system Python, which has GObject introspection.
"""
import json
import sys
import threading

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
</interface></node>"""
TIMEOUT_MS = 10000


def shown(label):
    """A dbusmenu label as shown: a single underscore marks the access key, a double one is itself."""
    return label.replace("__", "\0").replace("_", "").replace("\0", "_")


class Host:
    def __init__(self, bus):
        self.bus = bus
        self.lock = threading.Lock()
        self.items = {}  # (bus name, object path) -> owner's unique name
        self.owned = threading.Event()
        info = Gio.DBusNodeInfo.new_for_xml(XML)
        bus.register_object("/StatusNotifierWatcher", info.interfaces[0], self.on_call, self.on_property, None)
        bus.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                             "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE, self.on_owner_changed)
        Gio.bus_own_name_on_connection(bus, WATCHER, Gio.BusNameOwnerFlags.NONE,
                                       lambda *a: self.owned.set(), None)

    def on_call(self, bus, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            # Either a bus name (the item at /StatusNotifierItem) or an object path on the sender.
            key = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            with self.lock:
                self.items[key] = sender
            bus.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                            GLib.Variant("(s)", (service,)))
        invocation.return_value(None)

    def on_property(self, bus, sender, path, iface, name):
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        if name == "ProtocolVersion":
            return GLib.Variant("i", 0)
        with self.lock:
            return GLib.Variant("as", [f"{n}{p}" for n, p in self.items])

    def on_owner_changed(self, bus, sender, path, iface, signal, params):
        name, _old, new = params.unpack()
        if new:
            return
        with self.lock:
            for key in [k for k, owner in self.items.items() if name in (k[0], owner)]:
                del self.items[key]

    # ---- requests, on the reading thread ----

    def call(self, name, path, iface, method, params, reply):
        return self.bus.call_sync(name, path, iface, method, params, GLib.VariantType(reply) if reply else None,
                                  Gio.DBusCallFlags.NONE, TIMEOUT_MS, None).unpack()

    def prop(self, name, path, iface, prop):
        return self.call(name, path, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (iface, prop)),
                         "(v)")[0]

    def listing(self):
        with self.lock:
            items = dict(self.items)
        out = []
        for (name, path), owner in items.items():
            try:
                pid = self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "GetConnectionUnixProcessID", GLib.Variant("(s)", (owner,)), "(u)")[0]
                out.append({"service": name, "path": path, "owner": owner, "pid": pid,
                            "id": self.prop(name, path, ITEM, "Id")})
            except GLib.Error:
                pass  # gone in between
        return out

    def find(self, item_id):
        for item in self.listing():
            if item_id in (item["id"], item["service"]):
                return item
        raise LookupError(f"no tray item {item_id!r}")

    def menu(self, item):
        menu_path = self.prop(item["service"], item["path"], ITEM, "Menu")
        _rev, (_id, _props, children) = self.call(item["service"], menu_path, MENU, "GetLayout",
                                                  GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        entries = []
        for node_id, props, _sub in children:
            entries.append({"id": node_id, "type": props.get("type", "standard"), "label": props.get("label", ""),
                            "enabled": props.get("enabled", True), "toggle": props.get("toggle-state", -1)})
        return menu_path, entries

    def handle(self, req):
        op = req.get("op")
        if op == "items":
            return self.listing()
        item = self.find(req["item"])
        if op == "menu":
            return self.menu(item)[1]
        if op == "click":
            menu_path, entries = self.menu(item)
            if "menu_id" in req:
                target = req["menu_id"]
            else:
                # The label as shown: dbusmenu marks the access key with an underscore.
                matches = [e["id"] for e in entries if shown(e["label"]) == req["label"]]
                if not matches:
                    raise LookupError(f"no menu item labelled {req['label']!r} in {[e['label'] for e in entries]}")
                target = matches[0]
            self.call(item["service"], menu_path, MENU, "Event",
                      GLib.Variant("(isvu)", (target, "clicked", GLib.Variant("i", 0), 0)), None)
            return {"id": target}
        if op == "tooltip":
            _icon, _pixmaps, title, text = self.prop(item["service"], item["path"], ITEM, "ToolTip")
            return {"title": title, "text": text}
        if op == "activate":
            self.call(item["service"], item["path"], ITEM, "Activate",
                      GLib.Variant("(ii)", (req.get("x", 0), req.get("y", 0))), None)
            return {}
        raise ValueError(f"unknown request {op!r}")


def warm_up_variants():
    """PyGObject makes its wrapper classes and their methods on first use, and not safely from two
    threads at once: a class made twice fails its own type check ("Expected GLib.VariantType, but
    got gi.repository.GLib.VariantType") or lacks a method. The main loop's thread and the reading
    thread both make and read variants, so every kind of them is made and read once before the
    loop's thread starts."""
    GLib.Variant("(sbiuas(ss)a{sv}av(iias)(isvu))",
                 ("", True, 0, 0, [""], ("", ""), {"": GLib.Variant("s", "")}, [GLib.Variant("i", 0)],
                  (0, 0, [""]), (0, "", GLib.Variant("i", 0), 0))).unpack()
    GLib.VariantType("(v)")


def main():
    address = GLib.getenv("DBUS_SESSION_BUS_ADDRESS")
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    host = Host(bus)
    warm_up_variants()
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()
    if not host.owned.wait(30):
        sys.exit("the watcher name could not be owned")
    print("ready", flush=True)
    for line in sys.stdin:
        try:
            reply = host.handle(json.loads(line))
        except (GLib.Error, LookupError, ValueError, KeyError) as e:
            reply = {"error": str(e)}
        print(json.dumps(reply), flush=True)
    loop.quit()


if __name__ == "__main__":
    main()
