"""The settings window in the real app: the tray's update request lands on About, a daily budget
goes through config.json to the popover, an accent repaints the popover, an accent, a budget and a
dock preference that a full disk cannot store go back and say why, and screenshots of the panes in
both themes."""
import errno
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ARTIFACTS, AppTestCase, HttpsService, wait_until  # noqa: E402
from popover_notices_e2e import contrast, rgba  # noqa: E402

TRAY_ITEM = "tallyfox-tray"
RELEASES = "/repos/ravelinworks/tallyfox/releases"


def sample_binary():
    return os.path.abspath(os.path.join(os.environ.get("TALLYFOX_BUILD_DIR", "build"), "tools", "tallyfox-sample",
                                        "tallyfox-sample"))


class SettingsEndToEnd(AppTestCase):
    desktop_options = {"window_manager": "openbox", "tray": True}

    def launch(self):
        """The test build with the stand-in tool; its update check asks a local releases list,
        which this test keeps in `self.releases`."""
        self.releases = HttpsService({RELEASES: lambda request: (200, json.dumps([{"tag_name": "v0.9.28",
                                                                                  "assets": []}]))})
        self.addCleanup(self.releases.close)
        app = self.start(extra_env={"TALLYFOX_BIN": sample_binary()},
                         endpoints={"releases": self.releases.url, "ca_file": self.releases.ca_file})
        self.addCleanup(app.close)
        return app

    def release_checks(self):
        return len([p for _m, p, _h in self.releases.requests if p.startswith(RELEASES)])

    def settings_handle(self, app, before):
        """The settings window's handle once it shows, with the driver switched to it."""
        handle = wait_until(lambda: [h for h in app.driver.handles() if h not in before], 30,
                            "the settings window")[0]
        app.driver.switch(handle)
        app.driver.wait_for("return !!document.querySelector('[data-view=settings] .stg-pane')", timeout=30)
        return handle

    def wait_title(self, app, title):
        wait_until(lambda: app.invoke("plugin:window|title") == (True, title), 30, f"the title {title!r}")

    def select(self, app, label, value):
        app.driver.execute(
            "const s = document.querySelector(`select[aria-label='${arguments[0]}']`);"
            "s.value = arguments[1]; s.dispatchEvent(new Event('change', {bubbles: true}));",
            label, value)

    def test_tray_check_for_updates_opens_about_and_checks_each_time(self):
        app = self.launch()
        tray = self.desktop.tray
        item = tray.wait_item(TRAY_ITEM, app=app)
        before = set(app.driver.handles())
        tray.click(item, "Check for Updates")
        self.settings_handle(app, before)
        self.wait_title(app, "About - TallyFox")
        # The check the click asked for has answered once the pane checks no more: the note may show
        # an earlier check's answer meanwhile, and a second click would then join the one under way.
        note = app.driver.wait_for(
            "const n = document.querySelector('.stg-status');"
            "const checking = [...document.querySelectorAll('button')].some(b => b.textContent === 'Checking...');"
            "return !checking && n && n.textContent.trim() !== '' && !n.textContent.startsWith('Checking')"
            " && n.textContent;",
            timeout=60)
        # The stand-in tool answers its own update question; the app's comes from the releases list.
        self.assertEqual(note, "CLI 1.5.0 is available (you have 1.4.2).")
        # The popover may have asked once at start as well; the About pane's check asked at least once.
        self.assertGreaterEqual(self.release_checks(), 1)
        checked = self.release_checks()
        # The same request again, with a fresh cached answer: it still checks.
        tray.click(item, "Check for Updates")
        wait_until(lambda: self.release_checks() > checked, 60, "a second check")

    def test_budget_reaches_config_and_popover_and_accent_repaints(self):
        app = self.launch()
        popover = app.driver.handles()[0]
        app.driver.execute_async(
            "const done = arguments[0]; window.__budgetSeen = [];"
            "window.__tallyfoxBridge.listen('tallyfox://budget-changed', p => window.__budgetSeen.push(p))"
            ".then(() => done(true));")
        before = set(app.driver.handles())
        app.open_settings_window()
        self.settings_handle(app, before)
        app.driver.wait_for("const s = document.querySelector(\"select[aria-label='Daily budget']\");"
                            "return s && [...s.options].some(o => o.textContent === '$25');", timeout=30)
        self.select(app, "Daily budget", "25")
        config = os.path.join(app.home, ".config", "tallyfox", "config.json")

        def stored():
            try:
                with open(config) as f:
                    return json.load(f).get("budget", {}).get("daily")
            except (OSError, ValueError):
                return None

        wait_until(lambda: stored() == 25.0, 30, "budget.daily 25 in config.json")
        app.driver.execute("document.querySelector(\"button[aria-label='Green']\").click()")
        app.driver.switch(popover)
        seen = app.driver.wait_for("return window.__budgetSeen.length > 0 && window.__budgetSeen.at(-1)")
        self.assertEqual(seen.get("costDisplay"), 25.0)
        app.driver.wait_for(
            "return getComputedStyle(document.documentElement).getPropertyValue('--brand-accent').trim()"
            ".toUpperCase() === '#30D158'", timeout=30)

    def full_config_folder(self):
        """A home whose config folder is a 64 KiB tmpfs, for the test to fill. Mounting needs root
        (CI runs the e2e tests as root); elsewhere the test is skipped."""
        home = tempfile.mkdtemp(prefix="tallyfox-e2e-full-")
        self.addCleanup(shutil.rmtree, home, True)
        folder = os.path.join(home, ".config", "tallyfox")
        os.makedirs(folder)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs", folder],
                                 capture_output=True, text=True)
        if mounted.returncode != 0:
            self.skipTest("cannot mount a small tmpfs as the config folder (needs root): "
                          + (mounted.stderr.strip() or f"mount exited {mounted.returncode}"))
        self.addCleanup(subprocess.run, ["umount", "-l", folder], capture_output=True)
        return home, folder

    def test_an_accent_that_a_full_disk_cannot_store_goes_back_and_says_why(self):
        home, folder = self.full_config_folder()
        settings_file = os.path.join(folder, "windows-settings.json")
        with open(settings_file, "w") as f:
            json.dump({"accent": "blue"}, f)
        app = self.start(home=home, extra_env={"TALLYFOX_BIN": sample_binary()})
        self.addCleanup(app.close)
        before = set(app.driver.handles())
        app.open_settings_window()
        self.settings_handle(app, before)
        checked = "return [...document.querySelectorAll('[role=radiogroup][aria-label=Accent] [aria-checked=true]')]" \
                  ".map(b => b.getAttribute('aria-label')).join(',')"
        app.driver.wait_for(checked + " === 'Blue'", timeout=30)

        # Fill the disk only now, once the app has written what it writes at start.
        self.fill(folder)

        app.driver.execute("document.querySelector(\"button[aria-label='Pink']\").click()")
        alert = app.driver.wait_for(
            "const g = [...document.querySelectorAll('section.stg-group')]"
            ".find(s => s.querySelector('h2')?.textContent === 'Display');"
            "const a = g && g.querySelector('[role=alert]'); return a && a.textContent;", timeout=30)
        self.assertIn("No space left on device", alert)
        self.assertIn(settings_file, alert)
        self.assertEqual(app.driver.execute(checked), "Blue")
        self.assertEqual(app.driver.execute(
            "return getComputedStyle(document.documentElement).getPropertyValue('--brand-accent').trim()"
            ".toUpperCase()"), "#0A84FF")
        app.driver.screenshot(os.path.join(ARTIFACTS, "settings-accent-full-disk.png"))
        with open(settings_file) as f:
            self.assertEqual(json.load(f).get("accent"), "blue")

    def fill(self, folder):
        fd = os.open(os.path.join(folder, "ballast"), os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while True:
                os.write(fd, b"x" * 4096)
        except OSError as e:
            self.assertEqual(e.errno, errno.ENOSPC)
        finally:
            os.close(fd)

    def group_alert(self, app, title):
        return app.driver.wait_for(
            "const g = [...document.querySelectorAll('section.stg-group')]"
            f".find(s => s.querySelector('h2')?.textContent === {json.dumps(title)});"
            "const a = g && g.querySelector('[role=alert]'); return a && a.textContent;", timeout=30)

    def test_a_budget_and_a_dock_preference_that_a_full_disk_cannot_store_go_back_and_say_why(self):
        home, folder = self.full_config_folder()
        config_file = os.path.join(folder, "config.json")
        dock_file = os.path.join(folder, "windows-dock.json")
        with open(config_file, "w") as f:
            json.dump({"budget": {"daily": 25}}, f)
        with open(dock_file, "w") as f:
            json.dump({"keepExpanded": False}, f)
        stored = {p: open(p, "rb").read() for p in (config_file, dock_file)}
        app = self.start(home=home, extra_env={"TALLYFOX_BIN": sample_binary()})
        self.addCleanup(app.close)
        before = set(app.driver.handles())
        app.open_settings_window()
        self.settings_handle(app, before)
        budget = "return document.querySelector(\"select[aria-label='Daily budget']\").value"
        app.driver.wait_for(budget + " === '25'", timeout=30)
        self.fill(folder)

        self.select(app, "Daily budget", "50")
        alert = self.group_alert(app, "Alerts")
        self.assertIn("No space left on device", alert)
        self.assertIn("config.json", alert)
        app.driver.wait_for(budget + " === '25'", timeout=30)

        expanded = "return document.querySelector(\"[aria-label='Keep the Capacity Dock expanded']\")" \
                   ".getAttribute('aria-checked')"
        self.assertEqual(app.driver.execute(expanded), "false")
        app.driver.execute("document.querySelector(\"[aria-label='Keep the Capacity Dock expanded']\").click()")
        alert = self.group_alert(app, "Capacity Dock")
        self.assertIn("No space left on device", alert)
        self.assertIn(dock_file, alert)
        app.driver.wait_for(expanded + " === 'false'", timeout=30)
        app.driver.screenshot(os.path.join(ARTIFACTS, "settings-budget-dock-full-disk.png"))
        for path, content in stored.items():
            with open(path, "rb") as f:
                self.assertEqual(f.read(), content, path)

    def show_section(self, app, sidebar):
        app.driver.execute(
            "[...document.querySelectorAll('.stg-row-btn')]"
            ".find(b => b.querySelector('.stg-row-name').textContent === arguments[0]).click();", sidebar)
        self.wait_title(app, f"{sidebar} - TallyFox")

    def test_screenshots_of_the_panes(self):
        app = self.launch()
        before = set(app.driver.handles())
        app.open_settings_window()
        self.settings_handle(app, before)
        for theme in ("light", "dark"):
            # Theme sits in General's System group.
            self.show_section(app, "General")
            app.driver.wait_for("return !!document.querySelector(\"select[aria-label='Theme']\")", timeout=30)
            self.select(app, "Theme", theme)
            app.driver.wait_for(f"return document.documentElement.dataset.theme === '{theme}'")
            for sidebar, name in (("General", "general"), ("Codex", "provider"), ("About", "about")):
                self.show_section(app, sidebar)
                time.sleep(0.2)  # a frame or two for the new pane to paint
                app.driver.screenshot(os.path.join(ARTIFACTS, f"settings-{name}-{theme}.png"))
    def test_the_about_chip_reads_over_its_whole_gradient_in_both_themes(self):
        app = self.launch()
        before = set(app.driver.handles())
        app.open_settings_window()
        self.settings_handle(app, before)
        look = ("const c = getComputedStyle(document.querySelector('.stg-chip-about'));"
                "return [c.color, c.backgroundImage.match(/rgba?\\([^)]*\\)/g)];")
        for theme in ("light", "dark"):
            self.show_section(app, "General")
            app.driver.wait_for("return !!document.querySelector(\"select[aria-label='Theme']\")", timeout=30)
            self.select(app, "Theme", theme)
            app.driver.wait_for(f"return document.documentElement.dataset.theme === '{theme}'")
            ink, stops = app.driver.execute(look)
            self.assertEqual(len(stops), 2, stops)
            for stop in stops:
                # The chip's own ground is opaque: nothing behind it shows through.
                self.assertEqual(rgba(stop)[3], 1, stop)
                self.assertGreaterEqual(contrast(rgba(ink), rgba(stop)), 4.5, (theme, ink, stop))


if __name__ == "__main__":
    unittest.main(verbosity=2)
