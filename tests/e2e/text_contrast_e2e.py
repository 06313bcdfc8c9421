"""Every text the popover, the settings window and the Capacity Dock draw reads against what it is
drawn on: 4.5:1, or 3:1 from 24 px (18.66 px bold), in both themes and with every accent, in the
real app with the stand-in tool. Each visible text's colour, with its own and its ancestors'
opacity, is laid over the backgrounds under it (the worst stop of a gradient); every failure is
listed with where it is, its text and its ratio."""
import datetime
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dock_desk import DockDesktop, sample_binary  # noqa: E402
from full_disk import FullDisk, start_env  # noqa: E402
from harness import HttpsService, require_command, wait_until  # noqa: E402
from popover_notices_e2e import ACCENTS, RELEASES, PopoverCase  # noqa: E402
from webdriver import WebDriverError  # noqa: E402

THEMES = ("light", "dark")
CLOSED = "https://127.0.0.1:9"
# A hand edit cut short: the next change keeps these bytes aside and says so.
DAMAGED = b'{\n  "accent": "ember",\n  "metric": "tokens"\n'
# Chooses a value in the select labelled arguments[0] as a user would.
CHOOSE = ("const [label, value] = arguments;"
          "const s = document.querySelector(`select[aria-label='${label}']`);"
          "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(s, value);"
          "s.dispatchEvent(new Event('change', {bubbles: true}));")
CARD_BUTTON = ("[...document.querySelectorAll('section.consent button')]"
               ".find(b => b.textContent === arguments[0]).click();")
ALERTS = "return [...document.querySelectorAll(arguments[0])].map(a => a.textContent)"

# Walks, once nothing moves, every element under arguments[0] that shows a text of its own (or a
# form field's value) and answers {checked: [[where, text]], failures: [[where, text, ratio,
# floor, ink, ground]]}.
# The colours are composited as the page paints them: each element a group of its background,
# its background image's colour (every stop tried) and its children, at its opacity. Whatever
# the chain leaves uncovered lies on arguments[1] (an opaque colour [r, g, b]) when given, else
# on the background of the element matched by arguments[2]. Text filled with a gradient is
# checked in each of the gradient's colours. Disabled controls and the wordmark are left out.
WALK = r"""
const [rootSelector, underneath, baseSelector] = arguments;
const root = document.querySelector(rootSelector);
if (!root) return 'missing';
// Read once what moves has come to rest (the wordmark's endless shimmer aside); styles are
// brought up to date first, which starts any transition they hold.
const moving = () => { root.getBoundingClientRect(); return document.getAnimations().some(a =>
  (a.pending || a.playState === 'running') && a.effect.getTiming().iterations !== Infinity); };
if (moving()) return 'moving';
const parse = (c) => {
  const m = /\(([^()]*)\)/.exec(c || '');
  if (!m) return [0, 0, 0, 0];
  const p = m[1].replace('srgb', '').replace('/', ' ').replace(/,/g, ' ').trim().split(/\s+/).map(Number);
  while (p.length < 4) p.push(1);
  if (c.startsWith('color(')) for (let i = 0; i < 3; i++) p[i] *= 255;
  return p;
};
const stops = (image) => (image.match(/(rgba?|color)\([^()]*\)/g) || []).map(parse);
const pre = (c) => [c[0] * c[3], c[1] * c[3], c[2] * c[3], c[3]];
const srcOver = (top, bottom) => top.map((v, i) => v + bottom[i] * (1 - top[3]));
const lum = (c) => {
  const ch = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * ch(c[0]) + 0.7152 * ch(c[1]) + 0.0722 * ch(c[2]);
};
const ratio = (a, b) => { const [h, l] = [lum(a), lum(b)].sort((x, y) => y - x); return (h + 0.05) / (l + 0.05); };
const hex = (c) => '#' + c.slice(0, 3).map(v => Math.round(v).toString(16).padStart(2, '0')).join('');
const base = underneath ? [...underneath, 1]
  : (() => { const b = parse(getComputedStyle(document.querySelector(baseSelector)).backgroundColor); return [b[0], b[1], b[2], 1]; })();
const name = (el) => {
  const c = (el.getAttribute('class') || '').trim();
  return el.tagName.toLowerCase() + (c ? '.' + c.split(/\s+/).join('.') : '');
};
const checked = [], failures = [];
let exempt = 0;
for (const el of root.querySelectorAll('*')) {
  const field = el.matches('input:not([type=checkbox]):not([type=radio]):not([type=range]):not([type=color]), select, textarea');
  const own = [...el.childNodes].filter(n => n.nodeType === 3 && n.textContent.trim());
  let text = own.map(n => n.textContent.trim()).join(' ');
  if (field) text = el.tagName === 'SELECT' ? (el.selectedOptions[0] || {}).textContent || '' : el.value;
  if (!text.trim() || el.closest('option, script, style')) continue;
  const s = getComputedStyle(el);
  if (s.visibility !== 'visible') continue;
  const boxes = field ? [...el.getClientRects()]
    : own.flatMap(n => { const r = document.createRange(); r.selectNodeContents(n); return [...r.getClientRects()]; });
  if (!boxes.some(r => r.width > 1 && r.height > 1)) continue;
  const chain = [];
  for (let e = el; e; e = e.parentElement) chain.unshift(e);
  if (chain.some(e => Number(getComputedStyle(e).opacity) === 0)) continue;
  // Disabled controls and the wordmark (a logotype) need no contrast.
  if (el.closest(':disabled, [aria-disabled="true"], .brand')) { exempt++; continue; }
  const clipped = s.backgroundClip === 'text' || s.webkitBackgroundClip === 'text';
  const inks = clipped ? stops(s.backgroundImage) : [parse(s.webkitTextFillColor || s.color)];
  // Each element's layers: its background colour, then one colour of its background image.
  const layers = chain.map((e, i) => {
    if (clipped && i === chain.length - 1) return [[[0, 0, 0, 0]]];
    const c = getComputedStyle(e);
    const image = stops(c.backgroundImage);
    const colour = pre(parse(c.backgroundColor));
    return image.length ? image.map(st => [colour, pre(st)]) : [[colour]];
  });
  const opacity = chain.map(e => Number(getComputedStyle(e).opacity));
  const paint = (pick, ink) => {
    let inner = ink ? pre(ink) : [0, 0, 0, 0];
    for (let i = chain.length - 1; i >= 0; i--) {
      let g = [0, 0, 0, 0];
      for (const l of layers[i][pick[i]]) g = srcOver(l, g);
      inner = srcOver(inner, g).map(v => v * opacity[i]);
    }
    return srcOver(inner, base);
  };
  // Every combination of gradient stops along the chain (there is seldom more than one).
  let picks = [chain.map(() => 0)];
  layers.forEach((options, i) => {
    if (options.length > 1) picks = picks.flatMap(p => options.map((_, k) => { const q = [...p]; q[i] = k; return q; }));
  });
  const size = parseFloat(s.fontSize), weight = Number(s.fontWeight);
  const floor = size >= 24 || (size >= 18.66 && weight >= 700) ? 3 : 4.5;
  let worst = null;
  for (const pick of picks.slice(0, 64)) {
    const ground = paint(pick, null);
    for (const ink of inks) {
      const shown = paint(pick, ink);
      const r = ratio(shown, ground);
      if (!worst || r < worst[0]) worst = [r, hex(shown), hex(ground)];
    }
  }
  if (!worst) continue;
  const where = (el.parentElement ? name(el.parentElement) + ' > ' : '') + name(el);
  checked.push([where, text.trim().replace(/\s+/g, ' ').slice(0, 60)]);
  if (worst[0] < floor)
    failures.push([where, text.trim().replace(/\s+/g, ' ').slice(0, 60), Math.round(worst[0] * 100) / 100, floor,
                   worst[1], worst[2]]);
}
return moving() ? 'moving' : {checked, failures, exempt};
"""


# Each walk waits two frames first, so two walks that agree lie frames apart: on a busy machine
# two quick reads can fall between the same two frames and agree on a fade half done.
WALK_AFTER_FRAMES = (
    "const done = arguments[arguments.length - 1];"
    " const args = Array.prototype.slice.call(arguments, 0, -1);"
    " requestAnimationFrame(() => requestAnimationFrame(() => {"
    " try { done((function () {" + WALK + "}).apply(null, args)); } catch (e) { done('error: ' + e); } }));")


def walk(app, root, underneath, base):
    """The walk's answer once two in a row agree (a part that fades in may not say it moves)."""
    last = [None]

    def steady():
        try:
            got = app.driver.execute_async(WALK_AFTER_FRAMES, root, underneath, base)
        except WebDriverError as e:
            # WebKitWebDriver has now and then failed to read a walk's answer back (once in a few
            # full runs); the next walk reads the same page again.
            if "Could not parse script result" not in str(e):
                raise
            last[0] = None
            return None
        if isinstance(got, str) and got.startswith("error: "):
            raise AssertionError(f"the walk of {root} failed: {got}")
        same, last[0] = got == last[0], got
        return got if same and got != "moving" else None
    got = wait_until(steady, 30, f"{root} at rest")
    if got == "missing":
        raise AssertionError(f"no {root} on the page")
    return got


def report(failures):
    """The failing texts, one line for each place and colour pair, with the states it was seen in."""
    groups = {}
    for state, (where, text, r, floor, ink, ground) in failures:
        states = groups.setdefault((where, r, floor, ink, ground), (text, []))[1]
        if state not in states:
            states.append(state)
    lines = sorted(f"{where} {text!r} {r}:1 < {floor}:1 ({ink} on {ground}) in {len(states)} states: "
                   f"{', '.join(states[:3])}{', …' if len(states) > 3 else ''}"
                   for (where, r, floor, ink, ground), (text, states) in groups.items())
    return f"{len(failures)} texts under their contrast floor:\n" + "\n".join(lines)


def quota_fixture(path, claude_weekly):
    """The stand-in's quota reply with Claude's weekly window at `claude_weekly` percent."""
    soon = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=3)).strftime("%Y-%m-%dT%H:%M:%SZ")
    window = lambda label, used: {"label": label, "usedPct": used, "resetsAt": soon}  # noqa: E731
    providers = [
        {"id": "claude", "name": "Claude", "plan": "Max 5x", "available": True,
         "windows": [window("5-hour", 41), window("Weekly", claude_weekly), window("Weekly · Opus", 22),
                     window("Weekly · Sonnet", 48)]},
        {"id": "codex", "name": "Codex", "plan": "Plus", "available": True,
         "windows": [window("5-hour", 12), window("Weekly", 35)]},
        {"id": "gemini", "name": "Gemini", "available": True, "windows": [window("Daily", 8)]},
        {"id": "zai", "name": "Z.ai", "available": False, "error": "No API key configured"},
    ]
    with open(path + ".tmp", "w") as f:
        json.dump({"providers": providers}, f)
    os.replace(path + ".tmp", path)


class PopoverAndSettingsText(PopoverCase):
    def walk(self, app, root, base):
        return walk(app, root, None, base)

    def click_text(self, app, selector, text):
        clicked = app.driver.execute(
            "const [sel, text] = arguments;"
            "const b = [...document.querySelectorAll(sel)].find(e => e.textContent.trim() === text);"
            "if (b) b.click(); return !!b;", selector, text)
        self.assertTrue(clicked, f"no {selector} reading {text}")

    def set_look(self, app, theme, accent, inks):
        """Theme and accent through the settings, as the pickers set them; waits for this page to
        apply both. `inks` learns each accent's fill colour from the popover."""
        self.assertEqual(app.invoke("settings_patch", {"patch": {"accent": accent, "theme": theme}})[0], True)
        if accent in inks:
            app.driver.wait_for(f"return document.documentElement.getAttribute('data-theme') === {json.dumps(theme)}"
                                " && document.documentElement.style.getPropertyValue('--brand-accent')"
                                f" === {json.dumps(inks[accent])}")
        else:
            app.driver.wait_for(f"return localStorage.getItem('tallyfox.accent') === {json.dumps(accent)}"
                                f" && document.documentElement.getAttribute('data-theme') === {json.dumps(theme)}")
            inks[accent] = app.driver.execute(
                "return document.documentElement.style.getPropertyValue('--brand-accent')")

    def popover_states(self, app, state):
        """Walks the popover as it opens, with each insight, a tab's quota card, the day picker and
        the More menu open."""
        found = []
        settled = ("return !document.querySelector('main.popover .shimmer')"
                   " && !!document.querySelector('.hero-amount')")
        app.driver.wait_for(settled, timeout=90)
        found.append((f"{state}, as opened", self.walk(app, "main.popover", "main.popover")))
        # The month so far: the trend compares it with the days before, the forecast with last month.
        self.click_text(app, ".segment", "Month")
        app.driver.wait_for("return [...document.querySelectorAll('.segment-active')]"
                            ".some(s => s.textContent.trim() === 'Month') && !document.querySelector('.hero .shimmer')",
                            timeout=90)
        pills = app.driver.execute("return [...document.querySelectorAll('.pills .pill')].map(p => p.textContent.trim())")
        self.assertIn("Forecast", pills)
        for pill in pills:
            self.click_text(app, ".pills .pill", pill)
            app.driver.wait_for("const p = document.querySelector('.pills .pill-active');"
                                f"return !!p && p.textContent.trim() === {json.dumps(pill)}"
                                " && !document.querySelector('.insight-panel .shimmer')", timeout=60)
            found.append((f"{state}, {pill}", self.walk(app, "main.popover", "main.popover")))
        # A pointer on Claude's tab: a moment later, its quota card.
        app.driver.execute("document.querySelector('.ptab[data-tab=claude]').dispatchEvent("
                           "new MouseEvent('mouseover', {bubbles: true, relatedTarget: document.body}))")
        app.driver.wait_for("return !!document.querySelector('.quota-card .qc-title')")
        found.append((f"{state}, Claude's quota card", self.walk(app, "main.popover", "main.popover")))
        app.driver.execute("document.querySelector('.ptab[data-tab=claude]').dispatchEvent("
                           "new MouseEvent('mouseout', {bubbles: true, relatedTarget: document.body}))")
        app.driver.wait_for("return !document.querySelector('.quota-card')")
        app.driver.execute("document.querySelector('.cal-button').click()")
        app.driver.wait_for("return !!document.querySelector('.day-picker .dp-day')")
        found.append((f"{state}, day picker", self.walk(app, "main.popover", "main.popover")))
        app.driver.execute("document.querySelector('.cal-button').click()")
        app.driver.wait_for("return !document.querySelector('.day-picker')")
        app.driver.execute("document.querySelector(\"footer button[title='More']\").click()")
        app.driver.wait_for("return document.querySelectorAll('[role=menuitem]').length > 0")
        found.append((f"{state}, More menu", self.walk(app, "main.popover", "main.popover")))
        app.driver.execute("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));"
                           "if (document.querySelector('[role=menuitem]'))"
                           "  document.querySelector(\"footer button[title='More']\").click();")
        app.driver.wait_for("return document.querySelectorAll('[role=menuitem]').length === 0")
        return found

    def strip_at(self, app, fixture, weekly, severity):
        """Claude's weekly window at `weekly` percent, read again until the quota strip shows `severity`."""
        quota_fixture(fixture, weekly)
        strip = ("const w = document.querySelector('.quota-warning');"
                 f"return !!w && w.classList.contains('sev-{severity}')")

        asked = [0.0]

        def shown():
            if app.driver.execute(strip):
                return True
            # The reply is kept a few seconds: ask again now and then until the new one is read.
            if time.monotonic() - asked[0] > 2:
                asked[0] = time.monotonic()
                app.driver.execute("document.querySelector(\"footer button[title='Refresh']\").click()")
            return False
        wait_until(shown, 90, f"the quota strip at {severity}")

    def test_every_text_of_the_popover_and_the_settings_window_reads_in_both_themes_for_every_accent(self):
        folder = tempfile.mkdtemp(prefix="tallyfox-contrast-")
        self.addCleanup(shutil.rmtree, folder, True)
        fixture = os.path.join(folder, "quota.json")
        quota_fixture(fixture, 80)  # critical: the strip in its orange ink
        # The history ends today, as the page counts days: the trend and the forecast have a
        # period before this one to compare with.
        # The releases list answers here: the update check reaches nothing outside.
        service = HttpsService({RELEASES: lambda request: (200, json.dumps([{"tag_name": "v0.0.1", "assets": []}]))})
        self.addCleanup(service.close)
        app = self.start_app(extra_env={"TALLYFOX_SAMPLE_QUOTA_FILE": fixture,
                                        "TALLYFOX_SAMPLE_TODAY": datetime.date.today().isoformat()},
                             endpoints={"releases": service.url, "feed": service.url + "/feed",
                                        "ca_file": service.ca_file})
        app.driver.wait_for("return !!document.querySelector('.quota-warning.sev-critical')", timeout=90)
        inks, failures, seen = {}, [], set()

        def keep(found):
            for state, got in found:
                seen.update(text for _, text in got["checked"])
                failures.extend((state, f) for f in got["failures"])

        for theme in THEMES:
            for accent in ACCENTS:
                self.set_look(app, theme, accent, inks)
                keep(self.popover_states(app, f"popover {theme} {accent}"))
            self.screenshot(app, f"contrast-popover-{theme}.png")
        # The strip's other ink (it shows from 75 %: critical, then danger), in both themes.
        for weekly, severity in ((95, "danger"),):
            self.strip_at(app, fixture, weekly, severity)
            for theme in THEMES:
                self.set_look(app, theme, "ember", inks)
                keep([(f"popover {theme} ember, strip {severity}", self.walk(app, "main.popover", "main.popover"))])

        # The texts that carry the severity inks were among those checked.
        for text in ("with local models", "vs prior", "vs last month", "of quota used", "over limit"):
            self.assertTrue(any(text in t for t in seen), f"no text with {text!r} was checked")

        app.open_settings_window()
        for theme in THEMES:
            for accent in ACCENTS:
                self.set_look(app, theme, accent, inks)
                for section in ("General", "About", "Claude", "Codex", "Z.ai"):
                    names = app.driver.execute("return [...document.querySelectorAll('.stg-row-btn .stg-row-name')]"
                                               ".map(n => n.textContent);")
                    self.assertIn(section, names)
                    app.driver.execute("[...document.querySelectorAll('.stg-row-btn')]"
                                       ".find(b => b.querySelector('.stg-row-name').textContent === arguments[0])"
                                       ".click();", section)
                    wait_until(lambda: app.invoke("plugin:window|title") == (True, f"{section} - TallyFox"), 30,
                               f"the {section} pane")
                    got = self.walk(app, ".stg-root", ".stg-root")
                    seen.update(text for _, text in got["checked"])
                    failures.extend((f"settings {theme} {accent}, {section}", f) for f in got["failures"])
            app.driver.screenshot(os.path.join(os.environ.get("TALLYFOX_ARTIFACTS", "."),
                                               f"contrast-settings-{theme}.png"))
        self.assertIn("Reconnect required", " ".join(seen))
        if failures:
            self.fail(report(failures))

    def test_every_failure_and_notice_of_the_popover_and_the_settings_window_reads_in_both_themes(self):
        """The texts the two windows show when something failed, or was kept aside, made to happen
        for real: answers and saves refused by a full disk, an exchange-rate service that cannot
        be reached, changes over a damaged settings file."""
        entries, folder = start_env(testbed=True)
        self.addCleanup(shutil.rmtree, folder, True)
        app = self.start_app(extra_env=entries,
                             endpoints={k: CLOSED for k in ("fx", "oauth", "releases", "feed", "telemetry")})
        d = app.driver
        disk = FullDisk(app, testbed=True)
        self.assertTrue(disk.ignores_the_signal())
        self.addCleanup(disk.free)
        settings_file = os.path.join(app.home, ".config", "tallyfox", "windows-settings.json")
        popover = d.handles()[0]
        d.wait_for("return !!document.querySelector('section.consent button')", timeout=60)
        settings = app.open_settings_window(timeout=60)
        d.wait_for("return !!document.querySelector('.stg-root section.consent button')", timeout=60)

        def shown(handle, selector, what, having=""):
            """The texts of `selector` in the window `handle` that hold `having`, once there are any."""
            d.switch(handle)
            return wait_until(lambda: [t for t in d.execute(ALERTS, selector) if having in t], 30, what,
                              state=lambda: d.execute(ALERTS, selector))

        # Refused by a full disk: the popover's answer, the Privacy card's, a setting's save.
        disk.fill()
        d.switch(popover)
        d.execute(CARD_BUTTON, "Accept")
        refused = shown(popover, "section.consent [role=alert]", "the popover card's alert")
        d.switch(settings)
        d.execute(CARD_BUTTON, "Decline")
        refused += shown(settings, "section.consent [role=alert]", "the Privacy card's alert")
        d.execute(CHOOSE, "Metric", "totalTokens")
        refused += shown(settings, ".stg-error", "the refused save's note")
        disk.free()
        self.assertEqual(len(refused), 3, refused)
        for text in refused:
            self.assertIn("File too large", text)
        # The rates cannot be had.
        d.execute(CHOOSE, "Currency", "EUR")
        wait_until(lambda: "Exchange rate for EUR is unavailable right now" in d.execute(ALERTS, ".stg-error"), 60,
                   "the currency's note", state=lambda: d.execute(ALERTS, ".stg-error"))

        failures, seen = [], set()

        def walk_both(state):
            """Walks both windows in both themes; `seen` learns (window, element, text) of each text."""
            for theme in THEMES:
                for window, handle, root in (("settings", settings, ".stg-root"), ("popover", popover, "main.popover")):
                    d.switch(handle)
                    if window == "settings":
                        self.set_look(app, theme, "ember", {})
                    else:
                        self.assertEqual(app.invoke("plugin:window|show"), (True, None))
                        d.wait_for("return document.documentElement.getAttribute('data-theme') === "
                                   + json.dumps(theme))
                    got = self.walk(app, root, root)
                    seen.update((window, where.split(" > ")[-1], text) for where, text in got["checked"])
                    failures.extend((f"{window} {theme}, {state}", f) for f in got["failures"])
                    d.screenshot(os.path.join(os.environ.get("TALLYFOX_ARTIFACTS", "."),
                                              f"contrast-{window}-{state}-{theme}.png"))

        def checked(window, element, text):
            self.assertTrue(any(w == window and e == element and text[:40] in t for w, e, t in seen),
                            f"{element} {text!r} in the {window} was not checked")

        walk_both("errors")
        checked("popover", "p.consent-body.consent-error", refused[0])
        checked("settings", "p.consent-body.consent-error", refused[1])
        checked("settings", "span.stg-error", refused[2])
        checked("settings", "span.stg-error", "Exchange rate for EUR is unavailable right now")

        # Changes over a damaged settings file: the save's note in settings, the answer's in the
        # popover card's place. Each is seen before the file is damaged again.
        kept = []
        for handle, act, where in ((settings, lambda: d.execute(CHOOSE, "Metric", "tokens"), ".stg-error"),
                                   (popover, lambda: d.execute(CARD_BUTTON, "Accept"),
                                    "section.consent[role=status] .consent-notice")):
            with open(settings_file, "wb") as f:
                f.write(DAMAGED)
            d.switch(handle)
            act()
            kept += shown(handle, where, f"the notice in {where}", having=".damaged")
        self.assertEqual(len(kept), 2, kept)
        walk_both("notices")
        checked("settings", "span.stg-error", kept[0])
        checked("popover", "p.consent-body.consent-notice", kept[1])
        if failures:
            self.fail(report(failures))


class DockText(DockDesktop):
    desktop_options = {"window_manager": "openbox", "compositor": "xcompmgr"}

    # The lightest colour each dock surface can show under its text: the fill's lightest stop
    # (the glass one over this desktop's black) with the glow's strongest white over it.
    GROUNDS = {"graphite": [0x20, 0x21, 0x23], "glass": [0x26, 0x27, 0x2A]}

    def test_every_text_of_the_rail_and_its_cards_reads_in_both_dock_themes(self):
        require_command("xdotool")
        self.xdotool("mousemove", 10, 10)
        home = tempfile.mkdtemp(prefix="tallyfox-e2e-contrast-dock-")
        self.addCleanup(shutil.rmtree, home, True)
        prefs = os.path.join(home, ".config", "tallyfox", "windows-dock.json")
        os.makedirs(os.path.dirname(prefs))
        with open(prefs, "w") as f:
            # Z.ai has no key: its card offers to connect.
            json.dump({"enabled": True, "keepExpanded": True, "manualSelection": True,
                       "providers": ["claude", "codex", "gemini", "zai"]}, f)
        app = self.start(home, extra_env={"TALLYFOX_BIN": sample_binary()})
        self.addCleanup(app.close, remove_home=False)
        wait_until(lambda: self.dock_windows() or None, 60, "the dock window mapped")
        self.switch_to(app, "dock")
        d = app.driver
        d.wait_for("const r = document.querySelector('.dock-row.is-primary .dock-pct');"
                   "return !!r && r.textContent !== '--'", timeout=60)
        failures, seen = [], set()
        for theme in ("graphite", "glass"):
            self.assertEqual(app.invoke("set_dock_prefs", {"patch": {"theme": theme}})[0], True)
            d.wait_for(f"return document.querySelector('.dock').dataset.themeDock === {json.dumps(theme)}")
            # Kept expanded: every provider's ring, the ones without a key among them.
            rows = d.wait_for("const n = document.querySelectorAll('.dock-rail .dock-row').length;"
                              "return n >= 4 && n", timeout=60)
            for i in range(rows):
                selector = f".dock-rail .dock-row:nth-child({i + 1})"
                self.xdotool("mousemove", *self.centre(app, selector))
                d.wait_for("const card = document.querySelector('.dock-detail.is-shown:not(.is-measuring)');"
                           "return !!card && card.getAnimations().length === 0"
                           " && !!card.querySelector('.dock-detail-body *')", timeout=60)
                got = walk(app, ".dock", self.GROUNDS[theme], None)
                seen.update(where for where, _ in got["checked"])
                failures.extend((f"dock {theme}, card {i + 1}", f) for f in got["failures"])
                self.screenshot(f"contrast-dock-{theme}-{i + 1}.png")
                self.xdotool("mousemove", 10, 10)
                d.wait_for("return !document.querySelector('.dock-detail.is-shown')", timeout=30)
        # The reset times and the connect button were among the texts checked.
        for part in ("span.window-reset", "button.glance-connect"):
            self.assertTrue(any(part in where for where in seen), (part, sorted(seen)))
        if failures:
            self.fail(report(failures))


if __name__ == "__main__":
    unittest.main()
