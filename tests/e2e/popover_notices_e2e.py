"""The popover as a user meets it, with the real app and the stand-in tool: an export written
where no file manager can show it, the error toast beside the consent card, the footer of the
inset panel under a compositor, the picked-days button and the accent row. Screenshots of each
go to the artefacts."""
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ARTIFACTS, AppTestCase, AppUnderTest, HttpsService, wait_until  # noqa: E402

FIXED_DAY = "2030-03-15"
RELEASES = "/repos/ravelinworks/tallyfox/releases"
ACCENTS = ["ember", "blue", "purple", "pink", "red", "orange", "yellow", "green", "graphite"]
CURRENCIES = ["USD", "GBP", "EUR", "AUD", "CAD", "NZD", "JPY", "CNY", "CHF", "INR", "BRL", "SEK", "SGD", "HKD", "KRW",
              "MXN", "ZAR", "DKK", "RON"]


def sample_binary():
    return os.path.abspath(os.path.join(os.environ.get("TALLYFOX_BUILD_DIR", "build"), "tools", "tallyfox-sample",
                                        "tallyfox-sample"))


def rgba(text):
    """A computed colour ('rgb(1, 2, 3)', 'rgba(1, 2, 3, 0.5)' or 'color(srgb 0.1 0.2 0.3 / 0.5)', as
    mixed colours are written) as red, green and blue from 0 to 255 and the alpha."""
    inside = text[text.index("(") + 1:text.rindex(")")]
    srgb = inside.startswith("srgb")
    parts = [float(p) for p in inside.replace("srgb", "").replace("/", " ").replace(",", " ").split()]
    parts += [1.0] * (4 - len(parts))
    if srgb:
        parts = [round(v * 255, 3) for v in parts[:3]] + parts[3:]
    return parts


def over(fg, bg):
    a = fg[3]
    return [fg[i] * a + bg[i] * (1 - a) for i in range(3)] + [1.0]


def contrast(fg, bg):
    def lum(c):
        def ch(v):
            v /= 255
            return v / 12.92 if v <= 0.03928 else ((v + 0.055) / 1.055) ** 2.4
        return 0.2126 * ch(c[0]) + 0.7152 * ch(c[1]) + 0.0722 * ch(c[2])
    hi, lo = sorted((lum(fg), lum(bg)), reverse=True)
    return (hi + 0.05) / (lo + 0.05)


class PopoverCase(AppTestCase):
    def start_app(self, extra_env=None, endpoints=None):
        home_env = {"TALLYFOX_BIN": sample_binary(), "TALLYFOX_SAMPLE_TODAY": FIXED_DAY}
        home_env.update(extra_env or {})
        app = AppUnderTest(self.desktop, extra_env=home_env, endpoints=endpoints)
        self.addCleanup(app.close)
        app.driver.wait_for("return !!document.querySelector('[data-view]')")
        # The page is drawn while shown: show it as a second start would, and wait for the figure.
        self.assertEqual(app.invoke("plugin:window|show"), (True, None))
        app.driver.wait_for("const el = document.querySelector('.hero-amount'); return el && el.textContent",
                            timeout=90)
        return app

    def screenshot(self, app, name):
        self.assertEqual(app.invoke("plugin:window|show"), (True, None))
        app.driver.screenshot(os.path.join(ARTIFACTS, name))

    def choose(self, app, menu, item):
        app.driver.execute(
            "const [menu, item] = arguments;"
            "document.querySelector(`footer button[title='${menu}']`).click();"
            "const it = [...document.querySelectorAll('[role=menuitem]')].find(b => b.textContent.trim() === item);"
            "it.click();", menu, item)


class ExportAndToast(PopoverCase):
    def failing_export_tool(self):
        """The stand-in, except that its export fails as a full disk would make it."""
        folder = tempfile.mkdtemp(prefix="tallyfox-wrapper-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "tallyfox")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n"
                    "if [ \"$1\" = export ]; then echo 'export failed: no space left on device' >&2; exit 3; fi\n"
                    f"exec '{sample_binary()}' \"$@\"\n")
        os.chmod(path, 0o755)
        return {"TALLYFOX_BIN": path}

    # This desktop has no file manager: nothing answers FileManager1 on its bus and no program
    # is registered for folders, so the reveal fails after the export was written.
    def test_an_export_the_file_manager_cannot_show_still_says_where_it_went(self):
        app = self.start_app()
        self.choose(app, "Export", "JSON")
        text = app.driver.wait_for(
            "const t = document.querySelector('.toast'); return t && t.textContent", timeout=120)
        self.assertRegex(text, r"^Exported to ~/Downloads/tallyfox-\d{4}-\d\d-\d\d-\d{6}\.json\. "
                               r"The file manager could not be opened to show it\.$")
        self.assertNotIn("Explorer", text)
        role = app.driver.execute("return document.querySelector('.toast').getAttribute('role')")
        self.assertEqual(role, "status")
        name = text.split("~/Downloads/")[1].split(". ")[0]
        written = os.path.join(app.home, "Downloads", name)
        self.assertTrue(os.path.isfile(written), written)
        with open(written) as f:
            json.load(f)  # the tool's export, whole
        self.screenshot(app, "popover-export-notice.png")

        # The command itself: the path, its short form and the reveal's failure beside them.
        ok, reply = app.invoke("export_usage", {"format": "csv", "stamp": "2030-03-15-101010"})
        self.assertTrue(ok, reply)
        self.assertEqual(reply["path"], os.path.join(app.home, "Downloads", "tallyfox-2030-03-15-101010"))
        self.assertEqual(reply["displayPath"], "~/Downloads/tallyfox-2030-03-15-101010")
        self.assertEqual(reply["revealError"], "could not open the file manager")
        self.assertTrue(os.path.isdir(reply["path"]))

    def test_the_error_toast_covers_no_control_and_its_close_button_reads_in_the_light_theme(self):
        app = self.start_app(self.failing_export_tool())
        app.driver.execute("document.documentElement.setAttribute('data-theme', 'light')")
        # A fresh install shows the consent card, its buttons under the content, when telemetry asks.
        try:
            app.driver.wait_for("return !!document.querySelector('.consent button')", timeout=15)
        except Exception:  # noqa: BLE001 - the toast must clear every other control all the same
            pass
        self.choose(app, "Export", "JSON")
        text = app.driver.wait_for(
            "const t = document.querySelector('.toast[role=alert]'); return t && t.textContent", timeout=120)
        self.assertIn("no space left on device", text)
        overlaps = app.driver.execute(
            "const t = document.querySelector('.toast').getBoundingClientRect();"
            "const hit = (r) => r.width > 0 && r.height > 0 && r.left < t.right && t.left < r.right"
            "  && r.top < t.bottom && t.top < r.bottom;"
            "return [...document.querySelectorAll('button, [role=menuitem], a, input, select')]"
            "  .filter(b => !b.closest('.toast') && hit(b.getBoundingClientRect()))"
            "  .map(b => b.getAttribute('aria-label') || b.textContent.trim());")
        self.assertEqual(overlaps, [])
        # And nothing lies over it either: the close button is what a click there reaches.
        on_top = app.driver.execute(
            "const b = document.querySelector('.toast .toast-close').getBoundingClientRect();"
            "const el = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);"
            "return !!el && !!el.closest('.toast-close');")
        self.assertTrue(on_top)
        colours = app.driver.execute(
            "const b = getComputedStyle(document.querySelector('.toast .toast-close'));"
            "const t = getComputedStyle(document.querySelector('.toast'));"
            "return [b.color, t.backgroundColor];")
        ground = rgba(colours[1])
        ink = over(rgba(colours[0]), ground)
        ratio = contrast(ink, ground)
        self.assertGreaterEqual(ratio, 4.5, colours)
        self.screenshot(app, "popover-error-toast-light.png")


class FooterWithCompositor(PopoverCase):
    desktop_options = {"window_manager": "openbox", "compositor": "xcompmgr"}

    def footer_fits(self, app):
        return app.driver.execute(
            "const f = document.querySelector('footer.footer');"
            "const box = f.getBoundingClientRect(); const s = getComputedStyle(f);"
            "const right = box.right - parseFloat(s.paddingRight);"
            "const more = document.querySelector(\"footer button[title='More']\").getBoundingClientRect();"
            "const panel = document.querySelector('main.popover').getBoundingClientRect();"
            "return {panel: panel.width, inset: panel.left, overflow: f.scrollWidth - f.clientWidth,"
            "  moreRight: more.right, moreWidth: more.width, right: right,"
            "  currency: document.querySelector(\"footer button[title='Currency']\").textContent.trim(),"
            "  labelCut: (() => { const l = document.querySelector('.footer-report-label');"
            "    return l.scrollWidth - l.clientWidth; })()};")

    def assert_fits(self, app, what):
        got = self.footer_fits(app)
        self.assertEqual(got["inset"], 12, got)  # the composited, inset panel
        self.assertLessEqual(got["overflow"], 0, (what, got))
        self.assertGreater(got["moreWidth"], 10, (what, got))
        self.assertLessEqual(got["moreRight"], got["right"] + 0.5, (what, got))
        return got

    def rate_service(self):
        """Answers a rate for whichever currency is asked."""
        def latest(request):
            code = request.path.split("to=", 1)[1][:3]
            return 200, json.dumps({"amount": 1.0, "base": "USD", "rates": {code: 1.5}})
        service = HttpsService({"/latest": latest})
        self.addCleanup(service.close)
        return {"fx": service.url, "ca_file": service.ca_file}

    def test_the_footer_fits_the_inset_panel_at_every_accent_currency_and_language(self):
        app = self.start_app(endpoints=self.rate_service())
        app.driver.wait_for("return document.querySelector('main.popover').getBoundingClientRect().left === 12",
                            timeout=30)
        self.screenshot(app, "popover-footer-composited.png")
        # In the ordinary case nothing needs to give way: the report button's label is whole.
        self.assertLessEqual(self.assert_fits(app, "start")["labelCut"], 0)
        for accent in ACCENTS:
            self.assertEqual(app.invoke("settings_patch", {"patch": {"accent": accent}})[0], True)
            app.driver.wait_for(
                "return getComputedStyle(document.documentElement).getPropertyValue('--brand-accent').trim() !== ''")
            self.assert_fits(app, accent)
        for code in CURRENCIES:
            ok, reply = app.invoke("set_currency", {"code": code})
            self.assertTrue(ok, reply)
            wait_until(lambda: self.footer_fits(app)["currency"] == code, 30, f"the footer showing {code}")
            self.assert_fits(app, code)
        # Chinese: the shared language setting, then a settings change so the page reloads its catalog.
        config = os.path.join(app.home, ".config", "tallyfox", "config.json")
        os.makedirs(os.path.dirname(config), exist_ok=True)
        document = {}
        if os.path.exists(config):
            with open(config) as f:
                document = json.load(f)
        document["language"] = "zh-CN"
        with open(config, "w") as f:
            json.dump(document, f)
        self.assertEqual(app.invoke("settings_patch", {"patch": {"theme": "light"}})[0], True)
        app.driver.execute("document.querySelector(\"footer button[title='More']\").click()")
        app.driver.wait_for("return [...document.querySelectorAll('[role=menuitem]')]"
                            ".some(b => /设置/.test(b.textContent))", timeout=30)
        self.assert_fits(app, "zh-CN")
        self.screenshot(app, "popover-footer-composited-zh.png")

    def test_picked_days_show_on_the_button_and_the_accent_row_moves_nothing(self):
        # No update badge: the releases list answers, and the stand-in tool is as new as it offers.
        # (Beside the badge the open row needs a line of its own; the layout tests cover that.)
        service = HttpsService({RELEASES: lambda request: (200, json.dumps([{"tag_name": "v0.0.1", "assets": []}]))})
        self.addCleanup(service.close)
        app = self.start_app(extra_env={"TALLYFOX_SAMPLE_VERSION": "tallyfox 1.5.0"},
                             endpoints={"releases": service.url, "feed": service.url + "/feed",
                                        "ca_file": service.ca_file})
        app.driver.wait_for("return !!document.querySelector('.footer-report') && !document.querySelector('.update-badge')"
                            " && !!document.querySelector('.accent-dot')")
        look = ("const b = document.querySelector('.cal-button'); const s = getComputedStyle(b);"
                "return [s.color, s.backgroundColor];")
        plain = app.driver.execute(look)
        app.driver.execute(
            "document.querySelector('.cal-button').click();"
            "document.querySelector('.day-picker [aria-label=\"Previous month\"]').click();")
        app.driver.execute(
            "const days = [...document.querySelectorAll('.day-picker .dp-day:not(.dp-out)')];"
            "days[0].click(); days[1].click();"
            "[...document.querySelectorAll('.day-picker button')].find(b => b.textContent.trim() === 'Done').click();")
        caption = app.driver.wait_for(
            "const c = document.querySelector('.hero-caption').textContent; return /days/.test(c) && c", timeout=60)
        self.assertRegex(caption, r"^2 days \(\d{4}-\d\d-01 \.\. \d{4}-\d\d-02\)$")
        active = app.driver.execute(look)
        accent = app.driver.execute("return getComputedStyle(document.documentElement)"
                                    ".getPropertyValue('--brand-accent').trim()")
        self.assertNotEqual(active, plain)
        self.assertNotEqual(rgba(active[1])[3], 0, active)  # a tinted ground, not the plain button's none
        self.assertEqual(accent.lower(), "#c9521d")
        # Drawn in the accent's shade for marks on the page (darker than the fill on a light page).
        ink = app.driver.execute("const p = document.createElement('span'); p.style.color = 'var(--accent-ink)';"
                                 "document.body.appendChild(p); const c = getComputedStyle(p).color; p.remove();"
                                 "return c;")
        self.assertEqual(rgba(active[0]), rgba(ink))
        self.assertNotEqual(rgba(ink)[:3], [0xFF, 0xFF, 0xFF])
        self.screenshot(app, "popover-picked-days.png")

        where = ("return [document.querySelector('.subhead').getBoundingClientRect().height,"
                 " document.querySelector('.main-wrap').getBoundingClientRect().top,"
                 " document.querySelector('.header').getBoundingClientRect().height];")
        before = app.driver.execute(where)
        app.driver.execute("document.querySelector('.accent-dot').click()")
        app.driver.wait_for("return document.querySelectorAll('.accent-row .swatch').length === 9")
        after = app.driver.execute(where)
        self.assertEqual(after, before)
        # Every swatch is inside the panel and can be clicked.
        reachable = app.driver.execute(
            "const p = document.querySelector('main.popover').getBoundingClientRect();"
            "return [...document.querySelectorAll('.accent-row .swatch')].every(s => {"
            "  const r = s.getBoundingClientRect(); const el = document.elementFromPoint(r.left + 6, r.top + 6);"
            "  return r.left >= p.left && r.right <= p.right && el === s; });")
        self.assertTrue(reachable)
        app.driver.wait_for("return document.querySelector('.accent-row').getAnimations().length === 0")
        self.screenshot(app, "popover-accent-row.png")


if __name__ == "__main__":
    unittest.main()
