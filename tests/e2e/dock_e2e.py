"""The Capacity Dock in the real app on a managed, composited desktop with a tray: the window and
its states, the rings from the stand-in tool, clicks through its transparent part, hover, a drag
to the bottom edge, the tray's toggle, the place kept across a restart and the context menu's
"Dock to Edge". Without a compositor: the window cut to the rail and bubble."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ARTIFACTS, require_command, wait_until  # noqa: E402
from x11_probe import Display  # noqa: E402
from dock_desk import SCREEN_H, SCREEN_W, DockDesktop  # noqa: E402




def headline_percent(windows):
    """The percent a ring shows for a provider: its weekly window, else monthly, else the fullest."""
    def labelled(part):
        return next((w for w in windows if part in str(w["label"]).lower()), None)
    w = labelled("week") or labelled("month") or max(windows, key=lambda w: w["usedPct"])
    return min(100, max(0, int(w["usedPct"] + 0.5)))


class ClickRecorder:
    """A plain X window (xev) that prints the button presses it receives."""

    def __init__(self, env, geometry):
        self.proc = subprocess.Popen(["stdbuf", "-oL", require_command("xev"), "-geometry", geometry,
                                      "-event", "button"], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    def presses(self):
        return sum(1 for line in list(self.lines) if line.startswith("ButtonPress event"))

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)


class DockEndToEnd(DockDesktop):
    desktop_options = {"window_manager": "openbox", "compositor": "xcompmgr", "tray": True}

    def test_dock_shows_lets_clicks_through_expands_docks_and_keeps_its_place(self):
        for tool in ("xdotool", "xprop", "import", "stdbuf"):
            require_command(tool)
        home = tempfile.mkdtemp(prefix="tallyfox-e2e-dock-")
        self.addCleanup(shutil.rmtree, home, True)
        self.prefs = os.path.join(home, ".config", "tallyfox", "windows-dock.json")
        os.makedirs(os.path.dirname(self.prefs))
        with open(self.prefs, "w") as f:
            json.dump({"enabled": True}, f)

        app = self.start_app(home)
        closed = False

        def close():
            if not closed:
                app.close(remove_home=False)
        self.addCleanup(close)

        # The window: above the others, out of the taskbar, on the right edge.
        wid = wait_until(lambda: (self.dock_windows() or [None])[0], 60, "the dock window mapped")
        state = self.x("xprop", "-id", wid, "_NET_WM_STATE")
        self.assertIn("_NET_WM_STATE_ABOVE", state)
        self.assertIn("_NET_WM_STATE_SKIP_TASKBAR", state)
        g = wait_until(lambda: (lambda g: g if g["X"] + g["WIDTH"] == SCREEN_W else None)(self.geometry(wid)),
                       30, "the dock on the right edge")
        self.assertGreater(g["HEIGHT"], g["WIDTH"])

        # The rail's rings carry the tool's quota.
        self.switch_to_dock(app)
        d = app.driver
        self.record_events(app)
        ok, quota = app.invoke("dock_quota")
        self.assertTrue(ok, quota)
        self.assertEqual(quota["state"], "ready")
        shown = d.wait_for("const r = document.querySelector('.dock-row.is-primary');"
                           "const t = r && r.querySelector('.dock-pct').textContent;"
                           "return t && t !== '--' && [r.dataset.row, t]", timeout=60)
        provider = next(p for p in quota["providers"] if p["id"] == shown[0])
        self.assertEqual(shown[1], f"{headline_percent(provider['windows'])}%")
        self.assertGreater(d.execute("return document.querySelectorAll('.dock-row.is-primary .dock-ring-arc').length"),
                           0)
        self.screenshot("dock-right.png")

        # A window under the dock gets the clicks that land on the dock's transparent part.
        # The rail slides in from the edge: measure it once it has come to rest.
        d.wait_for("const r = document.querySelector('.dock-rail:not(.is-tucked)');"
                   "const b = r && r.getBoundingClientRect();"
                   "return b && b.left >= 0 && b.right <= innerWidth + 0.5", timeout=30)
        rx, ry, rw, rh = self.resting_box(app, ".dock-rail")
        g = self.geometry(wid)
        spots = [(rx - 12, ry + rh / 2), (rx + rw / 2, ry - 12), (rx + rw / 2, ry + rh + 12)]
        inside = [(round(x), round(y)) for x, y in spots
                  if g["X"] + 2 <= x < g["X"] + g["WIDTH"] - 2 and g["Y"] + 2 <= y < g["Y"] + g["HEIGHT"] - 2]
        self.assertTrue(inside, f"no transparent part beside the rail {(rx, ry, rw, rh)} in {g}")
        px, py = inside[0]
        # From beside the dock to under its transparent part.
        beside = (g["X"] - 30, py)
        self.assertGreater(beside[0], 0)
        left, top = beside[0] - 30, max(0, py - 150)
        under = ClickRecorder(self.desktop.env(), f"{px + 30 - left}x300+{left}+{top}")
        self.addCleanup(under.close)
        wait_until(lambda: self.x("xdotool", "search", "--onlyvisible", "--name", "^Event Tester$").split(), 30,
                   "the window under the dock")
        # First beside the dock: the window below is placed and listening.
        self.xdotool("mousemove", *beside)
        self.xdotool("click", 1)
        wait_until(lambda: under.presses() == 1, 30, "the click beside the dock")
        self.xdotool("mousemove", px, py)
        self.xdotool("click", 1)
        wait_until(lambda: under.presses() == 2, 30, "the click through the dock")

        # Hovering the rail: the pointer event, then the expanded rail and the glance card.
        hx, hy = self.centre(app, ".dock-row.is-primary")
        self.xdotool("mousemove", hx, hy)
        hover = wait_until(lambda: [p for p in self.events(app, "dock-pointer") if p["railHovered"]], 30,
                           "a dock-pointer event for the rail")[0]
        self.assertEqual(hover, {"railHovered": True, "row": 0, "detailHovered": False})
        d.wait_for("return document.querySelectorAll('.dock-row').length > 1", timeout=30)
        d.wait_for("return !!document.querySelector('.dock-detail.is-shown')", timeout=30)
        # "is-shown" starts the card's fade in from nothing: shoot once it has run.
        d.wait_for("const e = document.querySelector('.dock-detail.is-shown');"
                   "return !!e && e.getAnimations().length === 0 && getComputedStyle(e).opacity === '1'", timeout=30)
        self.resting_box(app, ".dock-detail")
        self.screenshot("dock-expanded.png")

        # Over the rail the dock takes the click (the primary ring pins, then unpins): only the
        # later click beside the dock reaches the window below, and X keeps their order.
        hx, hy = self.centre(app, ".dock-row.is-primary")
        self.xdotool("mousemove", hx, hy)
        self.xdotool("click", "--repeat", 2, "--delay", 250, 1)
        self.xdotool("mousemove", *beside)
        self.xdotool("click", 1)
        wait_until(lambda: under.presses() >= 3, 30, "the click beside the dock")
        self.assertEqual(under.presses(), 3, "a click on the rail went through the dock")
        under.close()

        # A press and drag to the bottom docks the rail there, horizontally, and is saved.
        self.drag_rail_to(app, (SCREEN_W // 2, SCREEN_H - 2), "bottom")
        placement = wait_until(lambda: self.read_prefs().get("placement"), 30, "a saved placement")
        self.assertEqual((placement["docked"], placement["attachment"]), ("bottom", "bottom"))
        self.wait_bottom("the window docked at the bottom")
        d.wait_for("return !!document.querySelector('.dock-rail.is-horizontal[data-edge=\"bottom\"]')", timeout=30)
        self.xdotool("mousemove", 10, 10)
        self.screenshot("dock-bottom.png")

        # The pointer thread carries its own name.
        app_pid = next(i["pid"] for i in self.desktop.tray.items() if app.owns(i["pid"]))
        names = []
        for task in os.listdir(f"/proc/{app_pid}/task"):
            try:
                with open(f"/proc/{app_pid}/task/{task}/comm") as f:
                    names.append(f.read().strip())
            except OSError:
                pass
        self.assertIn("tallyfox-dockpt", names)

        # The tray's toggle takes the dock away and clears its check; and brings it back.
        item, entry = self.toggle_entry(app)
        self.assertEqual(entry["toggle"], 1)
        self.desktop.tray.click(item, menu_id=entry["id"])
        wait_until(lambda: not self.dock_windows(), 30, "the dock window gone")
        wait_until(lambda: self.toggle_entry(app)[1]["toggle"] == 0, 30, "the tray check cleared")
        self.assertFalse(self.read_prefs()["enabled"])
        self.desktop.tray.click(item, menu_id=entry["id"])
        self.wait_bottom("the dock back at the bottom")
        wait_until(lambda: self.toggle_entry(app)[1]["toggle"] == 1, 30, "the tray check set")

        # A restart puts it back where it was.
        self.switch_to(app, "popover")
        app.quit_without_answer()
        self.assertEqual(app.wait_exit(), 0)
        closed = True
        app.close(remove_home=False)
        app = self.start_app(home)
        closed = False
        self.wait_bottom("the dock at the bottom after a restart")
        self.switch_to_dock(app)
        app.driver.wait_for("return !!document.querySelector('.dock-rail[data-edge=\"bottom\"]')", timeout=30)
        self.screenshot("dock-restarted.png")

        # The context menu, through GTK's own popup: "Dock to Edge" > "Top".
        self.record_events(app)
        self.dock_to_edge_from_menu(app, "top")
        placement = wait_until(lambda: (lambda p: p if p and p.get("docked") == "top" else None)(
            self.read_prefs().get("placement")), 30, "the top placement saved")
        self.assertEqual(placement["attachment"], "top")

        def at_top():
            found = self.dock_windows()
            g = found and self.geometry(found[0])
            return g if g and g["Y"] == 0 and g["WIDTH"] > g["HEIGHT"] else None
        wait_until(at_top, 30, "the window docked at the top")
        app.driver.wait_for("return !!document.querySelector('.dock-rail.is-horizontal[data-edge=\"top\"]')",
                            timeout=30)
        self.screenshot("dock-top.png")
        app.close(remove_home=False)
        closed = True


def screen_pixels(path, box):
    """The colours of a box of a screenshot, as (r, g, b) tuples of 0..255."""
    x, y, w, h = (round(v) for v in box)
    out = subprocess.run([require_command("convert"), path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8",
                          "txt:-"], capture_output=True, text=True, timeout=60).stdout
    found = []
    for line in out.splitlines():
        m = re.match(r"\s*\d+,\d+:\s*\(\s*([\d.]+),\s*([\d.]+),\s*([\d.]+)", line)
        if m:
            found.append(tuple(round(float(v)) for v in m.groups()))
    return found


def coloured(p):
    """A ring's arc or its percentage: a saturated colour, far from the rail's near-black."""
    return max(p) >= 120 and max(p) - min(p) >= 80


def light(p):
    """Light text on the card."""
    return min(p) >= 150


class DockWithoutCompositor(DockDesktop):
    """Without a compositor the clear part of a see-through window shows black, so the window is
    cut to the outlines its view draws, and the view paints all of them: the rail, and the bubble
    while it is shown. A compositor starting lifts the cut and the dock still looks the same."""

    desktop_options = {"window_manager": "openbox"}

    def test_the_window_is_cut_to_the_rail_and_bubble_and_drawn_with_and_without_a_compositor(self):
        require_command("xdotool")
        require_command("convert")
        home = tempfile.mkdtemp(prefix="tallyfox-e2e-dock-shape-")
        self.addCleanup(shutil.rmtree, home, True)
        self.prefs = os.path.join(home, ".config", "tallyfox", "windows-dock.json")
        os.makedirs(os.path.dirname(self.prefs))
        with open(self.prefs, "w") as f:
            json.dump({"enabled": True}, f)
        app = self.start_app(home)
        self.addCleanup(app.close, remove_home=False)
        x = Display(self.desktop.display)
        self.addCleanup(x.close)

        wid = wait_until(lambda: (self.dock_windows() or [None])[0], 60, "the dock window mapped")
        self.switch_to_dock(app)
        d = app.driver
        d.wait_for("const r = document.querySelector('.dock-rail:not(.is-tucked)');"
                   "const b = r && r.getBoundingClientRect();"
                   "return b && b.left >= 0 && b.right <= innerWidth + 0.5", timeout=30)

        def relative(selector):
            bx, by, bw, bh = self.resting_box(app, selector)
            g = self.geometry(wid)
            return bx - g["X"], by - g["Y"], bw, bh

        def covers(rects, box, inset=4):
            """Every corner of the box (a few pixels in) lies in one of the rectangles."""
            bx, by, bw, bh = box
            corners = [(bx + inset, by + inset), (bx + bw - inset - 1, by + inset),
                       (bx + inset, by + bh - inset - 1), (bx + bw - inset - 1, by + bh - inset - 1)]
            return all(any(rx <= cx < rx + rw and ry <= cy < ry + rh for rx, ry, rw, rh in rects)
                       for cx, cy in corners)

        def inside(rects, px, py):
            return any(rx <= px < rx + rw and ry <= py < ry + rh for rx, ry, rw, rh in rects)

        def area(rects):
            return sum(w * h for _, _, w, h in rects)

        def shot(name):
            self.screenshot(name)
            return os.path.join(ARTIFACTS, name)

        def wait_drawn(name, selector, test, least, what):
            """A screenshot in which enough pixels of the element pass the test, within the shape."""
            def drawn():
                path = shot(name)
                g = self.geometry(wid)
                shape = x.shape(wid)
                bx, by, bw, bh = self.box(app, selector)
                pixels = screen_pixels(path, (bx, by, bw, bh))
                hits = [p for i, p in enumerate(pixels)
                        if test(p) and inside(shape, bx + i % round(bw) - g["X"], by + i // round(bw) - g["Y"])]
                return len(hits) >= least or None
            wait_until(drawn, 30, what)

        def at_rest_and_hovered(tag):
            """The rail at rest shows its ring; hovered, the card shows its header."""
            self.xdotool("mousemove", 10, 10)
            d.wait_for("return !document.querySelector('.dock-detail') &&"
                       " document.querySelectorAll('.dock-row').length === 1", timeout=30)
            self.resting_box(app, ".dock-rail")
            wait_drawn(f"dock-{tag}-rest.png", ".dock-row.is-primary", coloured, 30,
                       f"the ring drawn at rest ({tag})")
            hx, hy = self.centre(app, ".dock-row.is-primary")
            self.xdotool("mousemove", hx, hy)
            d.wait_for("const e = document.querySelector('.dock-detail.is-shown');"
                       "return !!e && e.getAnimations().length === 0 && getComputedStyle(e).opacity === '1'",
                       timeout=30)
            self.resting_box(app, ".dock-detail")
            wait_drawn(f"dock-{tag}-card.png", ".glance-head", light, 15, f"the card's header drawn ({tag})")

        d.wait_for("return !!document.querySelector('.dock.is-opaque')", timeout=30)

        # At rest: the rail alone, much less than the window, its ring inside and its rounded ends
        # cut away.
        rail = relative(".dock-rail")
        ring = relative(".dock-row.is-primary")
        g = self.geometry(wid)
        shape = wait_until(lambda: (lambda r: r if r and covers(r, ring) and area(r) < g["WIDTH"] * g["HEIGHT"] / 2
                                    else None)(x.shape(wid)), 30, "the window cut to the rail")
        self.assertLessEqual(area(shape), (rail[2] + 2) * (rail[3] + 2), f"{shape} beyond the rail {rail}")
        rx, ry, rw, rh = (round(v) for v in rail)
        self.assertFalse(inside(shape, rx + 1, ry + 1), f"the rail's corner kept in {shape}")
        at_rest_and_hovered("uncomposited")

        # Hovered: the longer rail and the card beside it (clear of the bubble's round corners).
        card = relative(".dock-glance")
        wait_until(lambda: covers(x.shape(wid), card, 8) and covers(x.shape(wid), relative(".dock-row.is-primary")),
                   30, "the window cut to the rail and the bubble")

        # A compositor starting up draws the clear parts itself: the cut is lifted, the page told.
        self.xdotool("mousemove", 10, 10)
        compositor = subprocess.Popen([require_command("xcompmgr"), "-n"], env=self.desktop.env(),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(compositor.wait, 10)
        self.addCleanup(compositor.terminate)

        def whole():
            g = self.geometry(wid)
            return x.shape(wid) == [(0, 0, g["WIDTH"], g["HEIGHT"])]
        wait_until(whole, 30, "the whole window shown under the compositor")
        d.wait_for("return !document.querySelector('.dock.is-opaque')", timeout=30)
        at_rest_and_hovered("composited")


if __name__ == "__main__":
    unittest.main(verbosity=2)
