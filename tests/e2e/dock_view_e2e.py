"""The Capacity Dock's view in the real app on a managed, composited desktop: the rings at rest,
hovering with its delays and the glance card on screen, the native menu's Refresh asking for quota
again, and switching the dock off from that menu, which slides the rail out before the window goes."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dock_desk import DockDesktop, read_ppm, sample_binary  # noqa: E402
from harness import require_command, wait_until  # noqa: E402

OPEN_DELAY_MS = 80
DETAIL_DELAY_MS = 180
DETACH_MS = 240
# performance.now() may be coarsened to the millisecond.
CLOCK_SLACK_MS = 1
# The relay stamps the dismissal when its own listener runs, which a busy page can
# reach a few milliseconds after the dock's handler started the detach timer.
RELAY_SLACK_MS = 40

# Installed once in the dock's page: what the native side sends and what the page asks of it,
# stamped with performance.now(), every class change of the rail and the card, and every timer the
# page starts with its delay. A timer is stamped before it starts, so it fires at least its delay
# after its stamp; the stamp of an event is only when this recorder's listener ran, after the
# dock's own had started its timers, which a busy machine can make a few milliseconds later.
RECORDER = """
const done = arguments[0];
const rec = window.__view = {events: [], calls: [], marks: [], timers: []};
const now = () => performance.now();
const startTimer = window.setTimeout;
window.setTimeout = function (fn, ms, ...rest) {
  rec.timers.push([now(), ms]);
  return startTimer.call(window, fn, ms, ...rest);
};
const channel = window.webkit.messageHandlers.tallyfox;
const post = channel.postMessage.bind(channel);
channel.postMessage = (text) => {
  try { const m = JSON.parse(text); rec.calls.push([now(), m.cmd, m.args]); } catch (e) {}
  return post(text);
};
const state = () => {
  const card = document.querySelector('.dock-detail');
  return [document.querySelectorAll('.dock-rail .dock-row').length, card ? card.className : null,
          document.querySelector('.dock').dataset.presence];
};
let last = '';
new MutationObserver(() => {
  const s = state(), key = JSON.stringify(s);
  if (key !== last) { last = key; rec.marks.push([now(), ...s]); }
}).observe(document.body, {subtree: true, childList: true, attributes: true,
                           attributeFilter: ['class', 'data-presence']});
Promise.all(['dock-pointer', 'dock-dismiss'].map(n =>
  window.__tallyfoxBridge.listen('tallyfox://' + n, p => rec.events.push([now(), n, p]))))
  .then(() => done(true));
"""

# Sends the dock page's dismissal as it happens to the popover's page (same origin), which
# outlives the dock's window: the rail's presence and class, whether a transition runs on it,
# and the dock_close call.
DISMISS_RELAY = """
const done = arguments[0];
const relay = new BroadcastChannel('dock-view-e2e');
const send = (...m) => relay.postMessage([Date.now(), ...m]);
const rail = () => document.querySelector('.dock-rail');
let last = '';
new MutationObserver(() => {
  const r = rail();
  const key = document.querySelector('.dock').dataset.presence + ' ' + (r ? r.className : '');
  if (key === last) return;
  last = key;
  if (r) getComputedStyle(r).transform;  // resolve the style so its transitions exist
  send('state', document.querySelector('.dock').dataset.presence, r ? r.className : null,
       r ? r.getAnimations().map(a => a.transitionProperty) : []);
}).observe(document.body, {subtree: true, attributes: true, attributeFilter: ['class', 'data-presence']});
const channel = window.webkit.messageHandlers.tallyfox;
const post = channel.postMessage.bind(channel);
channel.postMessage = (text) => {
  let m = null;
  try { m = JSON.parse(text); } catch (e) {}
  if (!m || m.cmd !== 'dock_close') return post(text);
  // The window goes as soon as the native half has dock_close, and a message still on its way
  // to the other page goes with it: pass the close on once the popover's page has the relay.
  const acks = new BroadcastChannel('dock-view-e2e-ack');
  let sent = false;
  const go = () => { if (!sent) { sent = true; acks.close(); post(text); } };
  acks.onmessage = go;
  setTimeout(go, 5000);
  send('close', m.args);
};
window.__tallyfoxBridge.listen('tallyfox://dock-dismiss', p => send('dismiss', p)).then(() => done(true));
"""


class DockViewEndToEnd(DockDesktop):
    desktop_options = {"window_manager": "openbox", "compositor": "xcompmgr"}

    # ---- the desktop ----

    def dark_share(self, box):
        """The share of the screen's pixels in `box` (x, y, w, h) darker than mid grey: the dock's
        shapes are near black over the desktop's grey."""
        x, y, w, h = (round(v) for v in box)
        data = subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "-depth", "8", "ppm:-"],
                              env=self.desktop.env(), capture_output=True, timeout=60, check=True).stdout
        _, _, rgb = read_ppm(data)
        dark = sum(1 for i in range(0, len(rgb), 3) if rgb[i] + rgb[i + 1] + rgb[i + 2] < 3 * 60)
        return dark / max(1, len(rgb) // 3)

    # ---- the app ----

    def start_dock(self):
        for tool in ("xdotool", "xprop", "import"):
            require_command(tool)
        # Away from where the dock will be: hovering starts from the test's own move.
        self.xdotool("mousemove", 10, 10)
        home = tempfile.mkdtemp(prefix="tallyfox-e2e-dock-view-")
        self.addCleanup(shutil.rmtree, home, True)
        self.prefs = os.path.join(home, ".config", "tallyfox", "windows-dock.json")
        os.makedirs(os.path.dirname(self.prefs))
        with open(self.prefs, "w") as f:
            json.dump({"enabled": True}, f)
        # The test build, whose fallback close after "Hide" waits long enough that the view's own
        # close, which the test checks, always comes first.
        app = self.start(home, testbed=True, extra_env={"TALLYFOX_BIN": sample_binary(),
                                                        "TALLYFOX_TESTBED_DISMISS_FALLBACK_MS": "30000"})
        self.addCleanup(app.close, remove_home=False)
        self.wid = wait_until(lambda: (self.dock_windows() or [None])[0], 60, "the dock window mapped")
        self.switch_to(app, "dock")
        d = app.driver
        # At rest: one ring, with the stand-in's quota, slid in from its edge.
        d.wait_for("const r = document.querySelector('.dock-row.is-primary .dock-pct');"
                   "return !!r && r.textContent !== '--'", timeout=60)
        d.wait_for("return !!document.querySelector('.dock[data-presence=\"present\"] .dock-rail:not(.is-tucked)')",
                   timeout=30)
        d.execute_async(RECORDER)
        return app

    def hover_rail(self, app):
        x, y, w, h = self.resting_box(app, ".dock-row.is-primary")
        self.xdotool("mousemove", round(x + w / 2), round(y + h / 2))

        def on_rail():
            pointer = [p for _, n, p in self.recorded(app)["events"] if n == "dock-pointer"]
            return pointer and pointer[-1]["railHovered"]
        wait_until(on_rail, 30, "the pointer on the rail")

    def recorded(self, app):
        return app.driver.execute("return window.__view")

    def calls(self, app, cmd):
        return [c for c in self.recorded(app)["calls"] if c[1] == cmd]

    def open_menu(self, app):
        """Right-clicks the rail and waits for the native menu."""
        self.hover_rail(app)
        asked = len(self.calls(app, "dock_context_menu"))
        self.xdotool("click", 3)
        wait_until(lambda: len(self.calls(app, "dock_context_menu")) > asked, 30, "dock_context_menu asked for")
        return wait_until(self.popup_menus, 30, "the dock's menu shown")

    # ---- the cases ----

    def test_rings_then_hover_expands_and_opens_the_card_after_their_delays(self):
        app = self.start_dock()
        d = app.driver
        self.assertEqual(d.execute("return document.querySelectorAll('.dock-rail .dock-row').length"), 1)
        self.assertEqual(d.execute("return document.querySelectorAll('.dock-row .dock-ring').length"), 1)
        self.assertFalse(d.execute("return !!document.querySelector('.dock-detail')"))
        self.screenshot("dock-view-rest.png")

        began = d.execute("return performance.now()")
        self.hover_rail(app)
        d.wait_for("return document.querySelectorAll('.dock-rail .dock-row').length > 1", timeout=30)
        card = d.wait_for("const e = document.querySelector('.dock-detail.is-shown');"
                          "return !!e && !e.classList.contains('is-measuring') && e.className", timeout=30)
        self.assertIn("is-tail-right", card)  # the rail is on the right: the card opens to its left

        rec = self.recorded(app)
        pointer = next(t for t, n, p in rec["events"] if n == "dock-pointer" and p["railHovered"])
        expanded = next(t for t, rows, _, _ in rec["marks"] if rows > 1)
        shown = next(t for t, _, cls, _ in rec["marks"] if cls and "is-shown" in cls)
        entering = [t for t, _, cls, _ in rec["marks"] if cls and "is-entering" in cls]

        def delay_before(mark, ms):
            """How long before `mark` the page last started a timer of `ms` since the hover began."""
            starts = [t for t, delay in rec["timers"] if delay == ms and began <= t <= mark]
            if not starts:
                # (WebDriver's own script timeouts, 30 s, left out of the message)
                waits = [w for w in rec["timers"] if w[0] >= began and w[1] < 30000]
                self.fail(f"no {ms} ms wait after the hover: waits {waits}, marks {rec['marks']}")
            return mark - starts[-1]
        self.assertGreater(expanded, pointer, rec["marks"])
        self.assertGreaterEqual(delay_before(expanded, OPEN_DELAY_MS), OPEN_DELAY_MS - CLOCK_SLACK_MS, rec["marks"])
        self.assertTrue(entering, "the card opened without its entrance")
        self.assertGreaterEqual(delay_before(entering[0], DETAIL_DELAY_MS), DETAIL_DELAY_MS - CLOCK_SLACK_MS,
                                rec["marks"])
        self.assertGreater(shown, entering[0])

        # Every listed provider's ring with its figure, the card filled in.
        rows = d.execute("return [...document.querySelectorAll('.dock-rail .dock-row')].map(r =>"
                         " [r.dataset.row, !!r.querySelector('.dock-ring'), r.querySelector('.dock-pct').textContent])")
        self.assertTrue(all(ring for _, ring, _ in rows), rows)
        self.assertTrue(all(pct.endswith("%") for _, _, pct in rows), rows)
        self.assertTrue(d.execute("return !!document.querySelector('.dock-detail .glance-head')"))

        # On screen once its entrance is over: the card's box goes dark over the grey desktop.
        d.wait_for("const e = document.querySelector('.dock-detail.is-shown');"
                   "return !!e && e.getAnimations().length === 0 && getComputedStyle(e).opacity === '1'", timeout=30)
        x, y, w, h = self.resting_box(app, ".dock-detail")
        inner = (x + 24, y + 24, w - 48, h - 48)
        wait_until(lambda: self.dark_share(inner) > 0.6, 30, "the card drawn on screen")
        self.screenshot("dock-view-card.png")

    def test_menu_refresh_asks_for_quota_again_and_hide_slides_the_rail_out(self):
        app = self.start_dock()
        d = app.driver
        d.wait_for("return !!document.querySelector('.dock-row.is-primary .dock-ring-arc')", timeout=30)

        # Refresh: the first item.
        self.open_menu(app)
        self.screenshot("dock-view-menu.png")
        before = len(self.calls(app, "dock_quota"))
        self.xdotool("key", "Down", "Return")
        wait_until(lambda: len(self.calls(app, "dock_quota")) > before, 30, "dock_quota asked for again")
        wait_until(lambda: not self.popup_menus(), 30, "the menu closed")

        # Hide: the last item. The dismissal goes to the popover's page as it happens.
        popover = self.switch_to(app, "popover")
        d.execute("window.__relayed = []; const c = new BroadcastChannel('dock-view-e2e');"
                  "c.onmessage = e => { window.__relayed.push(e.data);"
                  "  if (e.data[1] === 'close') new BroadcastChannel('dock-view-e2e-ack').postMessage(1); };"
                  "window.__relay = c;")
        dock = self.switch_to(app, "dock")
        d.execute_async(DISMISS_RELAY)
        self.open_menu(app)
        self.xdotool("key", "Up", "Return")
        wait_until(lambda: not self.dock_windows(), 30, "the dock window gone")
        # Its page goes with it.
        wait_until(lambda: dock not in d.handles(), 30, "the dock's page gone from WebDriver's list", state=d.handles)
        d.switch(popover)
        relayed = wait_until(lambda: (lambda r: r if any(m[1] == "close" for m in r) else None)(
            d.execute("return window.__relayed")), 30, "the dismissal relayed")

        dismiss = next(m for m in relayed if m[1] == "dismiss")
        leaving = [m for m in relayed if m[1] == "state" and m[2] == "leaving"]
        close = next(m for m in relayed if m[1] == "close")
        self.assertTrue(leaving, relayed)
        self.assertIn("is-tucked", leaving[-1][3])
        self.assertIn("transform", [p for m in leaving for p in m[4]], f"the rail did not slide out: {relayed}")
        self.assertEqual(close[2]["generation"], dismiss[2]["generation"])
        self.assertGreaterEqual(close[0] - dismiss[0], DETACH_MS - RELAY_SLACK_MS)
        with open(self.prefs) as f:
            self.assertFalse(json.load(f)["enabled"])
        self.screenshot("dock-view-hidden.png")


if __name__ == "__main__":
    unittest.main(verbosity=2)
