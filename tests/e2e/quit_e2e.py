"""Quitting ends every child: a quit while the tool updates itself, answers the update check or
sleeps in a usage fetch exits within a few seconds and leaves no process of the tool's group; and
start/quit cycles in the conditions of a once-seen exit crash all end with status 0."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import AppTestCase, wait_until  # noqa: E402
from quit_cycles import Cycles, group_members, process_group, processes_with_home  # noqa: E402

CLOSED = "https://127.0.0.1:9"
CLOSED_ENDPOINTS = {"fx": CLOSED, "oauth": CLOSED, "releases": CLOSED, "feed": CLOSED, "telemetry": CLOSED}
# Exit flush (2 s), the children's grace and the driver's own pace on a busy machine.
EXIT_WITHIN_S = 15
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

    def quit_with_tool_running(self, scenario, words, invoke=None):
        app = self.start_with_tool(scenario)
        try:
            if invoke:
                # Not awaited: the answer would come only when the tool is done.
                app.driver.execute(f"window.__tallyfoxBridge.invoke({invoke}).catch(() => {{}})")
            groups = wait_until(lambda: self.tool_groups(app, words), 60, f"the tool running {words}")
            asked = time.monotonic()
            app.quit_without_answer()
            self.assertEqual(app.wait_exit(timeout=60), 0)
            self.assertLess(time.monotonic() - asked, EXIT_WITHIN_S)
            # The tool sleeps for minutes: only the app's exit can have ended its group.
            left = lambda: {g: group_members(g) for g in groups if group_members(g)}  # noqa: E731
            try:
                wait_until(lambda: not left(), 5, "the tool's groups gone")
            except TimeoutError:
                self.fail(f"processes left in the tool's groups: {left()}")
        finally:
            app.close()

    def test_quit_during_update_cli(self):
        self.quit_with_tool_running("update-slow", ["update", "--cli", "--desktop"], "'update_cli'")

    def test_quit_during_a_forced_update_check(self):
        self.quit_with_tool_running("update-hang", ["update", "--check"], "'check_updates', {force: true}")

    def test_quit_during_a_usage_fetch_whose_tool_sleeps(self):
        query = ("'fetch_payload', {period: 'today', provider: 'all', days: [], scope: 'local',"
                 " claudeConfigSource: null, includeOptimize: false}")
        self.quit_with_tool_running("slow", ["status", "menubar-json"], query)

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
