"""The real app under Xvfb, driven through its webviews."""
import http.server
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ARTIFACTS, BUILD_DIR, AppTestCase, app_binary, wait_until  # noqa: E402
from key_cuts import Keyring, ListingBus  # noqa: E402
from quit_cycles import BareBus  # noqa: E402



class ShellEndToEnd(AppTestCase):
    # As on a user's desktop: windows are managed and composited, and a panel hosts the tray.
    desktop_options = {"window_manager": "openbox", "compositor": "xcompmgr", "tray": True}

    def test_popover_boots_and_commands_round_trip(self):
        app = self.start()
        try:
            d = app.driver
            self.assertEqual(d.execute("return window.__tallyfoxBridge.label"), "popover")
            self.assertEqual(d.execute("return document.querySelector('[data-view]').dataset.view"), "popover")
            self.assertTrue(d.url().startswith("tallyfox-app://localhost/"))
            self.assertEqual(app.invoke("app_version"), (True, "0.9.28"))
            self.assertEqual(app.invoke("set_tray_usage", {}),
                             (False, 'command set_tray_usage: argument "text" is missing'))
            self.assertEqual(app.invoke("quit_App"), (False, "Command quit_App not found"))
            self.assertEqual(app.invoke("plugin:window|create", {}),
                             (False, "Command plugin:window|create not allowed by ACL"))
            # The bridge cannot be replaced or enumerated by page code.
            self.assertFalse(d.execute("return Object.keys(window).includes('__tallyfoxBridge')"))
            d.execute("try { window.__tallyfoxBridge = null } catch (e) {}")
            self.assertEqual(d.execute("return window.__tallyfoxBridge.label"), "popover")
        finally:
            app.close()

    def test_the_environment_is_written_before_any_other_thread_starts(self):
        # A variable added to the environment may free its old array under a thread reading it:
        # the start once crashed so in GDBus's worker thread, now and then.
        notes = os.path.join(tempfile.mkdtemp(prefix="tallyfox-env-"), "writes")
        watch = os.path.join(os.path.abspath(BUILD_DIR), "libenv_write_watch.so")
        app = self.start(extra_env={"LD_PRELOAD": watch, "TALLYFOX_ENV_WRITE_WATCH": notes})
        try:
            self.assertEqual(app.invoke("app_version"), (True, "0.9.28"))
        finally:
            app.close()
        with open(notes) if os.path.exists(notes) else open(os.devnull) as f:
            # WebKitWebDriver and the web processes load the watch too; only the app's own count.
            writes = [line for line in f.read().splitlines() if line.startswith("tallyfox-menubar")]
        shutil.rmtree(os.path.dirname(notes))
        self.assertEqual(writes[:1], [f"{os.path.basename(app_binary())}: loaded"])
        self.assertEqual(writes[1:], [])

    def test_no_thread_makes_glib_types_before_the_main_loop_runs(self):
        # GLib makes a type the first time it is used, under a lock it holds while it sets up a
        # class: a thread making types while the main thread sets up GTK and WebKit can leave both
        # waiting for good. The keyring's start begins before that set-up, on each of its paths.
        def listed(folder, home):
            bus = ListingBus(folder)  # its keyring never takes the name: the start waits it out
            self.addCleanup(bus.close)
            return {"DBUS_SESSION_BUS_ADDRESS": bus.address}

        def running(folder, home):
            bus = BareBus(folder)
            self.addCleanup(bus.close)
            keyring = Keyring(bus, os.path.join(folder, "keyring"))
            self.addCleanup(keyring.close)
            return {"DBUS_SESSION_BUS_ADDRESS": bus.address}

        def docked(folder, home):
            prefs = os.path.join(home, ".config", "tallyfox", "windows-dock.json")
            os.makedirs(os.path.dirname(prefs))
            with open(prefs, "w") as f:
                f.write('{"enabled": true}')
            return {}

        watch = os.path.join(os.path.abspath(BUILD_DIR), "libtype_watch.so")
        for name, prepare in (("no keyring", lambda folder, home: {}), ("a keyring the bus only lists", listed),
                              ("a keyring running", running), ("the dock shown", docked)):
            with self.subTest(name):
                folder = tempfile.mkdtemp(prefix="tallyfox-types-")
                self.addCleanup(shutil.rmtree, folder, True)
                home = tempfile.mkdtemp(prefix="tallyfox-e2e-")
                self.addCleanup(shutil.rmtree, home, True)
                notes = os.path.join(folder, "types")
                env = {"LD_PRELOAD": watch, "TALLYFOX_TYPE_WATCH": notes, **prepare(folder, home)}
                app = self.start(home=home, extra_env=env)
                try:
                    self.assertEqual(app.invoke("app_version"), (True, "0.9.28"))
                finally:
                    app.close()
                with open(notes) as f:
                    # WebKitWebDriver and the web processes load the watch too; only the app's own count.
                    lines = [line for line in f.read().splitlines() if line.startswith("tallyfox-menubar:")]
                self.assertIn("tallyfox-menubar: the main loop runs", lines)
                self.assertEqual([line for line in lines if " made by " in line], [])

    def test_inline_script_is_blocked_by_the_policy(self):
        app = self.start()
        try:
            d = app.driver
            d.execute("window.__violations = [];"
                      "document.addEventListener('securitypolicyviolation', e => window.__violations.push(e.violatedDirective));"
                      "const s = document.createElement('script'); s.textContent = 'window.__inlineRan = true';"
                      "document.body.appendChild(s);")
            # The report comes as an event after the refusal; by then the script would have run.
            d.wait_for("return window.__violations.some(v => v.startsWith('script-src'))")
            self.assertIsNone(d.execute("return window.__inlineRan === undefined ? null : window.__inlineRan"))
        finally:
            app.close()

    def test_pages_of_other_origins_are_refused(self):
        hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802
                hits.append(self.path)
                self.send_response(200)
                self.end_headers()
                self.wfile.write(b"<html>outside</html>")

            def log_message(self, *args):
                pass

        server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        app = self.start()
        try:
            d = app.driver
            outside = f"http://127.0.0.1:{server.server_port}/page"
            d.execute("window.location.href = arguments[0]", outside)
            d.execute("const f = document.createElement('iframe'); f.src = arguments[0]; document.body.appendChild(f);",
                      outside)
            d.execute("fetch(arguments[0]).catch(() => {})", outside)
            time.sleep(1.0)
            self.assertTrue(d.url().startswith("tallyfox-app://localhost/"))
            self.assertEqual(hits, [])
            self.assertEqual(app.invoke("app_version"), (True, "0.9.28"))
        finally:
            app.close()
            server.shutdown()

    def test_local_storage_survives_a_restart(self):
        home = tempfile.mkdtemp(prefix="tallyfox-e2e-")
        try:
            app = self.start(home)
            app.driver.execute("localStorage.setItem('tallyfox.accent', 'green')")
            app.quit_without_answer()
            self.assertEqual(app.wait_exit(), 0)
            app.close(remove_home=False)
            app = self.start(home)
            self.assertEqual(app.driver.execute("return localStorage.getItem('tallyfox.accent')"), "green")
            app.close(remove_home=False)
        finally:
            shutil.rmtree(home, ignore_errors=True)

    def test_local_storage_is_shared_by_two_windows(self):
        app = self.start()
        try:
            d = app.driver
            popover = d.handles()[0]
            d.execute("localStorage.setItem('tallyfox.insight', 'calendar')")
            app.open_settings_window()
            # Storage reaches another window's page asynchronously: wait for it.
            d.wait_for("return localStorage.getItem('tallyfox.insight') === 'calendar'")
            d.execute("localStorage.setItem('tallyfox.starNudgeDone', 'true')")
            d.switch(popover)
            d.wait_for("return localStorage.getItem('tallyfox.starNudgeDone') === 'true'")
        finally:
            app.close()

    def test_the_tray_menu_quits_the_app(self):
        app = self.start()
        try:
            tray = self.desktop.tray
            item = tray.wait_item("tallyfox-tray", app=app)
            self.assertIn("Quit TallyFox", tray.labels(item))
            tray.click(item, "Quit TallyFox")
            self.assertEqual(app.wait_exit(), 0)
            wait_until(lambda: not any(i["service"] == item["service"] for i in tray.items()),
                       what="the tray item leaves with the app")
        finally:
            app.close()

    def test_quit_app_runs_the_exit_rule_and_ends_with_zero(self):
        app = self.start()
        try:
            # The answer may or may not arrive before the process ends.
            app.quit_without_answer()
            self.assertEqual(app.wait_exit(), 0)
        finally:
            app.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
