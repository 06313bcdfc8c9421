"""The popover's popups, the provider strip's end and the settings' windows note as a user meets
them, with the real app and the stand-in tool: on a first open, with the consent card and the CLI
update banner under the footer, every popup lies whole in the window and takes the clicks at its
own buttons; the selected last provider tab lies clear of the strip's edge fade; the settings
tell a quota's windows apart when a window's own label holds a middle dot; Escape, a real key
press, closes the open popup before it hides the popover, and a popup left open at a hide is gone
when the popover is shown again."""
import json
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ARTIFACTS, AppTestCase, AppUnderTest, wait_until  # noqa: E402
from popover_notices_e2e import FIXED_DAY, PopoverCase, sample_binary  # noqa: E402

# What opens each popup, the popup, and what to do in it before its buttons are judged.
POPUPS = [
    # A picked day brings the Clear button.
    ("day picker", "button[aria-label='Pick days']", ".day-picker",
     "document.querySelector('.day-picker .dp-day:not(:disabled)').click()"),
    ("config picker", ".config-button", ".config-menu", None),
    ("currency", "footer button[title='Currency']", ".drop-panel", None),
    ("export", "footer button[title='Export']", ".drop-panel", None),
    ("more", "footer button[title='More']", ".drop-panel", None),
]

# Each button of the popup: its name, its box, whether the box lies in the window, and what the
# page finds at its centre.
BUTTONS = r"""
const popup = document.querySelector(arguments[0]);
const name = (b) => b ? (b.getAttribute('aria-label') || b.textContent.trim()) : null;
return [...popup.querySelectorAll('button')].map(b => {
  const r = b.getBoundingClientRect();
  const x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
  const hit = document.elementFromPoint(x, y);
  return {button: name(b), centre: [Math.round(x), Math.round(y)],
          box: [r.left, r.top, r.right, r.bottom].map(Math.round),
          inWindow: r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight,
          itself: !!hit && b.contains(hit),
          found: hit ? (name(hit.closest('button')) || String(hit.className) || hit.tagName) : null};
});
"""


def next_frames(app):
    """Two frames drawn, so that a capture shows what the page holds now."""
    app.driver.execute_async("const done = arguments[0];"
                             "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")


class PopupsOverTheCards(PopoverCase):
    def first_open(self):
        """The app as a new user opens it: the consent card and the CLI update banner shown."""
        app = self.start_app()
        self.assertEqual(app.invoke("check_updates", {"force": True})[0], True)
        app.driver.wait_for("return !!document.querySelector('.below .cli-banner')", timeout=60)
        app.driver.wait_for("return !!document.querySelector('.below .consent button')", timeout=30)
        return app

    def open_popup(self, app, opener, popup):
        app.driver.execute("document.querySelector(arguments[0]).click()", opener)
        # Judged at rest: the menus rise into place.
        app.driver.wait_for(f"const p = document.querySelector({json.dumps(popup)});"
                            "return !!p && p.getAnimations().length === 0")

    def test_every_popup_lies_whole_in_the_window_and_takes_its_own_clicks(self):
        app = self.first_open()
        size = app.driver.execute("return [innerWidth, innerHeight]")
        self.assertEqual(size[1], 684, size)
        wrong = []
        for name, opener, popup, prepare in POPUPS:
            self.open_popup(app, opener, popup)
            if prepare:
                app.driver.execute(prepare)
            buttons = app.driver.execute(BUTTONS, popup)
            self.assertGreater(len(buttons), 1, name)
            if name == "day picker":
                self.assertTrue({"Clear", "Done"} <= {b["button"] for b in buttons}, buttons)
            next_frames(app)
            self.screenshot(app, f"popover-popup-{name.replace(' ', '-')}.png")
            wrong += [(name, b) for b in buttons if not (b["inWindow"] and b["itself"])]
            app.driver.execute("document.querySelector(arguments[0]).click()", opener)
            app.driver.wait_for(f"return !document.querySelector({json.dumps(popup)})")
        self.assertEqual(wrong, [], f"window {size}: buttons cut or covered")

    def test_a_pointer_click_at_done_picks_the_days(self):
        app = self.first_open()
        self.open_popup(app, "button[aria-label='Pick days']", ".day-picker")
        day = app.driver.execute(
            "const d = document.querySelector('.day-picker .dp-day:not(:disabled)'); d.click();"
            "return d.getAttribute('aria-label');")
        x, y = app.driver.execute(
            "const b = [...document.querySelectorAll('.day-picker button')].find(b => b.textContent.trim() === 'Done');"
            "const r = b.getBoundingClientRect(); return [Math.round((r.left + r.right) / 2), Math.round((r.top + r.bottom) / 2)];")
        env = self.desktop.env()
        window = self.desktop.find_windows("--onlyvisible", "--name", "^TallyFox$")
        self.assertEqual(len(window), 1, window)
        geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window[0]], env=env, capture_output=True,
                             text=True, timeout=30, check=True).stdout
        g = dict(line.split("=", 1) for line in geo.split())
        subprocess.run(["xdotool", "mousemove", str(int(g["X"]) + x), str(int(g["Y"]) + y), "click", "1"], env=env,
                       check=True, timeout=30)
        # The picked day becomes the period; nothing else took the click.
        seen = ("const c = document.querySelector('.hero-caption'); const t = document.querySelector('.toast');"
                "return {picker: !!document.querySelector('.day-picker'), caption: c && c.textContent,"
                " toast: t && t.textContent};")
        got = wait_until(lambda: (lambda g: not g["picker"] and "Day (" in (g["caption"] or "") and g)(
            app.driver.execute(seen)), 30, f"Done's click at {(x, y)} to pick {day}",
            state=lambda: app.driver.execute(seen))
        self.assertIsNone(got["toast"], got)


class EscapeAndHideWithAPopupOpen(AppTestCase):
    """The popups as a keyboard user meets them: a window manager gives the popover the focus, the
    popover is brought up by a second start and Escape is a key press through the X server, so it
    takes the way any key takes into the page and the page's hide goes through the app."""
    desktop_options = {"window_manager": "openbox"}

    STATE = ("return {popup: !!document.querySelector(arguments[0]), hidden: window.__hidden,"
             " expanded: document.querySelector(arguments[1]).getAttribute('aria-expanded')};")

    def x(self, *argv):
        return subprocess.run(list(argv), env=self.desktop.env(), capture_output=True, text=True,
                              timeout=30).stdout

    def viewable(self, window):
        return "IsViewable" in self.x("xwininfo", "-id", window)

    def start_app(self):
        app = AppUnderTest(self.desktop, extra_env={"TALLYFOX_BIN": sample_binary(), "TALLYFOX_SAMPLE_TODAY": FIXED_DAY})
        self.addCleanup(app.close)
        app.driver.wait_for("return !!document.querySelector('[data-view]')", timeout=60)
        # Every hide the app makes reaches the page as this event.
        app.driver.execute_async(
            "const done = arguments[0]; window.__hidden = 0;"
            "window.__tallyfoxBridge.listen('tallyfox://hidden', () => { window.__hidden++; }).then(() => done(true));")
        return app

    def show(self, app):
        """The popover brought up by a second start and holding the focus; answers its X window."""
        # The pointer where a tray icon would be: the popover opens in the top right corner.
        self.x("xdotool", "mousemove", "1240", "28")
        app.second_start(self.desktop)
        window = wait_until(lambda: self.x("xdotool", "search", "--onlyvisible", "--name", "^TallyFox$").split(), 30,
                            "the popover's window mapped")
        self.assertEqual(len(window), 1, window)
        wait_until(lambda: self.x("xdotool", "getactivewindow").strip() == window[0], 30, "the popover to take the focus",
                   state=lambda: self.x("xdotool", "getactivewindow"))
        app.driver.wait_for("const el = document.querySelector('.hero-amount'); return el && el.textContent",
                            timeout=90)
        return window[0]

    def open_popup(self, app, opener, popup):
        app.driver.execute("document.querySelector(arguments[0]).click()", opener)
        app.driver.wait_for(f"return !!document.querySelector({json.dumps(popup)})")

    def test_escape_closes_the_open_popup_first_and_then_hides_the_popover(self):
        app = self.start_app()
        window = None
        for name, opener, popup, _ in POPUPS:
            with self.subTest(name):
                # Each popup from a shown popover, whatever an earlier one did.
                if window is None or not self.viewable(window):
                    window = self.show(app)
                before = app.driver.execute("return window.__hidden")
                self.open_popup(app, opener, popup)
                self.x("xdotool", "key", "Escape")
                got = wait_until(lambda: (lambda g: (not g["popup"] or g["hidden"] > before) and g)(
                    app.driver.execute(self.STATE, popup, opener)), 30, f"Escape to close the {name} or hide the popover",
                    state=lambda: app.driver.execute(self.STATE, popup, opener))
                self.assertEqual(got["hidden"], before, f"the first Escape hid the popover with the {name} popup open")
                self.assertEqual(got["expanded"], "false", got)
                # A hide the key had asked for would have been made before this answer.
                self.assertEqual(app.invoke("plugin:window|is_visible"), (True, True))
                self.assertTrue(self.viewable(window), f"the popover's window unmapped by Escape in the {name} popup")
        if not self.viewable(window):
            window = self.show(app)
        before = app.driver.execute("return window.__hidden")
        self.x("xdotool", "key", "Escape")
        wait_until(lambda: not self.viewable(window) and app.driver.execute("return window.__hidden") == before + 1, 30,
                   "the second Escape to hide the popover",
                   state=lambda: {"viewable": self.viewable(window), "hidden": app.driver.execute("return window.__hidden")})

    def test_a_popup_left_open_when_a_click_elsewhere_hides_the_popover_is_closed_at_the_next_show(self):
        # Somewhere else to click, clear of the popover in the top right corner.
        other = subprocess.Popen(["xterm", "-geometry", "60x12+20+560"], env=self.desktop.env(),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (other.terminate(), other.wait(30)))
        xterm = wait_until(lambda: self.x("xdotool", "search", "--onlyvisible", "--pid", str(other.pid)).split(), 60,
                           "the xterm's window mapped")[0]
        app = self.start_app()
        for name, opener, popup, _ in POPUPS:
            with self.subTest(name):
                window = self.show(app)
                before = app.driver.execute("return window.__hidden")
                self.open_popup(app, opener, popup)
                geo = dict(line.split("=", 1) for line in self.x("xdotool", "getwindowgeometry", "--shell", xterm).split())
                self.x("xdotool", "mousemove", str(int(geo["X"]) + int(geo["WIDTH"]) // 2),
                       str(int(geo["Y"]) + int(geo["HEIGHT"]) // 2), "click", "1")
                wait_until(lambda: not self.viewable(window) and app.driver.execute("return window.__hidden") == before + 1,
                           30, "the click elsewhere to hide the popover")
                self.show(app)
                next_frames(app)
                got = app.driver.execute(self.STATE, popup, opener)
                self.assertEqual((got["popup"], got["expanded"]), (False, "false"),
                                 f"the {name} popup left open at the hide is still open at the next show")


class ProviderStripEnd(PopoverCase):
    STRIP = r"""
const s = document.querySelector('.ptab-strip');
const a = s.querySelector('.ptab-active');
const box = (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
const st = getComputedStyle(s);
return {strip: box(s), tab: box(a), cost: box(a.querySelector('.ptab-cost')), text: a.textContent,
        mask: st.maskImage || st.webkitMaskImage || 'none',
        scroll: [s.scrollLeft, s.clientWidth, s.scrollWidth],
        last: a.closest('.ptab-cell') === s.lastElementChild};
"""

    def fade_start(self, got):
        """Where the strip's fade begins, from its computed mask (none: the strip does not fade)."""
        if got["mask"] == "none":
            return None
        m = re.search(r"calc\(100% - ([\d.]+)px\)", got["mask"])
        self.assertIsNotNone(m, got["mask"])
        return got["strip"][2] - float(m.group(1))

    def select(self, app, which):
        app.driver.execute(
            "const t = [...document.querySelectorAll('.ptab-strip .ptab:not(.ptab-muted)')];"
            "t[arguments[0] === 'last' ? t.length - 1 : 0].click();", which)

    def test_the_selected_last_tab_and_its_figure_lie_clear_of_the_edge_fade(self):
        app = self.start_app()
        # The strip overflows in the panel: the first tab selected, the fade marks more to the right.
        self.select(app, "first")
        start = wait_until(lambda: (lambda g: g["scroll"][0] == 0 and g)(app.driver.execute(self.STRIP)), 30,
                           "the strip at its start")
        self.assertGreater(start["scroll"][2], start["scroll"][1], start)
        self.assertIsNotNone(self.fade_start(start), start)

        self.select(app, "last")

        # The strip scrolls there smoothly: its figure is clear of the fade a few frames before the
        # tab's end reaches the strip's, so both are waited for together.
        def clear():
            got = app.driver.execute(self.STRIP)
            fade = self.fade_start(got)
            return (got["last"] and got["cost"][2] <= (got["strip"][2] if fade is None else fade)
                    and got["tab"][2] <= got["strip"][2] + 0.5 and got)
        wait_until(clear, 30, "the last tab and its figure clear of the fade and inside the strip",
                   state=lambda: app.driver.execute(self.STRIP))
        self.screenshot(app, "popover-strip-last-tab.png")


class WindowsNote(PopoverCase):
    def test_the_windows_note_keeps_its_separator_in_the_page(self):
        app = self.start_app()
        app.open_settings_window()
        app.driver.execute(
            "[...document.querySelectorAll('.stg-row-btn')]"
            ".find(b => b.querySelector('.stg-row-name').textContent === 'Claude').click();")
        text, rendered = app.driver.wait_for(
            "const n = [...document.querySelectorAll('.stg-note')].find(n => n.textContent.includes('Opus'));"
            "return n && [n.textContent, n.innerText];", timeout=60)
        # The stand-in's Claude: "5-hour", "Weekly", "Weekly · Opus" and "Weekly · Sonnet".
        self.assertRegex(text, "^5-hour \\d+%  \u00b7  Weekly \\d+%  \u00b7  Weekly \u00b7 Opus \\d+%"
                               "  \u00b7  Weekly \u00b7 Sonnet \\d+%$")
        # What the page draws: two blanks each side of the dot between windows, one inside a label.
        self.assertEqual(rendered.strip(), text, (rendered, text))
        self.assertEqual(len(rendered.split("  \u00b7  ")), 4, rendered)
        wait_until(lambda: app.invoke("plugin:window|title") == (True, "Claude - TallyFox"), 30, "the Claude pane's title")
        next_frames(app)
        app.driver.screenshot(os.path.join(ARTIFACTS, "settings-windows-note.png"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
