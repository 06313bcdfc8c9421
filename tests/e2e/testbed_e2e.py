"""The test build of the app reaches local stand-ins of the remote services named in its endpoint file."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import AppTestCase, HttpsService, app_binary  # noqa: E402


class TestbedEndToEnd(AppTestCase):
    def test_the_rate_service_is_reached_through_the_endpoint_file(self):
        def latest(request):
            return 200, json.dumps({"amount": 1.0, "base": "USD", "rates": {"EUR": 0.5}})

        service = HttpsService({"/latest": latest})
        try:
            app = self.start(endpoints={"fx": service.url, "ca_file": service.ca_file})
            try:
                self.assertEqual(app.invoke("set_currency", {"code": "EUR"}),
                                 (True, {"code": "EUR", "symbol": "\u20ac", "rate": 0.5}))
                self.assertEqual([(m, p) for m, p, _ in service.requests], [("GET", "/latest?from=USD&to=EUR")])
                # Cached now: the next answer comes without asking again.
                self.assertEqual(app.invoke("currency"), (True, {"code": "EUR", "symbol": "\u20ac", "rate": 0.5}))
                self.assertEqual(len(service.requests), 1)
            finally:
                app.close()
        finally:
            service.close()

    def test_a_service_the_app_does_not_trust_is_not_used(self):
        def latest(request):
            return 200, json.dumps({"amount": 1.0, "base": "USD", "rates": {"GBP": 0.8}})

        service = HttpsService({"/latest": latest})
        try:
            # No trust anchor: the local authority is not in the system store, so the handshake fails.
            app = self.start(endpoints={"fx": service.url})
            try:
                self.assertEqual(app.invoke("set_currency", {"code": "GBP"}),
                                 (False, "Exchange rate for GBP is unavailable right now"))
                self.assertEqual(service.requests, [])
            finally:
                app.close()
        finally:
            service.close()

    def test_the_shipped_app_has_no_endpoint_override(self):
        with open(app_binary(), "rb") as f:
            shipped = f.read()
        with open(app_binary(testbed=True), "rb") as f:
            testbed = f.read()
        self.assertIn(b"TALLYFOX_TESTBED_ENDPOINTS", testbed)
        self.assertNotIn(b"TALLYFOX_TESTBED_ENDPOINTS", shipped)


if __name__ == "__main__":
    unittest.main(verbosity=2)
