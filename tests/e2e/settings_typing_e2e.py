"""What a user types into the settings window shows on the screen, and so does what Save then
changes, on a desktop without a GPU and without a compositor (the app then draws its views in
software, uncomposited): in a Chinese desktop's locale with no input method set up, where GTK
takes its XIM input method, which gives the view an X window of its own at the first key; in
English, where GTK takes its own simple input method; and in English with XIM chosen. Keys are
real X key events into the window the pointer clicked, and each is judged on the screen's pixels:
the API key field shows one dot more after each key, and after Save the label above it spans "A
key is stored" and the emptied field its placeholder."""
import json
import math
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dock_desk import read_ppm, sample_binary  # noqa: E402
from harness import AppTestCase, require_command, wait_until  # noqa: E402

# The locale as a desktop session sets it, with nothing else overriding it.
ZH = {"LANG": "zh_CN.UTF-8", "LANGUAGE": "", "LC_ALL": "", "LC_MESSAGES": "", "LC_CTYPE": ""}
EN = {"LANG": "C.UTF-8", "LANGUAGE": "", "LC_ALL": "", "LC_MESSAGES": "", "LC_CTYPE": ""}
# Settings that would choose an input method other than GTK's default for the locale.
INPUT_METHOD_ENV = ("GTK_IM_MODULE", "XMODIFIERS", "QT_IM_MODULE")

FIELD = "input[aria-label='Z.ai API key']"
# Page expressions of what the pointer clicks.
FIELD_ELEMENT = f"document.querySelector(\"{FIELD}\")"
SAVE_ELEMENT = "[...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Save and Connect')"
# Each key typed, one at a time: letters, a digit, and characters typed with Shift.
KEYS = "zk-E2E7"
# The screen may lag the page by a frame or two; a busy machine makes that long.
SHOWN_LIMIT = 60

# A pixel is ink when its colour is this far (summed over R, G and B) from the area's commonest.
INK = 150
# A password dot's ink is a few pixels each way; a caret is one pixel wide.
DOT_MAX = 6
# How far a label's ink may lie inside its text's box: the side bearings of its first and last glyph.
BEARING = 3

# The content box of the element matched by arguments[0] (inside its border and padding), in page pixels.
CONTENT_BOX = r"""
const e = document.querySelector(arguments[0]);
if (!e) return null;
const r = e.getBoundingClientRect(), s = getComputedStyle(e), n = (p) => parseFloat(s[p]);
return [r.left + n('borderLeftWidth') + n('paddingLeft'), r.top + n('borderTopWidth') + n('paddingTop'),
        r.right - n('borderRightWidth') - n('paddingRight'), r.bottom - n('borderBottomWidth') - n('paddingBottom')];
"""
# The first row label of the settings group titled arguments[0]: its text and its text's box.
GROUP_LABEL = r"""
const g = [...document.querySelectorAll('section.stg-group')]
  .find(s => s.querySelector('h2')?.textContent === arguments[0]);
const l = g && g.querySelector('.stg-row-label');
if (!l) return null;
const range = document.createRange();
range.selectNodeContents(l);
const b = range.getBoundingClientRect();
return [l.textContent, [b.left, b.top, b.right, b.bottom]];
"""
# The placeholder an empty field arguments[0] shows and its text's box, laid out as the field sets it.
PLACEHOLDER = r"""
const e = document.querySelector(arguments[0]);
if (!e || e.value !== '') return null;
const r = e.getBoundingClientRect(), s = getComputedStyle(e), n = (p) => parseFloat(s[p]);
const pen = document.createElement('canvas').getContext('2d');
pen.font = s.font;
const left = r.left + n('borderLeftWidth') + n('paddingLeft');
return [e.placeholder, [left, r.top + n('borderTopWidth') + n('paddingTop'), left + pen.measureText(e.placeholder).width,
                        r.bottom - n('borderBottomWidth') - n('paddingBottom')]];
"""


def ink_runs(image):
    """The runs of `image`'s columns that hold ink, as (first column, last column, first row, last
    row of their ink), left to right."""
    w, h, data = image
    counts = {}
    for y in range(h):
        for x in range(w):
            i = (y * w + x) * 3
            key = data[i:i + 3]
            counts[key] = counts.get(key, 0) + 1
    ground = max(counts, key=counts.get)
    runs = []
    for x in range(w):
        inked = [y for y in range(h)
                 if sum(abs(a - b) for a, b in zip(data[(y * w + x) * 3:(y * w + x) * 3 + 3], ground)) > INK]
        if not inked:
            continue
        if runs and runs[-1][1] == x - 1:
            first, _, high, low = runs[-1]
            runs[-1] = (first, x, min(high, inked[0]), max(low, inked[-1]))
        else:
            runs.append((x, x, inked[0], inked[-1]))
    return runs


def dots_and_other(image):
    """How many password dots `image` shows, and the runs of any other ink (a caret aside)."""
    dots, other = 0, []
    for first, last, high, low in ink_runs(image):
        width, height = last - first + 1, low - high + 1
        if width == 1:
            continue  # the caret
        if width <= DOT_MAX and height <= DOT_MAX:
            dots += 1
        else:
            other.append((first, last, high, low))
    return dots, other


class SettingsTyping(AppTestCase):
    # No compositor: without a GPU the views draw in software and straight into their windows.
    desktop_options = {"window_manager": "openbox"}

    @classmethod
    def setUpClass(cls):
        for tool in ("xdotool", "import", "xwininfo"):
            require_command(tool)
        installed = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
        if "zh_CN.utf8" not in installed:
            raise AssertionError("the zh_CN.UTF-8 locale is not generated (scripts/setup does it)")
        # As on a desktop with no input method set up: GTK picks the locale's default.
        cls.saved_env = {k: os.environ.pop(k) for k in INPUT_METHOD_ENV if k in os.environ}
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        os.environ.update(cls.saved_env)

    def x(self, *argv):
        return subprocess.run(list(map(str, argv)), env=self.desktop.env(), capture_output=True, text=True,
                              timeout=60, check=True).stdout

    def capture(self, box):
        """The screen's pixels in `box` (left, top, right, bottom; screen pixels, rounded outwards)."""
        left, top = math.floor(box[0]), math.floor(box[1])
        width, height = math.ceil(box[2]) - left, math.ceil(box[3]) - top
        out = subprocess.run(["import", "-window", "root", "-crop", f"{width}x{height}+{left}+{top}",
                              "+repage", "-depth", "8", "ppm:-"],
                             env=self.desktop.env(), capture_output=True, timeout=60, check=True).stdout
        return read_ppm(out)

    def on_screen(self, box):
        """`box` (page pixels) in screen pixels: the view fills its window's client area."""
        return (self.origin[0] + box[0], self.origin[1] + box[1], self.origin[0] + box[2], self.origin[1] + box[3])

    def click(self, app, element):
        """Clicks the middle of the page's `element` (an expression) with the pointer, as a user does."""
        r = app.driver.execute(f"const r = {element}.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom];")
        x, y = self.on_screen(r)[0:2]
        self.x("xdotool", "mousemove", round(x + (r[2] - r[0]) / 2), round(y + (r[3] - r[1]) / 2), "click", "1")

    def view_has_own_window(self):
        """Whether the settings window's view has an X window of its own (GTK's own children of
        a window are input-only)."""
        children = [line.split()[0] for line in self.x("xwininfo", "-children", "-id", self.window).splitlines()
                    if line.strip().startswith("0x")]
        return any("Class: InputOutput" in self.x("xwininfo", "-id", c) for c in children)

    def shown_dots(self, app):
        box = self.on_screen(app.driver.execute(CONTENT_BOX, FIELD))
        return dots_and_other(self.capture(box))

    def wait_dots(self, app, count, after):
        """Waits for the field on the screen to show `count` dots and no other ink."""
        wait_until(lambda: self.shown_dots(app) == (count, []), SHOWN_LIMIT,
                   f"{count} password dots and no other ink in the API key field on the screen {after}",
                   state=lambda: "dots, other ink (columns, rows): %r; the page holds %r" % (
                       self.shown_dots(app), app.driver.execute(f"return {FIELD_ELEMENT}.value")))

    def text_ink(self, app, script, arg):
        """The text the page shows where `script` (GROUP_LABEL, PLACEHOLDER) finds it, its box's
        columns and where its ink lies on the screen (first and last column), read from a little
        before the box to well past it."""
        found = app.driver.execute(script, arg)
        if not found:
            return None
        text, box = found
        left, top, right, bottom = self.on_screen(box)
        runs = ink_runs(self.capture((left - 8, top, right + 24, bottom)))
        start = math.floor(left - 8)
        ink = (start + runs[0][0], start + runs[-1][1]) if runs else None
        return text, (left, right), ink

    def wait_text(self, app, script, arg, text, what):
        """Waits for the page to show `text` where `script` finds it and for the screen's ink there
        to span that text's box."""
        def spans():
            seen = self.text_ink(app, script, arg)
            if not seen or seen[0] != text or not seen[2]:
                return False
            (left, right), ink = seen[1], seen[2]
            return left - 1 <= ink[0] <= left + BEARING and right - BEARING - 1 <= ink[1] <= right
        wait_until(spans, SHOWN_LIMIT, f"{what} {text!r} drawn on the screen",
                   state=lambda: "page text, its box's columns, its ink's columns on the screen: %r"
                   % (self.text_ink(app, script, arg),))

    def type_and_save(self, locale_env, input_method_env=None, own_window=False):
        env = {"TALLYFOX_BIN": sample_binary(), **locale_env, **(input_method_env or {})}
        app = self.start(extra_env=env)
        self.addCleanup(app.close)
        d = app.driver
        app.open_settings_window(timeout=60)
        d.wait_for("return [...document.querySelectorAll('.stg-row-btn .stg-row-name')]"
                   ".some(n => n.textContent === 'Z.ai')", timeout=60)
        d.execute("[...document.querySelectorAll('.stg-row-btn')]"
                  ".find(b => b.querySelector('.stg-row-name').textContent === 'Z.ai').click()")
        d.wait_for(f"return !!{FIELD_ELEMENT}", timeout=30)
        self.window = wait_until(lambda: self.desktop.find_windows("--onlyvisible", "--name", "^Z.ai - TallyFox$"),
                                 30, "the settings window on the Z.ai pane")[0]
        info = self.x("xwininfo", "-id", self.window)
        pick = lambda key: int(next(l for l in info.splitlines() if key in l).split(":")[1])  # noqa: E731
        self.origin = (pick("Absolute upper-left X"), pick("Absolute upper-left Y"))
        # The judge reads the screen right before anything is typed.
        self.wait_text(app, GROUP_LABEL, "API key", "No key stored", "the API key label")

        self.click(app, FIELD_ELEMENT)
        d.wait_for(f"return document.activeElement === {FIELD_ELEMENT}", timeout=30)
        for n, key in enumerate(KEYS, 1):
            self.x("xdotool", "type", "--delay", "0", key)
            d.wait_for(f"return {FIELD_ELEMENT}.value === {json.dumps(KEYS[:n])}", timeout=60)
            if n == 1:
                # The path each case is here for: XIM asks for an X window for the view.
                self.assertEqual(self.view_has_own_window(), own_window,
                                 "whether the input method gave the view an X window of its own")
            self.wait_dots(app, n, f"after typing {KEYS[:n]!r}")

        self.click(app, SAVE_ELEMENT)
        self.wait_text(app, GROUP_LABEL, "API key", "A key is stored", "after Save, the API key label")
        self.wait_text(app, PLACEHOLDER, FIELD, "Replace the stored key", "after Save, the emptied field's placeholder")

    def test_typing_in_chinese_on_the_default_input_method_shows(self):
        self.type_and_save(ZH, own_window=True)

    def test_typing_in_english_on_the_default_input_method_shows(self):
        self.type_and_save(EN)

    def test_typing_in_english_on_xim_shows(self):
        self.type_and_save(EN, {"GTK_IM_MODULE": "xim"}, own_window=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
