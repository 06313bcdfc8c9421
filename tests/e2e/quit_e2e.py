"""Quitting ends every child: a quit while the tool updates itself, answers the update check,
sleeps in a usage fetch or ignores SIGTERM exits within a few seconds and leaves no process of the
tool's group; so do SIGTERM, SIGINT, SIGHUP and a lost X server, and the runs a killed app left
behind end at the next start. Saves asked for just before a quit are all kept; one the exit's bound
cuts leaves the old file whole and nothing beside it. And start/quit
cycles in the conditions of a once-seen exit crash all end with status 0."""
import glob
import json
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import AppTestCase, wait_until  # noqa: E402
from quit_cycles import Cycles, app_pid, group_members, process_group, processes_with_home, slow_fsync_app, stored_provider_keys, BareBus  # noqa: E402,E501

CLOSED = "https://127.0.0.1:9"
CLOSED_ENDPOINTS = {"fx": CLOSED, "oauth": CLOSED, "releases": CLOSED, "feed": CLOSED, "telemetry": CLOSED}
# Exit flush (2 s), the writes' bound (5 s), the children's grace and the driver's own pace on a
# busy machine.
EXIT_WITHIN_S = 20
USAGE_QUERY = ("'fetch_payload', {period: 'today', provider: 'all', days: [], scope: 'local',"
               " claudeConfigSource: null, includeOptimize: false}")
SAVE_ROUNDS = 3
# Longer than the exit waits for the writes in all (5 s): a save is still under way at the bound.
CUT_FSYNC_DELAY_US = 8_000_000
STRESS_CYCLES = 8
STRESS_PARALLEL = 4


def sample_binary():
    return os.path.realpath(os.path.join(harness.BUILD_DIR, "tools", "tallyfox-sample", "tallyfox-sample"))


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return []


class QuitEndToEnd(AppTestCase):
    def start_with_tool(self, scenario):
        env = {"TALLYFOX_BIN": sample_binary(), "TALLYFOX_SAMPLE_SCENARIO": scenario,
               "TALLYFOX_SAMPLE_DELAY_MS": "120000"}
        return self.start(endpoints=CLOSED_ENDPOINTS, extra_env=env)

    def tool_groups(self, app, words):
        """Process groups of the tool's runs under way whose arguments hold all of `words`."""
        tool = sample_binary()
        groups = set()
        for pid in processes_with_home(app.home):
            argv = cmdline(pid)
            if argv and os.path.realpath(argv[0]) == tool and all(w in argv for w in words):
                group = process_group(pid)
                if group:
                    groups.add(group)
        return groups

    def assert_groups_end(self, groups, within):
        left = lambda: {g: group_members(g) for g in groups if group_members(g)}  # noqa: E731
        try:
            wait_until(lambda: not left(), within, "the tool's groups gone")
        except TimeoutError:
            self.fail(f"processes left in the tool's groups {within} s on: {left()}")

    def quit_with_tool_running(self, scenario, words, invoke=None, end=None, status=0):
        """Starts the app with the stand-in in `scenario`, waits for a run whose arguments hold
        `words`, ends the app with `end` (its Quit when none) and expects exit `status`."""
        app = self.start_with_tool(scenario)
        try:
            if invoke:
                # Not awaited: the answer would come only when the tool is done.
                app.driver.execute(f"window.__tallyfoxBridge.invoke({invoke}).catch(() => {{}})")
            groups = wait_until(lambda: self.tool_groups(app, words), 60, f"the tool running {words}")
            asked = time.monotonic()
            (end or (lambda a: a.quit_without_answer()))(app)
            try:
                self.assertEqual(app.wait_exit(timeout=60), status)
            except TimeoutError:
                self.fail(f"the app did not exit within 60 s\n{app.how_it_ended()}")
            self.assertLess(time.monotonic() - asked, EXIT_WITHIN_S)
            # The tool sleeps for minutes: only the app's exit can have ended its group.
            self.assert_groups_end(groups, 5)
        finally:
            app.close()

    def test_quit_during_update_cli(self):
        self.quit_with_tool_running("update-slow", ["update", "--cli", "--desktop"], "'update_cli'")

    def test_quit_during_a_forced_update_check(self):
        self.quit_with_tool_running("update-hang", ["update", "--check"], "'check_updates', {force: true}")

    def test_quit_during_a_usage_fetch_whose_tool_sleeps(self):
        self.quit_with_tool_running("slow", ["status", "menubar-json"], USAGE_QUERY)

    def test_quit_while_the_tool_and_its_grandchild_ignore_sigterm(self):
        # Only the sweep's SIGKILL can end these.
        self.quit_with_tool_running("ignore-term,grandchild", [], USAGE_QUERY)

    def test_termination_signals_take_the_quit_path(self):
        # The app ends by the signal it was sent, after its own exit steps.
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                self.quit_with_tool_running("slow", ["status", "menubar-json"], USAGE_QUERY,
                                            end=lambda app, sig=sig: os.kill(app_pid(app), sig),
                                            status=128 + sig)

    def test_a_lost_x_server_takes_the_quit_path(self):
        desktop = harness.Desktop()
        env = {"TALLYFOX_BIN": sample_binary(), "TALLYFOX_SAMPLE_SCENARIO": "slow",
               "TALLYFOX_SAMPLE_DELAY_MS": "120000"}
        app = harness.AppUnderTest(desktop, endpoints=CLOSED_ENDPOINTS, extra_env=env)
        try:
            app.driver.wait_for("return !!document.querySelector('[data-view]')")
            app.driver.execute(f"window.__tallyfoxBridge.invoke({USAGE_QUERY}).catch(() => {{}})")
            words = ["status", "menubar-json"]
            groups = wait_until(lambda: self.tool_groups(app, words), 60, f"the tool running {words}")
            xvfb = desktop.procs[0]
            xvfb.kill()
            xvfb.wait()
            try:
                self.assertEqual(app.wait_exit(timeout=60), 1)
            except TimeoutError:
                self.fail(f"the app did not exit within 60 s\n{app.how_it_ended()}")
            self.assert_groups_end(groups, 5)
        finally:
            app.close()
            desktop.close()

    def test_runs_a_killed_app_left_behind_end_at_the_next_start(self):
        # The tool and its grandchild ignore SIGTERM: the next start's sweep must go on to SIGKILL.
        first = self.start_with_tool("ignore-term,grandchild")
        second = None
        try:
            first.driver.execute(f"window.__tallyfoxBridge.invoke({USAGE_QUERY}).catch(() => {{}})")
            groups = wait_until(lambda: {g for g in self.tool_groups(first, []) if len(group_members(g)) >= 2},
                                60, "a tool run with its grandchild")
            os.kill(app_pid(first), signal.SIGKILL)
            first.wait_exit(timeout=60)
            # Nothing ends these runs but a sweep: the dead app's could not.
            self.assertTrue(any(group_members(g) for g in groups), "the runs ended with the app")
            second = self.start(home=first.home, endpoints=CLOSED_ENDPOINTS,
                                extra_env={"TALLYFOX_BIN": sample_binary(),
                                           "TALLYFOX_SAMPLE_SCENARIO": "ignore-term,grandchild"})
            self.assert_groups_end(groups, 15)
        finally:
            if second:
                second.close(remove_home=False)
            first.close(remove_home=True)

    def test_saves_asked_for_just_before_a_quit_are_kept(self):
        # Each round saves a setting and a key and quits without waiting for either answer. Every
        # fsync is 300 ms slower, so both writes are still under way when the quit comes.
        scratch = tempfile.mkdtemp(prefix="tallyfox-quit-saves-")
        self.addCleanup(shutil.rmtree, scratch, True)
        bus = BareBus(scratch)
        self.addCleanup(bus.close)
        slow = slow_fsync_app(os.path.abspath(harness.app_binary(testbed=True)), scratch)
        for n in range(SAVE_ROUNDS):
            with self.subTest(round=n):
                app = self.start(endpoints=CLOSED_ENDPOINTS,
                                 extra_env={"DBUS_SESSION_BUS_ADDRESS": bus.address, "TALLYFOX_E2E_APP": slow})
                try:
                    key = f"zai-key-round-{n}"
                    try:
                        app.driver.execute(
                            "const [n, key] = arguments; const b = window.__tallyfoxBridge;"
                            "b.invoke('settings_patch', {patch: {usageRefreshSeconds: 300 + n}}).catch(() => {});"
                            "b.invoke('set_provider_key', {provider: 'zai', key}).catch(() => {});"
                            "b.invoke('quit_app').catch(() => {});", n, key)
                    except harness.WebDriverError:
                        pass  # the app may be gone before the driver hears back
                    self.assertEqual(app.wait_exit(timeout=60), 0)
                    config = os.path.join(app.home, ".config", "tallyfox")
                    keys = os.path.join(app.home, ".local", "share", "tallyfox")
                    with open(os.path.join(config, "windows-settings.json")) as f:
                        self.assertEqual(json.load(f).get("usageRefreshSeconds"), 300 + n)
                    stored, parsed = stored_provider_keys(app.home)
                    self.assertTrue(parsed)
                    self.assertEqual(stored.get("zai"), key)
                    left = [p for d in (config, keys) for p in glob.glob(os.path.join(d, ".*"))
                            if p.endswith((".tmp", ".lock"))]
                    self.assertEqual(left, [])
                finally:
                    app.close()

    def test_a_save_the_exit_cuts_leaves_the_old_file_whole_and_nothing_beside_it(self):
        # Every fsync outlasts the exit's bound for the writes: the save is cut, never finished.
        scratch = tempfile.mkdtemp(prefix="tallyfox-quit-cut-")
        self.addCleanup(shutil.rmtree, scratch, True)
        slow = slow_fsync_app(os.path.abspath(harness.app_binary(testbed=True)), scratch,
                              delay_us=CUT_FSYNC_DELAY_US)
        home = tempfile.mkdtemp(prefix="tallyfox-e2e-")
        self.addCleanup(shutil.rmtree, home, True)
        config = os.path.join(home, ".config", "tallyfox")
        settings = os.path.join(config, "windows-settings.json")
        temporaries = lambda: glob.glob(os.path.join(config, ".windows-settings.json.*.tmp"))  # noqa: E731
        app = self.start(home=home, endpoints=CLOSED_ENDPOINTS, extra_env={"TALLYFOX_E2E_APP": slow})
        try:
            # The start writes the file once (its install id); that write is done before the save.
            wait_until(lambda: os.path.exists(settings) and not temporaries(), 120, "the start's own write done",
                       state=lambda: os.listdir(config) if os.path.isdir(config) else None)
            with open(settings, "rb") as f:
                old = f.read()
            app.driver.execute("window.__tallyfoxBridge.invoke('settings_patch',"
                               " {patch: {usageRefreshSeconds: 900}}).catch(() => {});")
            # The save has its temporary: it is being written when the quit comes.
            wait_until(temporaries, 60, "the save's temporary file", state=lambda: os.listdir(config))
            app.quit_without_answer()
            try:
                self.assertEqual(app.wait_exit(timeout=120), 0)
            except TimeoutError:
                self.fail(f"the app did not exit within 120 s\n{app.how_it_ended()}")
            left = [p for p in glob.glob(os.path.join(config, ".*")) if p.endswith((".tmp", ".lock"))]
            self.assertEqual(left, [], "the cut save left files behind")
            with open(settings, "rb") as f:
                self.assertEqual(f.read(), old, "the old settings file was not kept whole")
            with open(os.path.join(home, ".local", "share", "tallyfox-menubar", "tallyfox.log"), errors="replace") as f:
                log = f.read()
            self.assertIn("writes still under way at the exit were cut", log, "the save was not cut")
        finally:
            app.close()

    def test_start_quit_cycles_with_everything_under_way_end_cleanly(self):
        cycles = Cycles(harness.BUILD_DIR, self.desktop, os.path.join(harness.ARTIFACTS, "quit-cycles"))
        try:
            results = cycles.run(STRESS_CYCLES, STRESS_PARALLEL, seed=30)
        finally:
            cycles.close()
        failed = [r for r in results if Cycles.failed(r)]
        self.assertEqual(failed, [], f"{len(failed)} of {len(results)} cycles went wrong")


if __name__ == "__main__":
    unittest.main(verbosity=2)
