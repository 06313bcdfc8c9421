"""The popover of the real app with the stand-in tool: today's figure in the hero, the same
figure on the tray, and the setup screen when the tool is missing. The popover is opened by a
second start, as a user's launcher would."""
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ARTIFACTS, AppTestCase, AppUnderTest, app_binary, wait_until  # noqa: E402

TRAY_ITEM = "tallyfox-tray"
FIXED_DAY = "2030-03-15"


def sample_binary():
    return os.path.join(os.environ.get("TALLYFOX_BUILD_DIR", "build"), "tools", "tallyfox-sample", "tallyfox-sample")


def grouped_cost(usd):
    return "$" + f"{usd:,.2f}"


class Popover(AppTestCase):
    # A panel's tray hosts the item, so the tooltip and the menu can be read as a panel reads them.
    desktop_options = {"tray": True}

    def screenshot(self, app, name):
        # The popover hides when it loses focus, and nothing can be drawn from a hidden window.
        self.assertEqual(app.invoke("plugin:window|show"), (True, None))
        app.driver.screenshot(os.path.join(ARTIFACTS, name))

    def start_with(self, extra_env):
        app = AppUnderTest(self.desktop, extra_env=extra_env)
        self.addCleanup(app.close)
        app.driver.wait_for("return !!document.querySelector('[data-view]')")
        return app

    def second_start(self, app):
        app.second_start(self.desktop)

    def test_hero_and_tray_show_the_tools_today_cost(self):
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

        tray = self.desktop.tray
        item = tray.wait_item(TRAY_ITEM, app=app)

        def synced():
            tooltip = tray.tooltip(item)["title"]
            usage = [label for label in tray.labels(item) if label.startswith("Today ·")]
            return (tooltip, usage) if hero in tooltip and usage and hero in usage[0] else None

        try:
            tooltip, usage = wait_until(synced, 30, "the tray's tooltip and usage item")
        except TimeoutError:
            tooltip, usage = tray.tooltip(item)["title"], tray.labels(item)
        self.assertEqual(tooltip, "TallyFox · " + hero)
        self.assertTrue(usage and usage[0].startswith("Today · " + hero + " · "), usage)

        for theme in ("light", "dark"):
            app.driver.execute("document.documentElement.setAttribute('data-theme', arguments[0])", theme)
            time.sleep(0.3)
            self.screenshot(app, f"popover-{theme}.png")

    def test_missing_tool_shows_the_setup_screen_and_copy(self):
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
        # "Copied" is only true when another program can paste it.
        self.assertEqual(self.desktop.clipboard_text(), "npm install -g tallyfox")
        self.screenshot(app, "popover-setup.png")


if __name__ == "__main__":
    unittest.main()
