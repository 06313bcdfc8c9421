"""The popover's layout as a user meets it, with the real app and the stand-in tool, judged on the
laid-out boxes and saved as screenshots: the open accent row beside the "Update Check Failed"
badge, the hero's meta from 30 days on, the Stats panel's model id, the selected "Optimize" pill,
and the Capacity Dock's card with its four quota windows."""
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dock_desk import DockDesktop, sample_binary  # noqa: E402
from harness import HttpsService, require_command, wait_until  # noqa: E402
from popover_notices_e2e import ACCENTS, RELEASES, PopoverCase, contrast, over, rgba  # noqa: E402

# The number of line boxes the element's text is laid out in.
LINES = """
const lines = (el) => {
  const range = document.createRange();
  range.selectNodeContents(el);
  const tops = new Set();
  for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top));
  return tops.size;
};
const box = (el) => { const r = el.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
"""

# Every text the popover draws in a colour of the accent (its four colours and the shades the page
# gives text), with its size, weight and the backgrounds from it up to the page.
ACCENT_TEXT = r"""
const probe = (value) => {
  const p = document.createElement('span'); p.style.color = value;
  document.querySelector('main.popover').appendChild(p);
  const c = getComputedStyle(p).color; p.remove(); return c;
};
const family = new Set(['--brand-accent', '--brand-accent-dark', '--ember-deep', '--ember-glow', '--accent-ink',
  '--accent-ink-large', '--accent-ink-large-deep'].map(v => probe(`var(${v})`)));
const out = [];
for (const el of document.querySelectorAll('main.popover *')) {
  if (![...el.childNodes].some(n => n.nodeType === 3 && n.textContent.trim())) continue;
  if (el.getClientRects().length === 0) continue;
  const s = getComputedStyle(el);
  if (s.visibility !== 'visible') continue;
  // Text filled with a gradient shows the gradient's colours.
  const clipped = s.backgroundClip === 'text' || s.webkitBackgroundClip === 'text';
  const inks = clipped ? (s.backgroundImage.match(/rgba?\([^)]*\)/g) || []) : [s.color];
  if (!inks.some(c => family.has(c))) continue;
  const layers = [];
  for (let e = el; e; e = e.parentElement) if (!(clipped && e === el)) layers.push(getComputedStyle(e).backgroundColor);
  out.push([String(el.className), el.textContent.trim().slice(0, 40), inks, parseFloat(s.fontSize),
            Number(s.fontWeight), layers]);
}
return out;
"""


def ground_of(layers):
    """The colour behind a text: its backgrounds from the nearest up, laid over the first opaque one."""
    for i, layer in enumerate(layers):
        if layer[3] == 1:
            ground = layer
            for above in reversed(layers[:i]):
                ground = over(above, ground)
            return ground
    return None


def inside(inner, outer, slack=0.5):
    return (inner[0] >= outer[0] - slack and inner[1] >= outer[1] - slack and
            inner[2] <= outer[2] + slack and inner[3] <= outer[3] + slack)


def overlap(a, b):
    return min(a[2], b[2]) - max(a[0], b[0]) > 0.5 and min(a[3], b[3]) - max(a[1], b[1]) > 0.5


class PopoverLayout(PopoverCase):
    def click_text(self, app, selector, text):
        clicked = app.driver.execute(
            "const [sel, text] = arguments;"
            "const b = [...document.querySelectorAll(sel)].find(e => e.textContent.trim() === text);"
            "if (b) b.click(); return !!b;", selector, text)
        self.assertTrue(clicked, f"no {selector} reading {text}")

    def header_boxes(self, app):
        """The header's parts once the swatch row has settled: their boxes, and whether the middle
        of the title and of the tagline is what the page draws there."""
        app.driver.wait_for("const r = document.querySelector('.accent-row');"
                            "return !r || r.getAnimations().length === 0")
        return app.driver.execute(
            LINES + "const q = (s) => document.querySelector(s);"
            "const on_top = (el) => { const r = el.getBoundingClientRect();"
            "  return el.contains(document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2)); };"
            "const parts = {title: q('.brand'), tagline: q('.subhead'), badge: q('.update-badge'),"
            " row: q('.accent-row'), dot: q('.accent-dot')};"
            "const out = {header: box(q('.header')), panel: box(q('main.popover')), seen: {}};"
            "for (const [k, el] of Object.entries(parts)) if (el) { out[k] = box(el); out.seen[k] = on_top(el); }"
            "return out;")

    def assert_header_clear(self, boxes, state):
        parts = [k for k in ("title", "tagline", "badge", "row", "dot") if k in boxes]
        for i, a in enumerate(parts):
            self.assertTrue(inside(boxes[a], boxes["header"]), (state, a, boxes))
            self.assertTrue(inside(boxes[a], boxes["panel"]), (state, a, boxes))
            self.assertTrue(boxes["seen"][a], f"{state}: something is drawn over the {a}")
            for b in parts[i + 1:]:
                self.assertFalse(overlap(boxes[a], boxes[b]), (state, a, b, boxes))

    def test_the_accent_row_open_or_closed_covers_nothing_in_the_header_with_or_without_the_badge(self):
        # The releases list first answers 404: the check fails and the badge says so. Then it
        # answers an old release, and the retry from the badge takes the badge away (the stand-in
        # tool is as new as the one it offers).
        failing = [True]
        service = HttpsService({RELEASES: lambda request: (404, "{}") if failing[0] else
                                (200, json.dumps([{"tag_name": "v0.0.1", "assets": []}]))})
        self.addCleanup(service.close)
        app = self.start_app(extra_env={"TALLYFOX_SAMPLE_VERSION": "tallyfox 1.5.0"},
                             endpoints={"releases": service.url, "feed": service.url + "/feed",
                                        "ca_file": service.ca_file})
        app.invoke("check_updates", {"force": True})
        app.driver.wait_for("const b = document.querySelector('.update-badge');"
                            "return !!b && b.textContent.trim() === 'Update Check Failed'", timeout=60)
        for badge in ("with the badge", "without the badge"):
            closed = self.header_boxes(app)
            self.assertEqual("badge" in closed, badge == "with the badge", closed)
            self.assertNotIn("row", closed)
            self.assert_header_clear(closed, f"closed, {badge}")
            app.driver.execute("document.querySelector('.accent-dot').click()")
            app.driver.wait_for("return document.querySelectorAll('.accent-row .swatch').length === 9")
            opened = self.header_boxes(app)
            self.screenshot(app, f"layout-accent-row-{badge.replace(' ', '-')}.png")
            self.assertIn("row", opened)
            self.assert_header_clear(opened, f"open, {badge}")
            if badge == "without the badge":  # there is room beside the brand: nothing moves
                self.assertEqual(opened["header"], closed["header"])
            app.driver.execute("document.querySelector('.accent-dot').click()")
            app.driver.wait_for("return !document.querySelector('.accent-row')")
            if badge == "with the badge":
                failing[0] = False
                app.driver.execute("document.querySelector('.update-badge').click()")
                app.driver.wait_for("return !document.querySelector('.update-badge')", timeout=60)

    def test_hero_meta_stats_and_pills_keep_their_lines_and_rows(self):
        app = self.start_app()
        app.driver.execute("document.documentElement.setAttribute('data-theme', 'light')")
        # From 30 days on the session count reads "At least N sessions": each figure of the meta
        # keeps one line, clear of the amount and inside the hero, at every longer period too.
        for period in ("6M", "Life", "Month", "30D"):
            self.click_text(app, "button", period)
            # One read once the figures are in: the hero redraws while a period loads.
            meta, meta_box, amount_box, hero_box = app.driver.wait_for(
                LINES + "const m = document.querySelector('.hero-meta');"
                "const a = document.querySelector('.hero-amount');"
                "if (!m || !a || !/At least/.test(m.textContent) || m.querySelector('.shimmer')) return null;"
                "return [[...m.children].map(c => [c.textContent, lines(c)]),"
                " box(m), box(a), box(document.querySelector('.hero'))];", timeout=90)
            self.assertTrue(all(n == 1 for _, n in meta), (period, meta))
            self.assertFalse(overlap(meta_box, amount_box), (period, meta_box, amount_box))
            self.assertTrue(inside(meta_box, hero_box), (period, meta_box, hero_box))
            self.screenshot(app, f"layout-hero-{period}.png")

        # Stats: the model id whole on its line, inside its column.
        self.click_text(app, ".pills .pill", "Stats")
        rows = app.driver.wait_for(
            LINES + "const rows = [...document.querySelectorAll('.stat-row')];"
            "return rows.length > 0 && rows.map(r =>"
            " [r.textContent, Math.max(...[...r.children].map(lines)), box(r), box(r.lastElementChild),"
            "  r.lastElementChild.scrollWidth <= r.lastElementChild.clientWidth]);",
            timeout=30)
        favourite = next(r for r in rows if r[0].startswith("Favorite model"))
        self.assertIn("claude-opus-4", favourite[0])
        for text, n, row_box, value_box, whole in rows:
            self.assertEqual(n, 1, text)
            self.assertTrue(inside(value_box, row_box), (text, value_box, row_box))
            self.assertTrue(whole, f"{text}: the value is cut")
        self.screenshot(app, "layout-stats.png")

        # The selected last pill sits whole inside the pills' row and the panel.
        self.click_text(app, ".pills .pill", "Optimize")
        pill, pills, panel = app.driver.wait_for(
            LINES + "const p = document.querySelector('.pills .pill-active');"
            "return p && p.textContent.trim() === 'Optimize' &&"
            " [box(p), box(document.querySelector('.pills')), box(document.querySelector('main.popover'))];")
        self.assertTrue(inside(pill, pills), (pill, pills))
        self.assertTrue(inside(pill, panel), (pill, panel))
        self.screenshot(app, "layout-optimize-pill.png")

    def test_text_on_every_accent_fill_reads_at_4_5_to_1_in_both_themes(self):
        app = self.start_app()
        # The fills that carry text: the active provider tab, the active insight pill, the report button.
        look = ("return ['.ptab-active', '.pills .pill-active', '.footer-report'].map(s => {"
                "  const e = document.querySelector(s); const c = getComputedStyle(e);"
                "  return [s, c.color, c.backgroundColor]; });")
        for theme in ("light", "dark"):
            app.driver.execute("document.documentElement.setAttribute('data-theme', arguments[0])", theme)
            for accent in ACCENTS:
                before = app.driver.execute("return document.documentElement.style.getPropertyValue('--brand-accent')")
                self.assertEqual(app.invoke("settings_patch", {"patch": {"accent": accent}})[0], True)
                # Each accent differs from the one before, except ember at the start, which is the page's.
                if before.upper() != "#C9521D" or accent != "ember":
                    app.driver.wait_for("return document.documentElement.style.getPropertyValue('--brand-accent')"
                                        f" !== {json.dumps(before)}")
                fills = wait_until(lambda: (lambda f: f if all(rgba(bg)[3] == 1 for _, _, bg in f) else None)(
                    app.driver.execute(look)), 30, "the fills drawn")
                for selector, color, background in fills:
                    ratio = contrast(rgba(color), rgba(background))
                    self.assertGreaterEqual(ratio, 4.5, (theme, accent, selector, color, background))
                if accent == "yellow":
                    self.screenshot(app, f"layout-accent-yellow-{theme}.png")

    def test_text_in_the_accent_on_the_page_reads_in_both_themes_for_every_accent(self):
        app = self.start_app()
        checked = set()
        for theme in ("light", "dark"):
            for accent in ACCENTS:
                self.assertEqual(app.invoke("settings_patch", {"patch": {"accent": accent, "theme": theme}})[0], True)
                app.driver.wait_for(f"return localStorage.getItem('tallyfox.accent') === {json.dumps(accent)}"
                                    f" && document.documentElement.getAttribute('data-theme') === {json.dumps(theme)}")
                for pill in ("Forecast", "Pulse", "Stats", "Calendar"):
                    self.click_text(app, ".pills .pill", pill)
                    app.driver.wait_for("const p = document.querySelector('.pills .pill-active');"
                                        f"return !!p && p.textContent.trim() === {json.dumps(pill)}"
                                        " && !document.querySelector('.insight-panel .shimmer')")
                    texts = app.driver.execute(ACCENT_TEXT)
                    for where, text, inks, size, weight, layers in texts:
                        checked.add(where)
                        ground = ground_of([rgba(c) for c in layers])
                        self.assertIsNotNone(ground, (where, layers))
                        floor = 3 if size >= 24 or (size >= 18.66 and weight >= 700) else 4.5
                        for ink in inks:
                            ratio = contrast(over(rgba(ink), ground), ground)
                            self.assertGreaterEqual(ratio, floor, (theme, accent, pill, where, text, ink, layers))
                if accent == "yellow":
                    self.screenshot(app, f"layout-accent-text-yellow-{theme}.png")
        # The figures the page draws in the accent: the hero amount and the month-to-date figure.
        self.assertIn("hero-amount", checked)
        self.assertIn("ins-big", checked)


class DockCardLayout(DockDesktop):
    desktop_options = {"window_manager": "openbox", "compositor": "xcompmgr"}

    def test_each_quota_window_keeps_its_label_and_reset_on_one_line_inside_the_card(self):
        for tool in ("xdotool", "import"):
            require_command(tool)
        self.xdotool("mousemove", 10, 10)
        home = tempfile.mkdtemp(prefix="tallyfox-e2e-layout-dock-")
        self.addCleanup(shutil.rmtree, home, True)
        prefs = os.path.join(home, ".config", "tallyfox", "windows-dock.json")
        os.makedirs(os.path.dirname(prefs))
        with open(prefs, "w") as f:
            json.dump({"enabled": True}, f)
        app = self.start(home, extra_env={"TALLYFOX_BIN": sample_binary()})
        self.addCleanup(app.close, remove_home=False)
        wait_until(lambda: self.dock_windows() or None, 60, "the dock window mapped")
        self.switch_to(app, "dock")
        d = app.driver
        d.wait_for("const r = document.querySelector('.dock-row.is-primary .dock-pct');"
                   "return !!r && r.textContent !== '--'", timeout=60)
        self.xdotool("mousemove", *self.centre(app, ".dock-row.is-primary"))
        # The card of the stand-in's Claude: four windows, two of them "Weekly · Opus" and "Weekly · Sonnet".
        cells = d.wait_for(
            LINES + "const card = document.querySelector('.dock-detail.is-shown:not(.is-measuring)');"
            "if (!card || card.getAnimations().length) return null;"
            "const cells = [...card.querySelectorAll('.window-cell')];"
            "if (cells.length < 4) return null;"
            "const body = box(card.querySelector('.dock-detail-body'));"
            "return cells.map(c => [c.querySelector('.window-label').textContent,"
            " lines(c.querySelector('.window-label')), lines(c.querySelector('.window-reset')),"
            " box(c), body,"
            " c.querySelector('.window-label').scrollWidth <= c.querySelector('.window-label').clientWidth]);",
            timeout=60)
        self.screenshot("layout-dock-card.png")
        labels = [c[0] for c in cells]
        self.assertIn("Weekly · Opus", labels)
        self.assertIn("Weekly · Sonnet", labels)
        for label, label_lines, reset_lines, cell, body, whole in cells:
            self.assertEqual((label_lines, reset_lines), (1, 1), label)
            self.assertTrue(inside(cell, body), (label, cell, body))
            self.assertTrue(whole, f"{label} is cut")


if __name__ == "__main__":
    unittest.main()
