"""What the dock's end-to-end files share: the desktop as X clients see it, the app started with the
stand-in tool, and the dock's page."""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import ARTIFACTS, BUILD_DIR, AppTestCase, wait_until  # noqa: E402
from webdriver import WebDriverError  # noqa: E402

TITLE = "TallyFox Capacity Dock"
SCREEN_W, SCREEN_H = 1280, 800
TOGGLE = "Show Capacity Dock"


def sample_binary():
    return os.path.abspath(os.path.join(BUILD_DIR, "tools", "tallyfox-sample", "tallyfox-sample"))


def read_ppm(data):
    """(width, height, RGB bytes) of a binary PPM."""
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise AssertionError(f"not an 8-bit PPM: {fields}")
    w, h = int(fields[1]), int(fields[2])
    return w, h, data[pos + 1:pos + 1 + w * h * 3]


class DockDesktop(AppTestCase):
    """What the dock's tests share: the desktop as X clients see it, the app and its dock page."""

    # ---- the desktop as X clients see it ----

    def x(self, *argv):
        return subprocess.run(list(map(str, argv)), env=self.desktop.env(), capture_output=True, text=True,
                              timeout=30).stdout

    def xdotool(self, *args):
        subprocess.run(["xdotool", *map(str, args)], env=self.desktop.env(), check=True, timeout=30)

    def dock_windows(self):
        return self.desktop.find_windows("--onlyvisible", "--name", f"^{TITLE}$")

    def geometry(self, wid):
        out = self.x("xdotool", "getwindowgeometry", "--shell", wid)
        g = dict(line.split("=", 1) for line in out.split() if "=" in line)
        return {k: int(g[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")}

    def popup_menus(self):
        """The menus GTK has popped up, as X windows."""
        found = []
        for wid in self.desktop.find_windows("--onlyvisible", "--class", "."):
            if "_NET_WM_WINDOW_TYPE_POPUP_MENU" in self.x("xprop", "-id", wid, "_NET_WM_WINDOW_TYPE"):
                found.append(wid)
        return found

    def screenshot(self, name):
        subprocess.run(["import", "-window", "root", os.path.join(ARTIFACTS, name)], env=self.desktop.env(),
                       timeout=60, check=False)

    # ---- the app ----

    def start_app(self, home):
        return self.start(home, extra_env={"TALLYFOX_BIN": sample_binary()})

    @staticmethod
    def switch_to(app, label):
        d = app.driver

        def find():
            for h in d.handles():
                # A window that is still loading its page, or already going, may not answer yet.
                try:
                    d.switch(h)
                    if d.execute("return window.__tallyfoxBridge && window.__tallyfoxBridge.label") == label:
                        return h
                except WebDriverError:
                    pass
            return None
        return wait_until(find, 30, f"the {label}'s page")

    def switch_to_dock(self, app):
        """Switches the driver to the dock's page once its rail is drawn."""
        d = app.driver
        self.switch_to(app, "dock")
        d.wait_for("return !!document.querySelector('.dock-rail .dock-row')", timeout=30)

    def record_events(self, app):
        app.driver.execute_async(
            "const done = arguments[0]; window.__dock = [];"
            "Promise.all(['dock-pointer', 'dock-drag', 'dock-settled'].map(n =>"
            "  window.__tallyfoxBridge.listen('tallyfox://' + n, p => window.__dock.push([n, p]))))"
            ".then(() => done(true));")

    def events(self, app, name):
        return [p for n, p in app.driver.execute("return window.__dock") if n == name]

    def box(self, app, selector):
        """Where an element of the dock's page lies on the screen."""
        r = app.driver.execute("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                               "return [r.left, r.top, r.width, r.height];", selector)
        g = self.geometry(self.dock_windows()[0])
        return g["X"] + r[0], g["Y"] + r[1], r[2], r[3]

    def resting_box(self, app, selector):
        """The box once two readings a moment apart agree (it may be animating)."""
        last = [None]

        def still():
            now = self.box(app, selector)
            same, last[0] = now == last[0], now
            return now if same else None
        return wait_until(still, 30, f"{selector} at rest", state=lambda: f"box {last[0]}")

    def centre(self, app, selector):
        x, y, w, h = self.resting_box(app, selector)
        return round(x + w / 2), round(y + h / 2)

    def toggle_entry(self, app):
        item = self.desktop.tray.wait_item("tallyfox-tray", app=app)
        entry = next((e for e in self.desktop.tray.menu(item) if e["label"].replace("_", "") == TOGGLE), None)
        self.assertIsNotNone(entry, f"no {TOGGLE!r} in the tray menu")
        return item, entry

    def rail_on(self, app):
        """Hovers the primary ring, from off the rail, until the native side says the pointer is on
        it; its centre. Needs record_events."""
        self.xdotool("mousemove", 10, 10)
        hx, hy = self.centre(app, ".dock-row.is-primary")
        told = len(self.events(app, "dock-pointer"))
        self.xdotool("mousemove", hx, hy)
        wait_until(lambda: any(p["railHovered"] for p in self.events(app, "dock-pointer")[told:]), 30,
                   "the pointer on the rail")
        return hx, hy

    def drag_rail_to(self, app, target, edge):
        """Presses on the collapsed rail and carries it to `target` until `edge` is offered, then lets
        go there; waits for the drop to settle. Needs record_events."""
        self.xdotool("mousemove", 10, 10)
        app.driver.wait_for("return document.querySelectorAll('.dock-row').length === 1", timeout=30)
        dragged, settled = len(self.events(app, "dock-drag")), len(self.events(app, "dock-settled"))
        hx, hy = self.rail_on(app)
        self.xdotool("mousedown", 1)
        for step in range(1, 6):
            self.xdotool("mousemove", hx - 3 * step, hy)
        wait_until(lambda: len(self.events(app, "dock-drag")) > dragged, 30, "the drag handed to the native side")
        for step in range(1, 11):
            self.xdotool("mousemove", round(hx + (target[0] - hx) * step / 10),
                         round(hy + (target[1] - hy) * step / 10))
        wait_until(lambda: any(p["edge"] == edge for p in self.events(app, "dock-drag")[dragged:]), 30,
                   f"the {edge} edge offered")
        self.xdotool("mouseup", 1)
        wait_until(lambda: len(self.events(app, "dock-settled")) > settled, 30, "dock-settled")

    def dock_to_edge_from_menu(self, app, edge):
        """"Dock to Edge" > `edge` through GTK's own popup of the dock's menu. Needs record_events."""
        self.rail_on(app)
        self.xdotool("click", 3)
        wait_until(lambda: len(self.popup_menus()) == 1, 30, "the dock's menu")
        # No item is chosen yet: Refresh, Dock to Edge, then into its submenu (Left, Right, Top, Bottom).
        self.xdotool("key", "Down", "Down", "Right")
        wait_until(lambda: len(self.popup_menus()) == 2, 30, "the Dock to Edge submenu")
        self.xdotool("key", *["Down"] * ("left", "right", "top", "bottom").index(edge), "Return")
        wait_until(lambda: not self.popup_menus(), 30, "the dock's menu closed")

    def read_prefs(self):
        with open(self.prefs) as f:
            return json.load(f)

    def wait_bottom(self, what):
        def at_bottom():
            found = self.dock_windows()
            if not found:
                return None
            g = self.geometry(found[0])
            return g if g["Y"] + g["HEIGHT"] == SCREEN_H and g["WIDTH"] > g["HEIGHT"] else None
        return wait_until(at_bottom, 30, what,
                          state=lambda: {w: self.geometry(w) for w in self.dock_windows()} or "no dock window")
