"""The popover's states with the real app and the stand-in tool as a user meets them: the tray
takes up a new period at once, a slow or only-progressing tool shows no made-up figure and says
it is still working, and a tool that is there but fails shows its error, not the install guide."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ARTIFACTS, AppTestCase, AppUnderTest, app_binary, wait_until  # noqa: E402

TRAY_ITEM = "tallyfox-tray"
FIXED_DAY = "2030-03-15"
STILL_WORKING = "The TallyFox CLI is still working"

# One look at the popover: its overlay (if any), what the main area says, the setup screen's kind.
SNAPSHOT = """
const overlay = document.querySelector('.main-wrap > .overlay');
const main = document.querySelector('.main');
const setup = document.querySelector('.setup');
return {overlay: overlay ? overlay.getAttribute('role') + ':' + overlay.textContent : null,
        main: main ? main.textContent : '',
        setup: setup ? setup.getAttribute('data-setup') : null,
        hero: (document.querySelector('.hero-amount') || {}).textContent || null};
"""


def processes_running(program):
    """The pids whose command line names `program`."""
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if program.encode() in f.read():
                    pids.append(int(pid))
        except OSError:
            pass
    return pids


def stop_processes_running(program):
    for pid in processes_running(program):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


class FakeTerminal:
    def fake_terminal(self, app):
        """A terminal the app would use: it notes each start and stays open, as a real one would.
        Its path, and the file its starts are noted in."""
        folder = os.path.join(app.home, ".local", "share", "flatpak", "exports", "bin")
        os.makedirs(folder, exist_ok=True)
        terminal = os.path.join(folder, "org.gnome.Console")
        started = os.path.join(app.home, "terminal-started")
        with open(terminal, "w") as f:
            f.write(f"#!/bin/sh\necho \"$@\" >> '{started}'\nexec sleep 600\n")
        os.chmod(terminal, 0o755)
        self.addCleanup(stop_processes_running, terminal)
        self.assertEqual(app.invoke("settings_patch", {"patch": {"terminal": "gnomeConsoleFlatpak"}})[0], True)
        return terminal, started


def sample_binary():
    return os.path.abspath(os.path.join(os.environ.get("TALLYFOX_BUILD_DIR", "build"), "tools", "tallyfox-sample",
                                        "tallyfox-sample"))


def tool_figure(period):
    """The cost the stand-in reports for a period, as the tray writes it (grouped, two decimals)."""
    out = subprocess.run([sample_binary(), "status", "--format", "menubar-json", "--provider", "all", "--scope",
                          "local", "--period", period],
                         env=dict(os.environ, TALLYFOX_SAMPLE_TODAY=FIXED_DAY), capture_output=True, text=True,
                         timeout=60, check=True)
    return "$" + f"{json.loads(out.stdout)['current']['cost']:,.2f}"


class PopoverStates(FakeTerminal, AppTestCase):
    desktop_options = {"tray": True}

    def start_with(self, extra_env):
        env = {"TALLYFOX_BIN": sample_binary(), "TALLYFOX_SAMPLE_TODAY": FIXED_DAY}
        env.update(extra_env)
        app = AppUnderTest(self.desktop, extra_env=env)
        # The tool's own runs end with the app: close() stops every process of this app.
        self.addCleanup(app.close)
        app.driver.wait_for("return !!document.querySelector('[data-view]')", timeout=60)
        return app

    def second_start(self, app):
        app.second_start(self.desktop)

    def show(self, app):
        self.assertEqual(app.invoke("plugin:window|show"), (True, None))

    def screenshot(self, app, name):
        self.show(app)
        app.driver.screenshot(os.path.join(ARTIFACTS, name))

    def snapshot(self, app):
        return app.driver.execute(SNAPSHOT)

    def test_tray_takes_up_a_new_period_at_once_while_hidden_and_manual(self):
        today, week = tool_figure("today"), tool_figure("week")
        self.assertNotEqual(today, week)
        app = self.start_with({})
        tray = self.desktop.tray
        item = tray.wait_item(TRAY_ITEM, app=app)
        wait_until(lambda: today in tray.tooltip(item)["title"], 60, "today's figure on the tray")

        ok, value = app.invoke("settings_patch", {"patch": {"menubarPeriod": "week", "usageRefreshSeconds": 0}})
        self.assertTrue(ok, value)
        seen = []

        def week_shown():
            tooltip = tray.tooltip(item)["title"]
            usage = [label for label in tray.labels(item) if label.startswith(("Today ·", "Week ·"))]
            seen.append((tooltip, usage))
            return tooltip.endswith(week + "/wk") and usage and usage[0].startswith("Week · ") and week in usage[0]

        # Hidden, in Manual: nothing but the change itself can bring the week's figure.
        wait_until(week_shown, 60, "the week's figure on the tray")
        self.assertFalse(app.driver.execute("return !document.querySelector('.popover-hidden')"))
        mixed = [s for s in seen if s[0].endswith(today + "/wk") or any(u.startswith("Week") and today in u for u in s[1])]
        self.assertEqual(mixed, [], "the old period's figure under the new label")

    def test_slow_version_check_shows_no_figure_until_known(self):
        app = self.start_with({"TALLYFOX_SAMPLE_SCENARIO": "slow-version", "TALLYFOX_SAMPLE_DELAY_MS": "40000"})
        first = app.driver.wait_for(SNAPSHOT.replace("return {", "return overlay && {"), timeout=30)
        self.assertTrue(first["overlay"].startswith("status:Loading Today"), first)
        self.assertNotIn("$", first["main"])
        self.assertIsNone(first["hero"])
        # Still checking after 10 s: the overlay says the tool is at work, and still no figure.
        late = app.driver.wait_for(
            "const o = document.querySelector('.main-wrap > .overlay');"
            f"return o && o.textContent.includes({json.dumps(STILL_WORKING)}) && document.querySelector('.main').textContent",
            timeout=60)
        self.assertNotIn("$", late)
        self.screenshot(app, "popover-slow-version.png")
        hero = app.driver.wait_for("const el = document.querySelector('.hero-amount'); return el && el.textContent",
                                   timeout=120)
        self.assertEqual(hero.lstrip("~"), tool_figure("today"))
        wait_until(lambda: self.snapshot(app)["overlay"] is None, 30, "the overlay gone")

    def test_tool_printing_only_progress_is_said_to_be_working(self):
        app = self.start_with({"TALLYFOX_SAMPLE_SCENARIO": "progress-only"})
        self.show(app)
        state = app.driver.wait_for(
            "const o = document.querySelector('.main-wrap > .overlay');"
            f"return o && o.textContent.includes({json.dumps(STILL_WORKING)}) && o.textContent",
            timeout=60)
        self.assertIn("Loading Today…", state)
        snap = self.snapshot(app)
        self.assertNotIn("$", snap["main"])
        self.assertIsNone(snap["hero"])
        self.screenshot(app, "popover-still-working.png")

    def test_installed_but_failing_tool_shows_its_error_alone(self):
        log = os.path.join(ARTIFACTS, f"popover-failing-runs-{os.getpid()}.jsonl")
        if os.path.exists(log):
            os.remove(log)
        app = self.start_with({"TALLYFOX_SAMPLE_SCENARIO": "fail", "TALLYFOX_SAMPLE_LOG": log})
        app.driver.wait_for("return document.querySelector('.setup')", timeout=60)
        # Opened as a user would: the "shown" event must not fetch for a tool that is not ready.
        self.second_start(app)
        snap = self.snapshot(app)
        self.assertEqual(snap["setup"], "failing", snap)
        self.assertIn("The TallyFox CLI isn't working", snap["main"])
        self.assertIn("could not read session store", snap["main"])
        self.assertNotIn("not installed", snap["main"])
        self.assertNotIn("npm install", snap["main"])
        self.assertIsNone(snap["overlay"])
        self.screenshot(app, "popover-failing-tool.png")
        # A fetch asked by the shown event would have been sent before this probe: once the probe
        # is back, the tool's run log holds every run that was started before it.
        self.assertEqual(app.invoke("cli_status")[0], True)
        with open(log) as f:
            runs = [json.loads(line)["argv"] for line in f if line.strip()]
        self.assertIn(["--version"], runs)
        self.assertEqual([r for r in runs if r and r[0] == "status"], [], "a usage report was asked of a broken tool")
        self.assertEqual(self.snapshot(app)["overlay"], None)

    def test_what_the_tool_printed_for_its_version_stays_within_the_panel(self):
        # Every element of the setup screen inside the panel's edges, and no box scrolling sideways.
        overflow = """
        const panel = document.querySelector('main.popover').getBoundingClientRect();
        const out = [];
        for (const el of document.querySelectorAll('.setup, .setup *')) {
          const r = el.getBoundingClientRect();
          if (r.width > 0 && (r.left < panel.left - 0.5 || r.right > panel.right + 0.5))
            out.push(el.tagName + '.' + el.className + ' ' + Math.round(r.left) + '..' + Math.round(r.right));
          if (el.scrollWidth > el.clientWidth + 1) out.push(el.tagName + '.' + el.className + ' scrolls');
        }
        return out;
        """
        long_old = "0.9.8-" + "rc" * 100
        cases = [
            # 30 MiB without a line break: no version, so a failing tool, its text cut short.
            ("flood", {"TALLYFOX_SAMPLE_SCENARIO": "flood"}, "failing", "x" * 64 + "\u2026"),
            ("old", {"TALLYFOX_SAMPLE_SCENARIO": "old-version"}, "outdated", "version 0.9.8 was found."),
            ("long old", {"TALLYFOX_SAMPLE_VERSION": "tallyfox " + long_old}, "outdated", long_old),
        ]
        for name, env, kind, text in cases:
            with self.subTest(name):
                app = self.start_with(env)
                app.driver.wait_for("return document.querySelector('.setup')", timeout=60)
                self.show(app)
                snap = self.snapshot(app)
                self.assertEqual(snap["setup"], kind, snap)
                self.assertIn(text, snap["main"])
                self.assertNotIn("x" * 65, snap["main"])
                self.assertNotIn("tallyfox 0.9.8", snap["main"])
                self.assertEqual(app.driver.execute(overflow), [])
                self.screenshot(app, f"popover-setup-{name.replace(' ', '-')}.png")
                app.close()

    def test_open_full_report_without_the_tool_opens_no_terminal_and_says_why(self):
        missing = os.path.join(tempfile.mkdtemp(prefix="tallyfox-e2e-gone-"), "tallyfox")
        app = self.start_with({"TALLYFOX_BIN": missing})
        app.driver.wait_for("return document.querySelector('.setup')", timeout=60)
        self.show(app)
        terminal, started = self.fake_terminal(app)

        app.driver.execute("document.querySelector('.footer-report').click()")
        text = app.driver.wait_for(
            "const t = document.querySelector('.toast[role=alert]'); return t && t.textContent", timeout=60)
        self.assertIn("TallyFox CLI not found", text)
        self.assertIn(missing, text)
        self.assertEqual(self.snapshot(app)["setup"], "missing")
        self.screenshot(app, "popover-setup-report-without-tool.png")
        self.assertFalse(os.path.exists(started), "a terminal was started")
        self.assertEqual(processes_running(terminal), [])


class TrayReportWithoutTheTool(FakeTerminal, AppTestCase):
    # A window manager, so the popover the tray shows keeps the focus it is given.
    desktop_options = {"tray": True, "window_manager": "openbox"}

    def test_the_tray_entry_opens_no_terminal_and_shows_the_setup_screen(self):
        missing = os.path.join(tempfile.mkdtemp(prefix="tallyfox-e2e-gone-"), "tallyfox")
        app = AppUnderTest(self.desktop, extra_env={"TALLYFOX_BIN": missing})
        self.addCleanup(app.close)
        app.driver.wait_for("return !!document.querySelector('main.popover .setup')", timeout=60)
        terminal, started = self.fake_terminal(app)
        item = self.desktop.tray.wait_item(TRAY_ITEM, app=app)
        self.desktop.tray.click(item, "Open Full Report")
        app.driver.wait_for("return !document.querySelector('main.popover').classList.contains('popover-hidden')",
                            timeout=30)
        self.assertEqual(app.driver.execute("return document.querySelector('.setup').getAttribute('data-setup')"),
                         "missing")
        app.driver.screenshot(os.path.join(ARTIFACTS, "popover-tray-report-without-tool.png"))
        self.assertFalse(os.path.exists(started), "a terminal was started")
        self.assertEqual(processes_running(terminal), [])


if __name__ == "__main__":
    unittest.main()
