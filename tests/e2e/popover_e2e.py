"""The popover of the real app with the stand-in tool: today's figure in the hero, the same
figure on the tray, and the setup screen when the tool is missing. The popover is opened by a
second start, as a user's launcher would."""
import json
import os
import subprocess
import sys
import time
import unittest

from harness import ARTIFACTS, AppTestCase, AppUnderTest, app_binary

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))

# The fake StatusNotifierWatcher needs python3-gi, which only the system's Python has.
try:
    import gi  # noqa: F401
except ImportError:
    if os.path.exists("/usr/bin/python3") and sys.executable != "/usr/bin/python3":
        os.execv("/usr/bin/python3", ["/usr/bin/python3", "-W", "ignore"] + sys.argv)
    raise
from gi.repository import Gio, GLib  # noqa: E402
from popover_bench import Watcher  # noqa: E402

FIXED_DAY = "2030-03-15"


def sample_binary():
    return os.path.join(os.environ.get("TALLYFOX_BUILD_DIR", "build"), "tools", "tallyfox-sample", "tallyfox-sample")


def grouped_cost(usd):
    return "$" + f"{usd:,.2f}"


class Popover(AppTestCase):
    def screenshot(self, app, name):
        # The popover hides when it loses focus, and nothing can be drawn from a hidden window.
        self.assertEqual(app.invoke("plugin:window|show"), (True, None))
        app.driver.screenshot(os.path.join(ARTIFACTS, name))

    def start_with(self, extra_env):
        app = AppUnderTest(self.desktop, extra_env=extra_env)
        app.driver.wait_for("return !!document.querySelector('[data-view]')")
        self.addCleanup(app.close)
        return app

    def second_start(self, app):
        app.driver.execute_async(
            "const done = arguments[0]; window.__shown = 0;"
            "window.__tallyfoxBridge.listen('tallyfox://shown', () => { window.__shown++; }).then(() => done(true));")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "WAYLAND"))}
        env.update({"HOME": app.home, "DISPLAY": self.desktop.display,
                    "DBUS_SESSION_BUS_ADDRESS": self.desktop.bus_address, "XDG_RUNTIME_DIR": app._runtime_dir()})
        subprocess.run([os.path.abspath(app_binary())], env=env, timeout=60, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        app.driver.wait_for("return window.__shown > 0", timeout=30)

    def test_hero_and_tray_show_the_tools_today_cost(self):
        watcher = Watcher(self.desktop.bus_address)
        env = {"TALLYFOX_BIN": os.path.abspath(sample_binary()), "TALLYFOX_SAMPLE_TODAY": FIXED_DAY}
        app = self.start_with(env)
        # The figure comes from the tool's own output, not from a constant of this test.
        out = subprocess.run([env["TALLYFOX_BIN"], "status", "--format", "menubar-json", "--provider", "all",
                              "--scope", "local", "--period", "today"],
                             env=dict(os.environ, TALLYFOX_SAMPLE_TODAY=FIXED_DAY), capture_output=True, text=True,
                             timeout=60, check=True)
        payload = json.loads(out.stdout)
        cost = payload["current"]["cost"]
        self.second_start(app)
        hero = app.driver.wait_for(
            "const el = document.querySelector('.hero-amount'); return el && el.textContent", timeout=60)
        self.assertEqual(hero.lstrip("~"), grouped_cost(cost))

        deadline = time.time() + 30
        while not watcher.items and time.time() < deadline:
            time.sleep(0.05)
        self.assertTrue(watcher.items, "no tray item registered")
        client = Gio.DBusConnection.new_for_address_sync(
            self.desktop.bus_address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
            Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        item = watcher.items[0]

        def prop(name):
            reply = client.call_sync(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                                     GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", name)), None,
                                     Gio.DBusCallFlags.NONE, 3000, None)
            return reply.unpack()[0]

        def labels():
            menu = prop("Menu")
            layout = client.call_sync(item, menu, "com.canonical.dbusmenu", "GetLayout",
                                      GLib.Variant("(iias)", (0, -1, ["label"])), None, Gio.DBusCallFlags.NONE,
                                      3000, None).unpack()[1]
            found = []

            def walk(node):
                found.append(node[1].get("label", ""))
                for child in node[2]:
                    walk(child)
            walk(layout)
            return found

        deadline = time.time() + 30
        tooltip, usage = "", []
        while time.time() < deadline:
            tooltip = prop("ToolTip")[2]
            usage = [label for label in labels() if label.startswith("Today ·")]
            if hero in tooltip and usage and hero in usage[0]:
                break
            time.sleep(0.2)
        self.assertEqual(tooltip, "TallyFox · " + hero)
        self.assertTrue(usage and usage[0].startswith("Today · " + hero + " · "), usage)

        for theme in ("light", "dark"):
            app.driver.execute("document.documentElement.setAttribute('data-theme', arguments[0])", theme)
            time.sleep(0.3)
            self.screenshot(app, f"popover-{theme}.png")

    def test_missing_tool_shows_the_setup_screen_and_copy(self):
        Watcher(self.desktop.bus_address)
        app = self.start_with({"TALLYFOX_BIN": "/nonexistent/tallyfox",
                               "PATH": "/usr/bin:/bin"})
        self.second_start(app)
        title = app.driver.wait_for(
            "const el = document.querySelector('.setup-title'); return el && el.textContent", timeout=60)
        self.assertEqual(title, "Install the TallyFox CLI")
        # A real click through WebDriver (the clipboard wants a user gesture), on a shown window.
        self.assertEqual(app.invoke("plugin:window|show"), (True, None))
        found = app.driver.cmd("POST", "/element", {"using": "css selector", "value": ".setup-command button"})
        element = next(iter(found.values()))
        app.driver.cmd("POST", f"/element/{element}/click", {})
        label = app.driver.wait_for(
            "const b = document.querySelector('.setup-command button'); return b.textContent === 'Copied' && b.textContent",
            timeout=10)
        self.assertEqual(label, "Copied")
        self.screenshot(app, "popover-setup.png")


if __name__ == "__main__":
    unittest.main()
