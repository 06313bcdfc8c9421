"""Flows that cross windows in the real app: Save and Connect right after a quota read connects the
provider, and the telemetry question answered in one window is gone from the other."""
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import AppTestCase, wait_until  # noqa: E402
from quit_cycles import BareBus  # noqa: E402


def sample_binary():
    return os.path.abspath(os.path.join(os.environ.get("TALLYFOX_BUILD_DIR", "build"), "tools", "tallyfox-sample",
                                        "tallyfox-sample"))


GROUP_LABEL = ("const g = [...document.querySelectorAll('section.stg-group')]"
               ".find(s => s.querySelector('h2, h3') && s.querySelector('h2, h3').textContent === arguments[0]);"
               "const l = g && g.querySelector('.stg-row-label'); return l ? l.textContent : null;")
CARD = "return !!document.querySelector('section.consent')"
ANSWER = ("[...document.querySelectorAll('section.consent button')]"
          ".find(b => b.textContent === arguments[0]).click();")


class Flows(AppTestCase):
    def launch(self, extra_env=None):
        app = self.start(extra_env={"TALLYFOX_BIN": sample_binary(), **(extra_env or {})})
        self.addCleanup(app.close)
        return app

    def open_settings(self, app):
        popover = app.driver.handles()[0]
        settings = app.open_settings_window(timeout=60)
        app.driver.wait_for("return !!document.querySelector('[data-view=settings] .stg-pane')", timeout=30)
        return popover, settings

    def show_section(self, app, sidebar):
        app.driver.execute(
            "[...document.querySelectorAll('.stg-row-btn')]"
            ".find(b => b.querySelector('.stg-row-name').textContent === arguments[0]).click();", sidebar)
        wait_until(lambda: app.invoke("plugin:window|title") == (True, f"{sidebar} - TallyFox"), 30,
                   f"the {sidebar} section")

    def connection(self, app):
        return app.driver.execute(GROUP_LABEL, "Connection")

    def test_a_key_saved_right_after_a_quota_read_connects(self):
        folder = tempfile.mkdtemp(prefix="tallyfox-e2e-runs-")
        self.addCleanup(shutil.rmtree, folder, True)
        runs = os.path.join(folder, "runs.jsonl")
        # No Secret Service on the bus: the key goes to the app's own file.
        bus = BareBus(folder)
        self.addCleanup(bus.close)
        app = self.launch({"TALLYFOX_SAMPLE_LOG": runs, "DBUS_SESSION_BUS_ADDRESS": bus.address})
        popover, settings = self.open_settings(app)
        # The popover's page hears of the change the way its quota store does.
        app.driver.switch(popover)
        app.driver.execute_async(
            "const done = arguments[0]; window.__keys = [];"
            "window.__tallyfoxBridge.listen('tallyfox://provider-keys-changed', k => window.__keys.push(k))"
            ".then(() => done(true));")
        app.driver.switch(settings)
        self.show_section(app, "Z.ai")
        wait_until(lambda: self.connection(app) == "Reconnect required", 60, "the pane without a key",
                   state=lambda: self.connection(app))

        # A quota read now, so the save lands well inside the reply cache's age.
        ok, reply = app.invoke("dock_quota")
        self.assertTrue(ok, reply)
        zai = next(p for p in reply["providers"] if p["id"] == "zai")
        self.assertEqual((zai["available"], zai.get("error")), (False, "No API key configured"))
        app.driver.execute(
            "const f = document.querySelector(\"input[aria-label='Z.ai API key']\");"
            "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(f, 'zai-e2e-key-42');"
            "f.dispatchEvent(new Event('input', {bubbles: true}));")
        app.driver.wait_for("return [...document.querySelectorAll('button')]"
                            ".some(b => b.textContent === 'Save and Connect' && !b.disabled)")
        saved = time.monotonic()
        app.driver.execute("[...document.querySelectorAll('button')]"
                           ".find(b => b.textContent === 'Save and Connect').click();")
        def seen():
            with open(runs) as f:
                lines = f.read()
            return (self.connection(app), app.driver.execute("return document.querySelector('.stg-pane').innerText"),
                    lines)
        wait_until(lambda: self.connection(app) == "Connected", 60, "the pane to show the provider connected",
                   state=seen)
        print(f"connected {time.monotonic() - saved:.1f} s after the save", file=sys.stderr)
        with open(runs) as f:
            last = [json.loads(line) for line in f if line.strip()][-1]
        self.assertEqual((last["argv"][:1], last["keys"]), (["quota"], ["ZAI_API_KEY"]))

        app.driver.switch(popover)
        self.assertEqual(app.driver.wait_for("return window.__keys.length && window.__keys", timeout=30),
                         [["zai"]])

    def answer_and_look(self, asked, other, answer):
        """Both windows show the card; `answer` given in `asked`: `other` shows none."""
        app = self.launch()
        popover, settings = self.open_settings(app)
        handles = {"popover": popover, "settings": settings}
        self.show_section(app, "General")
        for window in ("settings", "popover"):
            app.driver.switch(handles[window])
            app.driver.wait_for(CARD, timeout=60)
        app.driver.switch(handles[asked])
        app.driver.execute(ANSWER, answer)
        answered = time.monotonic()
        app.driver.wait_for("return !document.querySelector('section.consent')", timeout=30)
        app.driver.switch(handles[other])
        app.driver.wait_for("return !document.querySelector('section.consent')", timeout=30)
        print(f"{other}: no card {time.monotonic() - answered:.1f} s after the answer in {asked}", file=sys.stderr)
        return app

    def test_declined_in_settings_the_popover_asks_no_more(self):
        app = self.answer_and_look("settings", "popover", "Decline")
        # Hidden and shown again, it still does not ask.
        self.assertEqual(app.invoke("hide_popover")[0], True)
        app.second_start(self.desktop)
        self.assertFalse(app.driver.execute(CARD))

    def test_accepted_in_the_popover_the_privacy_group_shows_the_switch(self):
        app = self.answer_and_look("popover", "settings", "Accept")
        app.driver.wait_for("return !!document.querySelector(\"[role=switch][aria-label='Anonymous telemetry']\")",
                            timeout=30)
        self.assertEqual(app.driver.execute(
            "return document.querySelector(\"[role=switch][aria-label='Anonymous telemetry']\")"
            ".getAttribute('aria-checked')"), "true")


if __name__ == "__main__":
    unittest.main(verbosity=2)
