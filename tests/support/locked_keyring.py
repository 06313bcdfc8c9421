"""A Secret Service whose one keyring is locked and whose unlock prompt the user dismisses.

Just enough of org.freedesktop.Secret for libsecret's password calls: a plain session, a search
that finds nothing, an item creation refused with IsLocked, and an Unlock answered with a prompt
that completes as dismissed. Every method call is printed on stdout (one name a line), so a test
can tell that the prompt was really shown and refused. Run with the system's python3 (python3-gi).

With --no-alias its default alias names no collection ("/") and it lists none: a service set up
without a default keyring, with nothing to store into and nothing locked to ask about.

With --unreachable it owns the name but answers every call as the bus does for a service that is
gone ("The name :1.99 was not provided by any .service files"): a keyring that a fresh connection
cannot reach either.

With --holds TEXT its locked login collection holds the app's keys item with TEXT in it: a search
finds the item behind the lock. An unlock asked for the item (a read's) is dismissed; one asked for
the collection or its alias (what a write asks for when its item creation meets the lock) is
accepted, and the collection and its item are unlocked from then on. An item created in the unlocked collection
replaces the one item. GetSecrets answers the item's text locked or not, so a test can read back
what the keyring holds without asking for an unlock.

With --unanswered (beside --holds) a read's unlock prompt is shown and left unanswered: the user
has not got round to it, and whatever asked waits. A Dismiss still ends it as dismissed.

With --open its login collection starts unlocked: a signed-in keyring. SIGUSR1 unlocks a locked
one, as the user does in a keyring manager, without any prompt of ours.

Each prompt's end is printed as "Completed dismissed" or "Completed unlocked", so a test can tell
whether a prompt is still on the screen. With --say-owned, "Owned" is printed once the name is taken.
"""
import signal
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

SERVICE = "/org/freedesktop/secrets"
COLLECTION = "/org/freedesktop/secrets/collection/login"
ALIAS = "/org/freedesktop/secrets/aliases/default"
PROMPT = "/org/freedesktop/secrets/prompt/p1"
SESSION = "/org/freedesktop/secrets/session/s1"
ITEM = COLLECTION + "/keys"
KEYS_SCHEMA = "org.dunmarrow.tallyfox-menubar.ProviderKeys"

XML = """
<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg direction="in" type="s"/><arg direction="in" type="v"/>
      <arg direction="out" type="v"/><arg direction="out" type="o"/>
    </method>
    <method name="SearchItems">
      <arg direction="in" type="a{ss}"/>
      <arg direction="out" type="ao"/><arg direction="out" type="ao"/>
    </method>
    <method name="Unlock">
      <arg direction="in" type="ao"/>
      <arg direction="out" type="ao"/><arg direction="out" type="o"/>
    </method>
    <method name="ReadAlias">
      <arg direction="in" type="s"/><arg direction="out" type="o"/>
    </method>
    <method name="GetSecrets">
      <arg direction="in" type="ao"/><arg direction="in" type="o"/>
      <arg direction="out" type="a{o(oayays)}"/>
    </method>
    <property name="Collections" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Item">
    <method name="GetSecret">
      <arg direction="in" type="o"/><arg direction="out" type="(oayays)"/>
    </method>
    <method name="Delete"><arg direction="out" type="o"/></method>
    <property name="Locked" type="b" access="read"/>
    <property name="Attributes" type="a{ss}" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Created" type="t" access="read"/>
    <property name="Modified" type="t" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="CreateItem">
      <arg direction="in" type="a{sv}"/><arg direction="in" type="(oayays)"/><arg direction="in" type="b"/>
      <arg direction="out" type="o"/><arg direction="out" type="o"/>
    </method>
    <method name="SearchItems">
      <arg direction="in" type="a{ss}"/><arg direction="out" type="ao"/>
    </method>
    <property name="Locked" type="b" access="read"/>
    <property name="Label" type="s" access="read"/>
    <property name="Items" type="ao" access="read"/>
  </interface>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg direction="in" type="s"/></method>
    <method name="Dismiss"/>
    <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
  </interface>
  <interface name="org.freedesktop.Secret.Session">
    <method name="Close"/>
  </interface>
</node>
"""


def main():
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    loop = GLib.MainLoop()

    unreachable = "--unreachable" in sys.argv[1:]
    no_alias = "--no-alias" in sys.argv[1:]
    unanswered = "--unanswered" in sys.argv[1:]
    state = {"locked": "--open" not in sys.argv[1:], "text": None, "unlocking": []}
    if "--holds" in sys.argv[1:]:
        state["text"] = sys.argv[sys.argv.index("--holds") + 1].encode()

    def items_for(attributes):
        if state["text"] is None or attributes.get("purpose") != "provider-keys":
            return []
        return [ITEM]

    def secret_of():
        return (SESSION, b"", state["text"], "text/plain")

    def call(conn, sender, path, iface, method, params, invocation):
        print(method, flush=True)
        if unreachable:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.ServiceUnknown",
                                         "The name :1.99 was not provided by any .service files")
            return
        if method == "OpenSession":
            if params.unpack()[0] != "plain":
                invocation.return_dbus_error("org.freedesktop.DBus.Error.NotSupported", "only plain")
                return
            invocation.return_value(GLib.Variant("(vo)", (GLib.Variant("s", ""), SESSION)))
        elif method == "SearchItems" and iface.endswith("Service"):
            found = items_for(params.unpack()[0])
            invocation.return_value(GLib.Variant("(aoao)", ([], found) if state["locked"] else (found, [])))
        elif method == "SearchItems":
            invocation.return_value(GLib.Variant("(ao)", (items_for(params.unpack()[0]),)))
        elif method == "ReadAlias":
            invocation.return_value(GLib.Variant("(o)", ("/" if no_alias else COLLECTION,)))
        elif method == "CreateItem":
            if state["locked"]:
                invocation.return_dbus_error("org.freedesktop.Secret.Error.IsLocked",
                                             "Cannot create an item in a locked collection")
                return
            state["text"] = bytes(params.unpack()[1][2])
            invocation.return_value(GLib.Variant("(oo)", (ITEM, "/")))
        elif method == "GetSecrets":
            asked = [p for p in params.unpack()[0] if p == ITEM and state["text"] is not None]
            invocation.return_value(GLib.Variant("(a{o(oayays)})", ({p: secret_of() for p in asked},)))
        elif method == "GetSecret":
            invocation.return_value(GLib.Variant("((oayays))", (secret_of(),)))
        elif method == "Delete":
            if state["locked"]:
                invocation.return_dbus_error("org.freedesktop.Secret.Error.IsLocked", "The item is locked")
                return
            state["text"] = None
            invocation.return_value(GLib.Variant("(o)", ("/",)))
        elif method == "Unlock":
            state["unlocking"] = params.unpack()[0]
            invocation.return_value(GLib.Variant("(aoo)", ([], PROMPT)))
        elif method in ("Prompt", "Dismiss"):
            invocation.return_value(None)
            if method == "Prompt" and unanswered and not {COLLECTION, ALIAS} & set(state["unlocking"]):
                return  # still on the screen
            if method == "Prompt" and state["text"] is not None and {COLLECTION, ALIAS} & set(state["unlocking"]):
                # The user typed the password for a write's unlock.
                state["locked"] = False
                unlocked = (False, GLib.Variant("ao", state["unlocking"]))
            else:
                # The user pressed Cancel on the unlock dialog.
                unlocked = (True, GLib.Variant("ao", []))
            print("Completed " + ("dismissed" if unlocked[0] else "unlocked"), flush=True)
            conn.emit_signal(None, PROMPT, "org.freedesktop.Secret.Prompt", "Completed",
                             GLib.Variant("(bv)", unlocked))
        else:
            invocation.return_value(None)

    def get_property(conn, sender, path, iface, name):
        held = [] if state["text"] is None else [ITEM]
        return {"Collections": GLib.Variant("ao", [] if no_alias else [COLLECTION]),
                "Locked": GLib.Variant("b", state["locked"]), "Label": GLib.Variant("s", "Login"),
                "Items": GLib.Variant("ao", held),
                "Attributes": GLib.Variant("a{ss}", {"purpose": "provider-keys", "xdg:schema": KEYS_SCHEMA}),
                "Created": GLib.Variant("t", 0), "Modified": GLib.Variant("t", 0)}[name]

    conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    for path, iface in ((SERVICE, "Service"), (COLLECTION, "Collection"), (ALIAS, "Collection"),
                        (PROMPT, "Prompt"), (SESSION, "Session"), (ITEM, "Item")):
        conn.register_object(path, node.lookup_interface("org.freedesktop.Secret." + iface), call, get_property, None)
    def unlock_by_hand():
        state["locked"] = False
        return GLib.SOURCE_CONTINUE
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, unlock_by_hand)
    say_owned = "--say-owned" in sys.argv[1:]
    Gio.bus_own_name_on_connection(conn, "org.freedesktop.secrets", Gio.BusNameOwnerFlags.NONE,
                                   lambda *_: say_owned and print("Owned", flush=True), lambda *_: loop.quit())
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
