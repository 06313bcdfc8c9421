"""A long history as a user meets it, with the real app and the stand-in tool: the tool reports
progress every second and answers only after every firing of the page's first-load watchdog. The
page waits for that one run (no second run of the tool), keeps saying that the tool is still
working instead of suggesting to reinstall it, and shows the data as soon as it arrives.

The page's watchdog times are its own (its last firing comes 236 s after the overlay went up), so
this test takes about five minutes."""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ARTIFACTS, AppTestCase, AppUnderTest, wait_until  # noqa: E402
from popover_states_e2e import FIXED_DAY, SNAPSHOT, STILL_WORKING, sample_binary, tool_figure  # noqa: E402

# Past the watchdog's last firing (236 s after the overlay went up), with room for a slow start.
TOOL_WORKS_MS = 290_000
INSTALL_HINT = "Check that the tallyfox CLI is installed"


class PopoverLongRun(AppTestCase):
    desktop_options = {"tray": True}

    def status_runs(self, log):
        if not os.path.exists(log):
            return []
        with open(log) as f:
            runs = [json.loads(line) for line in f if line.strip()]
        return [r for r in runs if r["argv"] and r["argv"][0] == "status"]

    def test_one_long_run_is_waited_for_and_its_data_shown(self):
        log = os.path.join(ARTIFACTS, f"popover-long-run-{os.getpid()}.jsonl")
        if os.path.exists(log):
            os.remove(log)
        env = {"TALLYFOX_BIN": sample_binary(), "TALLYFOX_SAMPLE_TODAY": FIXED_DAY, "TALLYFOX_SAMPLE_LOG": log,
               "TALLYFOX_SAMPLE_SCENARIO": "long-history", "TALLYFOX_SAMPLE_DELAY_MS": str(TOOL_WORKS_MS)}
        app = AppUnderTest(self.desktop, extra_env=env)
        self.addCleanup(app.close)
        app.driver.wait_for("return !!document.querySelector('[data-view]')", timeout=60)
        # Shown, so that nothing slows the page's timers down as a hidden page's may be.
        self.assertEqual(app.invoke("plugin:window|show"), (True, None))
        wait_until(lambda: len(self.status_runs(log)) == 1, 60, "the report run started")
        started = time.monotonic()

        still_working_seen = False
        while True:
            snap = app.driver.execute(SNAPSHOT)
            shown = (snap["overlay"] or "") + snap["main"]
            self.assertNotIn(INSTALL_HINT, shown, f"after {time.monotonic() - started:.0f} s")
            self.assertNotIn("Couldn't load", shown)
            self.assertEqual(len(self.status_runs(log)), 1, f"a second run after {time.monotonic() - started:.0f} s")
            if snap["hero"]:
                break
            self.assertIsNotNone(snap["overlay"], "neither data nor the loading overlay")
            self.assertNotIn("$", snap["main"])
            still_working_seen = still_working_seen or STILL_WORKING in snap["overlay"]
            if time.monotonic() - started > TOOL_WORKS_MS / 1000 + 300:
                self.fail("the data never came")
            time.sleep(1)

        self.assertGreater(time.monotonic() - started, 236, "the tool answered before the watchdog's last firing")
        self.assertTrue(still_working_seen, "the overlay never said that the tool is still working")
        self.assertEqual(snap["hero"].lstrip("~"), tool_figure("today"))
        # The data is in: the overlay goes with it, not when some other run ends.
        wait_until(lambda: app.driver.execute(SNAPSHOT)["overlay"] is None, 60, "the overlay gone")
        app.driver.screenshot(os.path.join(ARTIFACTS, "popover-long-run.png"))
        runs = self.status_runs(log)
        self.assertEqual(len(runs), 1, runs)
        self.assertEqual(runs[0]["progress"], "1")


if __name__ == "__main__":
    unittest.main()
