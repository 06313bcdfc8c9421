"""The quota commands of the test build: the dock's rows from the tool, the plan's windows from a
stand-in of the OAuth usage endpoint."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import AppTestCase, HttpsService  # noqa: E402


def sample_binary():
    return os.path.abspath(os.path.join(os.environ.get("TALLYFOX_BUILD_DIR", "build"), "tools", "tallyfox-sample",
                                        "tallyfox-sample"))


class QuotaEndToEnd(AppTestCase):
    def test_dock_quota_and_plan_usage_answer_from_their_sources(self):
        usage = {"five_hour": {"utilization": 37, "resets_at": "2030-01-01T00:00:00Z"}}
        service = HttpsService({"/api/oauth/usage": lambda request: (200, json.dumps(usage))})
        home = tempfile.mkdtemp(prefix="tallyfox-e2e-")
        os.makedirs(os.path.join(home, ".claude"))
        with open(os.path.join(home, ".claude", ".credentials.json"), "w") as f:
            json.dump({"claudeAiOauth": {"accessToken": "e2e-token", "subscriptionType": "max",
                                         "rateLimitTier": "default_claude_max_5x"}}, f)
        try:
            app = self.start(home=home, endpoints={"oauth": service.url, "ca_file": service.ca_file},
                             extra_env={"TALLYFOX_BIN": sample_binary()})
            try:
                ok, reply = app.invoke("dock_quota")
                self.assertTrue(ok, reply)
                self.assertEqual(reply["state"], "ready", reply)
                out = subprocess.run([sample_binary(), "quota", "--format", "json"], capture_output=True,
                                     text=True, timeout=60, check=True)
                expected = [(p["id"], p["name"]) for p in json.loads(out.stdout)["providers"]]
                self.assertEqual([(p["id"], p["name"]) for p in reply["providers"]], expected)

                ok, reply = app.invoke("plan_usage")
                self.assertTrue(ok, reply)
                self.assertEqual(reply["state"], "ok", reply)
                self.assertEqual(reply["tier"], "Max 5x")
                self.assertEqual([(w["key"], w["percent"]) for w in reply["windows"]], [("five_hour", 37)])
                self.assertEqual([(m, p, h.get("Authorization")) for m, p, h in service.requests],
                                 [("GET", "/api/oauth/usage", "Bearer e2e-token")])
            finally:
                app.close()
        finally:
            service.close()
            shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
