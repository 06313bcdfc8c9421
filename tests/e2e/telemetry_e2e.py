"""Telemetry of the test build: after consent the page's events and the app's own reach a stand-in
endpoint in one batch at exit; an event the page may not send is not in it."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import AppTestCase, HttpsService, wait_until  # noqa: E402


class TelemetryEndToEnd(AppTestCase):
    def test_the_exit_batch_holds_the_session_and_only_the_pages_allowed_events(self):
        batches = []

        def collect(request):
            batches.append(json.loads(request.body))
            return 204, ""

        service = HttpsService({"/v1/telemetry": collect})
        try:
            app = self.start(endpoints={"telemetry": service.url, "ca_file": service.ca_file})
            try:
                self.assertTrue(app.invoke("telemetry_consent", {"enabled": True})[0])
                self.assertTrue(app.invoke("telemetry_track", {"name": "popover_open", "props": None})[0])
                # Only the app records update outcomes; the page's attempt must not reach the batch.
                app.invoke("telemetry_track", {"name": "update_result",
                                               "props": {"from": "1.0.0", "to": "9.9.9", "outcome": "ok"}})
                app.quit_without_answer()
                self.assertEqual(app.wait_exit(timeout=30), 0)
                wait_until(lambda: batches, 30, "the exit batch")
            finally:
                app.close()
        finally:
            service.close()
        self.assertEqual(len(batches), 1, batches)
        batch = batches[0]
        self.assertEqual(batch["app"]["platform"], "linux")
        names = [e["name"] for e in batch["events"]]
        self.assertEqual(names, ["app_open", "popover_open", "app_close"], batch)


if __name__ == "__main__":
    unittest.main(verbosity=2)
