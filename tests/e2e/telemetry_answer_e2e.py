"""The telemetry question answered in the real app while its settings cannot be stored (a full
disk): the consent card in the popover and in the settings window's Privacy group, and the Privacy
switch, each say why where the user acted (role "alert", the app's own reason) and stay
answerable; once the disk has room again the same click is stored."""
import json
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from full_disk import FullDisk, start_env  # noqa: E402
from harness import AppTestCase, wait_until  # noqa: E402

CLOSED = "https://127.0.0.1:9"

CARD = "section.consent[aria-label='Anonymous telemetry']"
# The card's alert and buttons, or null when there is no card.
CARD_STATE = (f"const card = document.querySelector(\"{CARD}\");"
              "if (!card) return null;"
              "const alerts = [...card.querySelectorAll('[role=alert]')].map(a => a.textContent);"
              "return {alerts, buttons: [...card.querySelectorAll('button')].map(b => b.textContent)};")
ANSWER = (f"[...document.querySelector(\"{CARD}\").querySelectorAll('button')]"
          ".find(b => b.textContent === arguments[0]).click();")
PRIVACY = ("const g = [...document.querySelectorAll('section.stg-group')]"
           ".find(s => s.querySelector('h2') && s.querySelector('h2').textContent === 'Privacy');")
SWITCH_STATE = (PRIVACY + "const s = g && g.querySelector(\"[role=switch][aria-label='Anonymous telemetry']\");"
                "if (!s) return null;"
                "return {checked: s.getAttribute('aria-checked'),"
                " alerts: [...g.querySelectorAll('[role=alert]')].map(a => a.textContent)};")
FLIP = PRIVACY + "g.querySelector(\"[role=switch][aria-label='Anonymous telemetry']\").click();"
BUTTONS = ["What data we collect", "Decline", "Accept"]


class TelemetryAnswerOnAFullDisk(AppTestCase):
    def test_an_answer_the_disk_cannot_take_says_why_and_can_be_given_again(self):
        entries, folder = start_env(testbed=True)
        self.addCleanup(shutil.rmtree, folder, True)
        sample = os.path.abspath(os.path.join(os.environ.get("TALLYFOX_BUILD_DIR", "build"), "tools",
                                              "tallyfox-sample", "tallyfox-sample"))
        app = self.start(extra_env={"TALLYFOX_BIN": sample, **entries},
                         endpoints={k: CLOSED for k in ("fx", "oauth", "releases", "feed", "telemetry")})
        self.addCleanup(app.close)
        d = app.driver
        settings_file = os.path.join(app.home, ".config", "tallyfox", "windows-settings.json")

        def stored():
            try:
                with open(settings_file) as f:
                    return json.load(f)
            except (OSError, ValueError):
                return {}

        def alerted(script, what):
            """The state `script` reads, once it holds an alert."""
            def shown():
                state = d.execute(script)
                return state if state and state["alerts"] else None
            return wait_until(shown, 30, what, state=lambda: d.execute(script))

        disk = FullDisk(app, testbed=True)
        self.assertTrue(disk.ignores_the_signal())
        self.addCleanup(disk.free)
        self.assertEqual(app.invoke("plugin:window|show"), (True, None))
        popover = d.handles()[0]
        d.wait_for(f"return !!document.querySelector(\"{CARD}\")", timeout=60)
        # The settings window before the disk is full: its view is up and its page loaded.
        settings = app.open_settings_window(timeout=60)
        d.wait_for(f"return !!document.querySelector(\"{CARD}\")", timeout=60)

        # The reason the app gives for a refused answer, read from the command itself.
        disk.fill()
        ok, reason = app.invoke("telemetry_consent", {"enabled": True})
        self.assertFalse(ok, reason)
        self.assertIn(os.path.dirname(settings_file), reason)
        self.assertIn("File too large", reason)

        # The popover's card: Accept says why, in the card, and the card stays.
        d.switch(popover)
        self.assertEqual(d.execute(CARD_STATE), {"alerts": [], "buttons": BUTTONS})
        d.execute(ANSWER, "Accept")
        got = alerted(CARD_STATE, "the popover card's alert")
        self.assertEqual(got, {"alerts": [reason], "buttons": BUTTONS})
        self.assertNotIn("telemetryOnboardedAt", stored())

        # The settings window's card: said there, where the user acted; the popover keeps its own.
        d.switch(settings)
        self.assertEqual(d.execute(CARD_STATE), {"alerts": [], "buttons": BUTTONS})
        d.execute(ANSWER, "Decline")
        self.assertEqual(alerted(CARD_STATE, "the Privacy card's alert"), {"alerts": [reason], "buttons": BUTTONS})
        self.assertNotIn("telemetryOnboardedAt", stored())

        # Room again: the same click is stored, and no window asks any more.
        disk.free()
        d.switch(popover)
        d.execute(ANSWER, "Accept")
        d.wait_for(f"return !document.querySelector(\"{CARD}\") && !document.querySelector('[role=alert]')",
                   timeout=30)
        wait_until(lambda: stored().get("telemetryEnabled") is True and "telemetryOnboardedAt" in stored(), 30,
                   "the answer stored", state=stored)
        d.switch(settings)
        self.assertEqual(wait_until(lambda: d.execute(SWITCH_STATE), 30, "the Privacy switch"),
                         {"checked": "true", "alerts": []})

        # The switch on a full disk: it keeps what is stored and says why.
        disk.fill()
        d.execute(FLIP)
        self.assertEqual(alerted(SWITCH_STATE, "the Privacy switch's alert"), {"checked": "true", "alerts": [reason]})
        self.assertIs(stored()["telemetryEnabled"], True)
        disk.free()
        d.execute(FLIP)
        wait_until(lambda: d.execute(SWITCH_STATE) == {"checked": "false", "alerts": []}, 30,
                   "the switch off, nothing to say", state=lambda: d.execute(SWITCH_STATE))
        wait_until(lambda: stored().get("telemetryEnabled") is False, 30, "the switch stored", state=stored)
        # The refused writes ended nothing.
        self.assertFalse(os.path.exists(app.exit_file), app.how_it_ended())


if __name__ == "__main__":
    unittest.main()
