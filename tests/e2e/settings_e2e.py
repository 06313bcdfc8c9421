"""The settings window in the real app: tray request to About, a daily budget through config.json,
the accent reaching the popover, and screenshots of the panes."""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ARTIFACTS, AppTestCase  # noqa: E402


def wait_until(predicate, timeout=30, what="the condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise TimeoutError(f"timed out waiting for {what}")


class SettingsEndToEnd(AppTestCase):
    def select(self, app, label, value):
        app.driver.execute(
            "const s = document.querySelector(`select[aria-label='${arguments[0]}']`);"
            "s.value = arguments[1]; s.dispatchEvent(new Event('change', {bubbles: true}));",
            label, value)

    def test_tray_check_for_updates_opens_about(self):
        tray = getattr(self.desktop, "tray", None)
        if tray is None or not hasattr(tray, "click_item"):
            self.skipTest("the desktop has no fake tray watcher with a menu click step yet")
        app = self.start()
        try:
            before = set(app.driver.handles())
            tray.click_item("Check for Updates")
            handle = wait_until(lambda: [h for h in app.driver.handles() if h not in before], what="the settings window")[0]
            app.driver.switch(handle)
            app.driver.wait_for("return document.title === 'About - TallyFox'")
            note = app.driver.wait_for(
                "const n = document.querySelector('.stg-status'); return n && n.textContent.trim() !== '' && n.textContent;",
                timeout=60)
            self.assertTrue(note)
        finally:
            app.close()

    def test_budget_reaches_config_and_popover_and_accent_repaints(self):
        app = self.start()
        try:
            popover = app.driver.handles()[0]
            app.driver.execute(
                "window.__budgetSeen = [];"
                "window.__tallyfoxBridge.listen('tallyfox://budget-changed', p => window.__budgetSeen.push(p));")
            app.open_settings_window()
            app.driver.wait_for("return !!document.querySelector(\"select[aria-label='Daily budget']\")", timeout=30)
            self.select(app, "Daily budget", "25")
            config = os.path.join(app.home, ".config", "tallyfox", "config.json")

            def stored():
                try:
                    with open(config) as f:
                        return json.load(f).get("budget", {}).get("daily") == 25.0
                except (OSError, ValueError):
                    return False

            wait_until(stored, what="budget.daily 25 in config.json")
            app.driver.execute("document.querySelector(\"button[aria-label='Green']\").click()")
            app.driver.switch(popover)
            seen = app.driver.wait_for("return window.__budgetSeen.length > 0 && window.__budgetSeen.at(-1)")
            self.assertEqual(seen.get("cost"), 25.0)
            app.driver.wait_for(
                "return document.documentElement.style.getPropertyValue('--brand-accent').toUpperCase() === '#30D158'")
        finally:
            app.close()

    def test_screenshots_of_the_panes(self):
        app = self.start()
        try:
            app.open_settings_window()
            for theme in ("light", "dark"):
                self.select(app, "Theme", theme)
                for section, name in (("general", "general"), ("codex", "provider"), ("about", "about")):
                    app.driver.execute(
                        "const b = [...document.querySelectorAll('.stg-row-btn')]"
                        ".find(b => b.textContent.trim().endsWith(arguments[0])); b && b.click();",
                        {"general": "General", "codex": "Codex", "about": "About"}[section])
                    app.driver.wait_for("return !!document.querySelector('.stg-pane')")
                    app.driver.screenshot(os.path.join(ARTIFACTS, f"settings-{name}-{theme}.png"))
        finally:
            app.close()


if __name__ == "__main__":
    unittest.main()
