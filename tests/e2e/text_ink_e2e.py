"""No text of the popover, the settings window or the Capacity Dock loses ink to a clip, in a
Chinese desktop's locale (LANG=zh_CN.UTF-8) with either Debian CJK face (WenQuanYi Micro Hei as
installed, Noto Sans CJK through a fontconfig of the test's own) and in English, in the real app;
and Latin text keeps the Latin face English draws in. Ink is judged on the screen's pixels, since
the text boxes' own rectangles do not show it: each view is captured as shown, then again with the
clips of its texts opened (gradient text in a plain colour, overflow visible up and down); any ink
the second has above or below a text's box that the first lacks was cut off."""
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dock_desk import DockDesktop, read_ppm, sample_binary  # noqa: E402
from harness import ARTIFACTS, require_command, wait_until  # noqa: E402

# The locale as a desktop session sets it, with nothing else overriding it.
ZH = {"LANG": "zh_CN.UTF-8", "LANGUAGE": "", "LC_ALL": "", "LC_MESSAGES": "", "LC_CTYPE": ""}
LOCALES = {
    "zh_CN.UTF-8": ZH,
    "zh_CN.UTF-8 Noto CJK": ZH,
    "C.UTF-8": {"LANG": "C.UTF-8", "LANGUAGE": "", "LC_ALL": "", "LC_MESSAGES": "", "LC_CTYPE": ""},
}
# fonts-noto-cjk as scripts/setup unpacks it (never installed, so no other test sees it).
NOTO_CJK = "/var/cache/tallyfox-test-fonts/noto-cjk/root"
# A desktop with only DejaVu and Noto CJK, configured as Debian does once the package is installed.
NOTO_FONTS_CONF = """<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
  <dir>/usr/share/fonts/truetype/dejavu</dir>
  <dir>{noto}/usr/share/fonts/opentype/noto</dir>
  <cachedir>{cache}</cachedir>
  <include ignore_missing="yes">/etc/fonts/conf.d</include>
  <include>{noto}/usr/share/fontconfig/conf.avail/70-fonts-noto-cjk.conf</include>
</fontconfig>
"""
# The faces each start has for Latin text, monospaced Latin and Han text (None: no Han to check).
FACES = {
    "zh_CN.UTF-8": ("DejaVu Sans", "DejaVu Sans Mono", "WenQuanYi Micro Hei"),
    "zh_CN.UTF-8 Noto CJK": ("DejaVu Sans", "DejaVu Sans Mono", "Noto Sans CJK SC"),
    "C.UTF-8": ("DejaVu Sans", "DejaVu Sans Mono", None),
}
# A pixel shows cut ink when, with the clips open, it moves by more than this towards the text's
# colour, and twice as much towards it as aside (a neighbour drawn a shade differently moves aside).
INK_STEP = 24
# Drawn in a corner while the clips are open, so that a capture is known to show that state.
MARK = (255, 0, 255)
MARK_SIZE = 6

# Finds, under arguments[0], every shown text with a clip on it (overflow, or a gradient clipped
# to the glyphs) on itself or on a wrapper about two of its lines tall at most; tags the clipping
# elements with data-ink and answers [[name, text, box, gradient, font size, ink]]: the box in page
# pixels, the ink the colour its glyphs take with the clips open.
TEXTS = r"""
const root = document.querySelector(arguments[0]);
if (!root) return null;
const out = [];
const clips = (s) => s.overflowX !== 'visible' || s.overflowY !== 'visible';
const gradient = (s) => s.backgroundClip === 'text' || s.webkitBackgroundClip === 'text';
const first = (s) => (s.backgroundImage.match(/(rgba?|color)\([^()]*\)/) || ['rgb(128, 64, 32)'])[0];
const pen = document.createElement('canvas').getContext('2d', {willReadFrequently: true});
const rgba = (colour) => {
  pen.clearRect(0, 0, 1, 1); pen.fillStyle = colour; pen.fillRect(0, 0, 1, 1);
  const d = pen.getImageData(0, 0, 1, 1).data;
  return [d[0], d[1], d[2], d[3] / 255];
};
for (const el of root.querySelectorAll('*')) {
  const own = [...el.childNodes].filter(n => n.nodeType === 3 && n.textContent.trim());
  if (!own.length) continue;
  const s = getComputedStyle(el);
  if (s.visibility !== 'visible' || Number(s.opacity) === 0) continue;
  const r = el.getBoundingClientRect();
  if (r.width < 1 || r.height < 1) continue;
  const line = parseFloat(s.fontSize) * 2.4;
  const chain = [];
  for (let e = el; e && e !== root; e = e.parentElement) {
    if (e !== el && e.getBoundingClientRect().height > line) break;
    const c = getComputedStyle(e);
    if (clips(c) || gradient(c)) chain.push(e);
  }
  if (!chain.length) continue;
  const c = (el.getAttribute('class') || '').trim();
  out.push([el.tagName.toLowerCase() + (c ? '.' + c.split(/\s+/).join('.') : ''),
            own.map(n => n.textContent.trim()).join(' ').slice(0, 40),
            [r.left, r.top, r.right, r.bottom], gradient(s), parseFloat(s.fontSize),
            rgba(gradient(s) ? first(s) : (s.webkitTextFillColor || s.color))]);
  for (const e of chain) e.setAttribute('data-ink', '');
}
return out;
"""

# Opens the clips of the tagged elements: up and down only (overflow-x: clip keeps a long text's
# ellipsis and width as they were), with the minimum size a scroll container had; gradient text
# takes its first colour. A mark in the corner says the page shows this state.
OPEN = r"""
for (const e of document.querySelectorAll('[data-ink]')) {
  e.setAttribute('data-ink', e.getAttribute('style') || '');
  const s = getComputedStyle(e);
  if (s.overflowX !== 'visible' || s.overflowY !== 'visible') {
    if (s.minWidth === 'auto') e.style.setProperty('min-width', '0', 'important');
    if (s.minHeight === 'auto') e.style.setProperty('min-height', '0', 'important');
    e.style.setProperty('overflow-x', s.overflowX === 'visible' ? 'visible' : 'clip', 'important');
    e.style.setProperty('overflow-y', 'visible', 'important');
  }
  if (s.backgroundClip === 'text' || s.webkitBackgroundClip === 'text') {
    const first = (s.backgroundImage.match(/(rgba?|color)\([^()]*\)/) || ['rgb(128, 64, 32)'])[0];
    for (const p of ['background-image', 'animation'])
      e.style.setProperty(p, 'none', 'important');
    for (const p of ['background-clip', '-webkit-background-clip'])
      e.style.setProperty(p, 'border-box', 'important');
    e.style.setProperty('color', first, 'important');
    e.style.setProperty('-webkit-text-fill-color', first, 'important');
  }
}
const m = document.createElement('div');
m.id = 'ink-mark';
m.style.cssText = `position: fixed; left: ${arguments[1]}px; top: ${arguments[2]}px;`
  + ` width: ${arguments[0]}px; height: ${arguments[0]}px;`
  + ' background: rgb(255, 0, 255); z-index: 2147483647; pointer-events: none;';
document.body.appendChild(m);
"""

CLOSE = r"""
for (const e of document.querySelectorAll('[data-ink]')) {
  const was = e.getAttribute('data-ink');
  if (was) e.setAttribute('style', was); else e.removeAttribute('style');
  e.removeAttribute('data-ink');
}
const m = document.getElementById('ink-mark');
if (m) m.remove();
"""

# For each font-family the texts under arguments[0] are set in: how wide a Latin line (with the
# middle dot and spaces the quota labels use) and a Han line are drawn in it and in the face it
# should draw them in (arguments[1]: Latin, monospaced Latin, Han).
FACE_WIDTHS = r"""
const [sel, [latin, mono, han]] = arguments;
const root = document.querySelector(sel);
if (!root) return null;
const pen = document.createElement('canvas').getContext('2d');
const width = (weight, family, text) => { pen.font = `${weight} 16px ${family}`; return pen.measureText(text).width; };
const LATIN = 'Weekly · Opus 45%  ·  Max 5x, Coding gyp';
const HAN = '打开完整报告';
const out = [];
const seen = new Set();
for (const el of root.querySelectorAll('*')) {
  if (![...el.childNodes].some(n => n.nodeType === 3 && n.textContent.trim())) continue;
  const s = getComputedStyle(el);
  const weight = Number(s.fontWeight) >= 600 ? 'bold' : 'normal';
  const key = weight + ' ' + s.fontFamily;
  if (seen.has(key)) continue;
  seen.add(key);
  const own = /mono/i.test(s.fontFamily) ? mono : latin;
  out.push([key, 'Latin', width(weight, s.fontFamily, LATIN), own, width(weight, `"${own}"`, LATIN)]);
  if (han && own === latin)
    out.push([key, 'Han', width(weight, s.fontFamily, HAN), han, width(weight, `"${han}"`, HAN)]);
}
return out;
"""

# Resolves after two frames once nothing but endless animations (the wordmark's shimmer) runs.
SETTLED = r"""
const done = arguments[arguments.length - 1];
requestAnimationFrame(() => requestAnimationFrame(() => done(!document.getAnimations().some(a =>
  (a.pending || a.playState === 'running') && a.effect.getTiming().iterations !== Infinity))));
"""


def towards(before, after, pen):
    """Whether the move from `before` to `after` is one towards `pen`: more than INK_STEP along the
    line to it, and twice as much along it as aside from it."""
    way = [pen[k] - before[k] for k in range(3)]
    move = [after[k] - before[k] for k in range(3)]
    length = math.sqrt(sum(v * v for v in way))
    if length < 1:
        return False
    along = sum(way[k] * move[k] for k in range(3)) / length
    aside = math.sqrt(max(0.0, sum(v * v for v in move) - along * along))
    return along > INK_STEP and aside < along / 2


class TextInk(DockDesktop):
    desktop_options = {"window_manager": "openbox", "compositor": "xcompmgr"}
    # The Noto CJK start is a test of its own (text_ink_noto_e2e.py), so ctest runs it beside these.
    locales = ("zh_CN.UTF-8", "C.UTF-8")

    def capture(self):
        out = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], env=self.desktop.env(),
                             capture_output=True, timeout=60, check=True).stdout
        return read_ppm(out)

    def origin(self, title):
        """Where the client area of the window named `title` lies on the screen."""
        wid = wait_until(lambda: self.desktop.find_windows("--onlyvisible", "--name", f"^{title}$"), 30,
                         f"the window {title!r}")[0]
        info = self.x("xwininfo", "-id", wid)
        pick = lambda key: int(next(l for l in info.splitlines() if key in l).split(":")[1])  # noqa: E731
        return pick("Absolute upper-left X"), pick("Absolute upper-left Y")

    @staticmethod
    def pixel(image, x, y):
        w, _, data = image
        i = (y * w + x) * 3
        return tuple(data[i:i + 3])

    def steady_capture(self, app, at, mark, marked, spots):
        """A capture of the screen once the page has settled and shows the mark (drawn at `mark` in
        the page) or not as asked, whose `spots` a second capture agrees on (the compositor paints
        after the page)."""
        last = [None]

        def steady():
            if not app.driver.execute_async(SETTLED):
                return None
            image = self.capture()
            if (self.pixel(image, at[0] + mark[0] + 2, at[1] + mark[1] + 2) == MARK) != marked:
                last[0] = None
                return None
            seen = [self.pixel(image, x, y) for x, y in spots]
            same, last[0] = seen == last[0], seen
            return image if same else None
        return wait_until(steady, 60, f"the page at rest {'with' if marked else 'without'} its clips open")

    def bands(self, texts, at, mark, size):
        """For each text, the screen pixels of the bands above and below its box that are judged:
        [(x, y, page row)], leaving out the mark and the boxes of gradient texts (recoloured)."""
        w, h = size
        recoloured = [t[2] for t in texts if t[3]]
        out = []
        for _, _, (left, top, right, bottom), _, font_size, _ in texts:
            reach = max(4, round(font_size * 0.4))
            rows = list(range(math.floor(top) - reach, math.floor(top)))
            rows += list(range(math.ceil(bottom), math.floor(bottom) + reach + 1))
            spots = []
            for y in rows:
                for x in range(math.floor(left), math.ceil(right)):
                    if any(b[0] <= x + 0.5 < b[2] and b[1] <= y + 0.5 < b[3] for b in recoloured):
                        continue
                    if mark[0] <= x <= mark[0] + MARK_SIZE and mark[1] <= y <= mark[1] + MARK_SIZE:
                        continue
                    if 0 <= at[0] + x < w and 0 <= at[1] + y < h:
                        spots.append((at[0] + x, at[1] + y, y))
            out.append(spots)
        return out

    def cut_ink(self, app, root, title, state, failures, mark_in=None):
        """Captures the view under `root` in the window `title` as shown and with its texts' clips
        open; `failures` learns every text that, with them open, has ink in a band above or below
        its box which it lacked as shown. Answers the texts judged."""
        d = app.driver
        d.execute("if (document.activeElement) document.activeElement.blur();")
        texts = d.execute(TEXTS, root)
        self.assertIsNotNone(texts, f"{state}: no {root} on the page")
        if not texts:
            return texts
        at = self.origin(title)
        w, h, _ = self.capture()
        # A window that paints only its parts (the dock's, under a compositor) shows the mark only
        # inside one of them: in the middle of `mark_in`, else in the page's corner.
        mark = (0, 0)
        if mark_in:
            mark = tuple(d.execute("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                                   "return [Math.round(r.left + r.width / 2 - arguments[1] / 2),"
                                   " Math.round(r.top + r.height / 2 - arguments[1] / 2)];", mark_in, MARK_SIZE))
        bands = self.bands(texts, at, mark, (w, h))
        spots = [(x, y) for band in bands for x, y, _ in band]
        shown = self.steady_capture(app, at, mark, False, spots)
        d.execute(OPEN, MARK_SIZE, *mark)
        opened = self.steady_capture(app, at, mark, True, spots)
        d.execute(CLOSE)
        before = len(failures)
        for (name, text, (_, top, _, bottom), _, _, ink), band in zip(texts, bands):
            above, below = set(), set()
            for x, y, row in band:
                a, b = self.pixel(shown, x, y), self.pixel(opened, x, y)
                # The text's colour as it would lie on what was there.
                pen = [ink[3] * ink[k] + (1 - ink[3]) * a[k] for k in range(3)]
                if towards(a, b, pen):
                    (above if row < top else below).add(row)
            if above or below:
                cut_above = math.floor(top) - min(above) if above else 0
                cut_below = max(below) - math.floor(bottom) + 1 if below else 0
                failures.append(f"{state}: {name} {text!r} box {round(top, 1)}..{round(bottom, 1)} "
                                f"cut above {cut_above} px, below {cut_below} px")
        if len(failures) > before:
            slug = "".join(c if c.isalnum() else "-" for c in state)
            self.save(shown, f"text-ink-{slug}-shown.png")
            self.save(opened, f"text-ink-{slug}-opened.png")
        return texts

    def faces(self, app, root, locale, state, failures):
        """`failures` learns each font-family under `root` that draws Latin or Han text in another
        face than the one this start has for it."""
        widths = app.driver.execute(FACE_WIDTHS, root, FACES[locale])
        self.assertTrue(widths, f"{state}: no text under {root}")
        for family, script, seen, face, expected in widths:
            if abs(seen - expected) > 0.01:
                failures.append(f"{state}: {script} text in {family} is {seen:.2f} px wide, "
                                f"in {face!r} {expected:.2f} px")

    def save(self, image, name):
        w, h, data = image
        subprocess.run(["convert", "ppm:-", os.path.join(ARTIFACTS, name)],
                       input=b"P6\n%d %d\n255\n" % (w, h) + data, timeout=60, check=False)

    def start_in(self, locale):
        home = tempfile.mkdtemp(prefix="tallyfox-e2e-ink-")
        self.addCleanup(shutil.rmtree, home, True)
        prefs = os.path.join(home, ".config", "tallyfox", "windows-dock.json")
        os.makedirs(os.path.dirname(prefs))
        with open(prefs, "w") as f:
            json.dump({"enabled": True, "keepExpanded": True, "manualSelection": True,
                       "providers": ["claude", "codex", "gemini", "zai"]}, f)
        env = {"TALLYFOX_BIN": sample_binary()}
        env.update(LOCALES[locale])
        if "Noto CJK" in locale:
            env["FONTCONFIG_FILE"] = self.noto_fontconfig()
        return self.start(home, extra_env=env)

    def noto_fontconfig(self):
        """A fontconfig file of this test's own naming DejaVu and the unpacked Noto CJK, its cache
        made before the app starts."""
        self.assertTrue(os.path.isfile(f"{NOTO_CJK}/usr/share/fontconfig/conf.avail/70-fonts-noto-cjk.conf"),
                        f"fonts-noto-cjk is not unpacked in {NOTO_CJK} (scripts/setup does it)")
        folder = tempfile.mkdtemp(prefix="tallyfox-e2e-fonts-")
        self.addCleanup(shutil.rmtree, folder, True)
        conf = os.path.join(folder, "fonts.conf")
        with open(conf, "w") as f:
            f.write(NOTO_FONTS_CONF.format(noto=NOTO_CJK, cache=os.path.join(folder, "cache")))
        env = dict(os.environ, FONTCONFIG_FILE=conf)
        subprocess.run(["fc-cache"], env=env, timeout=300, check=True)
        families = subprocess.run(["fc-list", ":", "family"], env=env, capture_output=True, text=True,
                                  timeout=60).stdout
        self.assertIn("Noto Sans CJK SC", families)
        self.assertNotIn("WenQuanYi", families)
        return conf

    def popover(self, app, locale, failures):
        d = app.driver
        self.switch_to(app, "popover")
        self.assertEqual(app.invoke("plugin:window|show"), (True, None))
        d.wait_for("return !document.querySelector('main.popover .shimmer') && !!document.querySelector('.hero-amount')"
                   " && !!document.querySelector('.footer-report-label')", timeout=90)
        if locale.startswith("zh"):
            d.wait_for("const l = document.querySelector('.footer-report-label');"
                       "return /打开完整报告/.test(l.textContent)", timeout=30)
        self.faces(app, "main.popover", locale, f"{locale} popover", failures)
        seen = set()
        seen.update(t[0] for t in self.cut_ink(app, "main.popover", "TallyFox", f"{locale} popover", failures))
        pills = d.execute("return [...document.querySelectorAll('.pills .pill')].map(p => p.textContent.trim())")
        for pill in pills:
            d.execute("[...document.querySelectorAll('.pills .pill')].find(p => p.textContent.trim() === arguments[0])"
                      ".click()", pill)
            d.wait_for("const p = document.querySelector('.pills .pill-active');"
                       f"return !!p && p.textContent.trim() === {json.dumps(pill)}"
                       " && !document.querySelector('.insight-panel .shimmer')", timeout=60)
            self.cut_ink(app, "main.popover", "TallyFox", f"{locale} popover, {pill}", failures)
        d.execute("document.querySelector(\"footer button[title='More']\").click()")
        d.wait_for("return document.querySelectorAll('[role=menuitem]').length > 0")
        self.cut_ink(app, "main.popover", "TallyFox", f"{locale} popover, More menu", failures)
        self.save(self.capture(), f"text-ink-popover-{locale}.png")
        d.execute("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));"
                  "if (document.querySelector('[role=menuitem]'))"
                  "  document.querySelector(\"footer button[title='More']\").click();")
        d.wait_for("return document.querySelectorAll('[role=menuitem]').length === 0")
        # The clipped texts the issue was seen on were among those judged.
        for part in ("div.brand", "div.hero-amount", "span.footer-report-label", "span.bname"):
            self.assertTrue(any(n.startswith(part) for n in seen), (part, sorted(seen)))
        self.assertEqual(app.invoke("plugin:window|hide"), (True, None))

    def settings(self, app, locale, failures):
        d = app.driver
        app.open_settings_window(timeout=60)
        names = "return [...document.querySelectorAll('.stg-row-btn .stg-row-name')].map(n => n.textContent)"
        # The list of providers may still change as the first answers come in: each row is read afresh.
        done = []
        while True:
            name = next((n for n in d.execute(names) if n not in done), None)
            if name is None:
                break
            done.append(name)
            d.execute("[...document.querySelectorAll('.stg-row-btn')]"
                      ".find(b => b.querySelector('.stg-row-name').textContent === arguments[0]).click()", name)
            wait_until(lambda: app.invoke("plugin:window|title") == (True, f"{name} - TallyFox"), 30,
                       f"the {name} pane")
            texts = self.cut_ink(app, ".stg-root", f"{name} - TallyFox", f"{locale} settings, {name}", failures)
            self.assertIn(name, [t[1] for t in texts if t[0].startswith("span.stg-row-name")])
            if len(done) == 1:
                self.faces(app, ".stg-root", locale, f"{locale} settings", failures)
        for name in ("General", "About", "Claude", "Codex", "Gemini", "Z.ai", "ClinePass"):
            self.assertIn(name, done)
        self.save(self.capture(), f"text-ink-settings-{locale}.png")
        self.assertEqual(app.invoke("plugin:window|hide"), (True, None))

    def dock(self, app, locale, failures):
        d = app.driver
        wait_until(lambda: self.dock_windows() or None, 60, "the dock window mapped")
        self.switch_to(app, "dock")
        d.wait_for("const r = document.querySelector('.dock-row.is-primary .dock-pct');"
                   "return !!r && r.textContent !== '--'", timeout=60)
        title = "TallyFox Capacity Dock"
        self.cut_ink(app, ".dock", title, f"{locale} dock", failures, mark_in=".dock-rail")
        seen = set()
        count = d.wait_for("const n = document.querySelectorAll('.dock-rail .dock-row').length; return n >= 4 && n",
                           timeout=60)
        for i in range(count):
            self.xdotool("mousemove", *self.centre(app, f".dock-rail .dock-row:nth-child({i + 1})"))
            d.wait_for("const card = document.querySelector('.dock-detail.is-shown:not(.is-measuring)');"
                       "return !!card && card.getAnimations().length === 0"
                       " && !!card.querySelector('.dock-detail-body *')", timeout=60)
            seen.update(t[0] for t in self.cut_ink(app, ".dock", title, f"{locale} dock, card {i + 1}", failures,
                                                      mark_in=".dock-rail"))
            if i == 0:
                self.faces(app, ".dock", locale, f"{locale} dock card", failures)
                self.save(self.capture(), f"text-ink-dock-{locale}.png")
            self.xdotool("mousemove", 10, 10)
            d.wait_for("return !document.querySelector('.dock-detail.is-shown')", timeout=30)
        self.assertTrue(any(n.startswith("span.glance-name") for n in seen), sorted(seen))

    def test_no_text_loses_ink_to_a_clip_or_changes_face_in_a_chinese_locale_or_in_english(self):
        for tool in ("xdotool", "import", "xwininfo", "convert"):
            require_command(tool)
        installed = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
        self.assertIn("zh_CN.utf8", installed, "the zh_CN.UTF-8 locale is not generated (scripts/setup does it)")
        faces = subprocess.run(["fc-list", ":lang=zh-cn", "family"], capture_output=True, text=True).stdout
        self.assertIn("WenQuanYi Micro Hei", faces, "fonts-wqy-microhei is not installed (scripts/setup does it)")
        failures = []
        for locale in self.locales:
            self.xdotool("mousemove", 10, 10)
            # One app at a time: each finds its windows by their titles.
            app = self.start_in(locale)
            try:
                self.popover(app, locale, failures)
                self.settings(app, locale, failures)
                self.dock(app, locale, failures)
            finally:
                app.close(remove_home=False)
        if failures:
            self.fail(f"{len(failures)} texts lose ink to a clip or are drawn in another face:\n"
                      + "\n".join(failures))


if __name__ == "__main__":
    unittest.main()
