"""The front-end foundation in the real app: boot paint by window label, appearance across restarts."""
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ARTIFACTS, AppTestCase  # noqa: E402


ACCENT_PROPS = ["--brand-accent", "--brand-accent-dark", "--ember-deep", "--ember-glow"]
EMBER = ["#C9521D", "#E8774A", "#8B3E13", "#F0A070"]
GREEN = ["#30D158", "#5AE078", "#20923D", "#80F098"]

PAINT = (
    "const root = document.documentElement, style = getComputedStyle(root);"
    "return {view: document.querySelector('[data-view]') && document.querySelector('[data-view]').dataset.view,"
    " inline: arguments[0].map(p => root.style.getPropertyValue(p)),"
    " theme: root.getAttribute('data-theme'),"
    " surface: style.getPropertyValue('--surface').trim(),"
    " fill50: (() => { const d = document.createElement('div'); d.style.color = 'var(--fill-50)';"
    "   document.body.appendChild(d); const c = getComputedStyle(d).color; d.remove(); return c; })(),"
    " accent: localStorage.getItem('tallyfox.accent'), storedTheme: localStorage.getItem('tallyfox.theme')};"
)


def rgba(text):
    """A computed colour as (r, g, b, alpha to two places): the minifier may write .45 as 8-digit hex."""
    parts = [float(x) for x in text[text.index("(") + 1:text.rindex(")")].split(",")]
    return tuple(int(x) for x in parts[:3]) + (round(parts[3] if len(parts) > 3 else 1.0, 2),)


class FoundationEndToEnd(AppTestCase):
    def paint(self, app):
        return app.driver.execute(PAINT, ACCENT_PROPS)

    def settled(self, app):
        # The stores' first round trips (settings, versions) have answered or failed: a round trip
        # of our own, asked after theirs, has come back, and their handlers have had a moment.
        app.invoke("settings_load")
        app.driver.execute_async("const done = arguments[0]; setTimeout(done, 300);")
        return self.paint(app)

    def screenshot(self, app, name):
        # The popover starts hidden and nothing can be drawn from a hidden window.
        self.assertEqual(app.invoke("plugin:window|show"), (True, None))
        app.driver.screenshot(os.path.join(ARTIFACTS, name))

    def restart(self, app, home):
        app.quit_without_answer()
        self.assertEqual(app.wait_exit(), 0)
        app.close(remove_home=False)
        return self.start(home)

    def test_a_fresh_popover_boots_in_ember_following_the_system(self):
        app = self.start()
        try:
            p = self.settled(app)
            self.assertEqual(p["view"], "popover")
            self.assertEqual(p["inline"], EMBER)
            self.assertIsNone(p["theme"])
            self.assertEqual(p["accent"], "ember")
            self.assertIsNone(p["storedTheme"])
            self.assertEqual(rgba(p["fill50"]), (0, 0, 0, 0.45))
            self.screenshot(app, "foundation-fresh-popover.png")
        finally:
            app.close()

    def test_stored_accent_and_theme_survive_a_restart_and_paint_at_boot(self):
        home = tempfile.mkdtemp(prefix="tallyfox-e2e-")
        try:
            app = self.start(home)
            app.driver.execute("localStorage.setItem('tallyfox.accent', 'green');"
                               "localStorage.setItem('tallyfox.theme', 'dark');")
            app = self.restart(app, home)
            # Painted from local storage by the boot, and kept once the settings answered.
            for p in (self.paint(app), self.settled(app)):
                self.assertEqual(p["inline"], GREEN)
                self.assertEqual(p["theme"], "dark")
                self.assertEqual(p["surface"], "#1c1816")
                self.assertEqual(rgba(p["fill50"]), (255, 255, 255, 0.45))
                self.assertEqual((p["accent"], p["storedTheme"]), ("green", "dark"))
            self.screenshot(app, "foundation-restart-green-dark.png")
            app.close(remove_home=False)
        finally:
            shutil.rmtree(home, ignore_errors=True)

    def test_an_unknown_stored_accent_paints_ember_and_is_replaced(self):
        home = tempfile.mkdtemp(prefix="tallyfox-e2e-")
        try:
            app = self.start(home)
            app.driver.execute("localStorage.setItem('tallyfox.accent', 'teal');"
                               "localStorage.setItem('tallyfox.theme', 'system');")
            app = self.restart(app, home)
            p = self.settled(app)
            self.assertEqual(p["inline"], EMBER)
            self.assertEqual(p["accent"], "ember")
            self.assertIsNone(p["theme"])
            app.close(remove_home=False)
        finally:
            shutil.rmtree(home, ignore_errors=True)

    def test_a_theme_patch_repaints_the_window_through_the_settings_event(self):
        app = self.start()
        try:
            self.settled(app)
            ok, value = app.invoke("settings_patch", {"patch": {"theme": "dark", "accent": "green"}})
            self.assertTrue(ok, value)
            app.driver.wait_for("return document.documentElement.getAttribute('data-theme') === 'dark'")
            p = self.paint(app)
            self.assertEqual(p["inline"], GREEN)
            self.assertEqual((p["accent"], p["storedTheme"]), ("green", "dark"))
        finally:
            app.close()

    def test_a_theme_change_in_the_settings_window_repaints_the_popover(self):
        app = self.start()
        try:
            self.settled(app)
            popover = app.driver.handles()[0]
            app.open_settings_window()
            ok, value = app.invoke("settings_patch", {"patch": {"theme": "light", "accent": "blue"}})
            self.assertTrue(ok, value)
            app.driver.switch(popover)
            app.driver.wait_for("return document.documentElement.getAttribute('data-theme') === 'light'")
            self.assertEqual(app.driver.execute("return localStorage.getItem('tallyfox.accent')"), "blue")
        finally:
            app.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
