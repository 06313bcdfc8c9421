"""The Capacity Dock dragged by a user, judged on the screen's pixels over a plain grey desktop: the
rail dropped in open space stays where it was drawn, at the default scale and at full size, with
and without a compositor, and nothing of it shows anywhere else 1 s and 8 s after the release (a
stale copy of the rail, a stale expanded area); while it is dragged nothing dark shows beside the
rail the view draws;
and the glance card follows the row under a pointer moved by absolute motion (XTest), which
brings no raw motion to wake the pointer thread."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dock_desk import SCREEN_H, SCREEN_W, DockDesktop, read_ppm, sample_binary  # noqa: E402
from harness import require_command, wait_until  # noqa: E402
from x11_probe import Display  # noqa: E402

DESKTOP_GREY = 0x808080
# The rail's fill runs from #131416 to #030304; the desktop is mid grey.
DARK = 60
# How far the drawn rail may move when it is let go.
DROP_SLACK = 4
# The view's anti-aliased edge may darken a pixel or two beside the rail's box, and a few such
# pixels are no area.
EDGE_SLACK = 2
STRAY_LIMIT = 20
# How long the drawn rail must stay the same to count as at rest.
STILL_FOR_S = 1.0
# Where the rail is let go: open space in the lower half, far from every edge.
DROP_SPOT = (560, 560)
# When the whole screen is read after the release: the dropped rail is drawn within a frame or two,
# and must stay the only thing of the dock on the screen.
LOOKS_AFTER_RELEASE_S = (1.0, 8.0)


def dark_outside(x11, box, slack):
    """The dark pixels of the whole screen outside `box` (left, top, right, bottom) widened by
    `slack`, read from the X server: how many, and their bounds."""
    data = x11.pixels((0, 0, SCREEN_W, SCREEN_H))
    flags = bytes(1 if v < DARK else 0 for v in range(256))
    dark = -1
    for channel in range(3):
        dark &= int.from_bytes(data[channel::4].translate(flags), "little")
    mask = dark.to_bytes(SCREEN_W * SCREEN_H, "little")
    left, top, right, bottom = box[0] - slack, box[1] - slack, box[2] + slack, box[3] + slack
    count, found = 0, None
    for y in range(SCREEN_H):
        row = mask[y * SCREEN_W:(y + 1) * SCREEN_W]
        here = row.count(1)
        if top <= y < bottom:
            here -= row[max(0, left):max(0, right)].count(1)
        if not here:
            continue
        count += here
        xs = [x for x in range(SCREEN_W) if row[x] and not (top <= y < bottom and left <= x < right)]
        b = (min(xs), y, max(xs) + 1, y + 1)
        found = b if not found else (min(found[0], b[0]), found[1], max(found[2], b[2]), b[3])
    return count, found


class DarkArea:
    """The dark pixels of a part of the screen."""

    def __init__(self, desktop, box):
        self.box = tuple(round(v) for v in box)
        x, y, w, h = self.box
        argv = ["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "-depth", "8", "ppm:-"]
        data = subprocess.run(argv, env=desktop.env(), capture_output=True, timeout=60, check=True).stdout
        self.w, self.h, rgb = read_ppm(data)
        self.points = [(x + i % self.w, y + i // self.w) for i in range(self.w * self.h)
                       if max(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]) < DARK]

    def bounds(self):
        """(left, top, right, bottom) on the screen, right and bottom exclusive; None when nothing
        is dark."""
        if not self.points:
            return None
        xs = [p[0] for p in self.points]
        ys = [p[1] for p in self.points]
        return min(xs), min(ys), max(xs) + 1, max(ys) + 1

    def outside(self, box, slack):
        x, y, w, h = box
        return [(px, py) for px, py in self.points
                if not (x - slack <= px < x + w + slack and y - slack <= py < y + h + slack)]


class DragCases:
    """The same drags on a desktop with and without a compositor."""

    # ---- the app ----

    def start_dock(self, scale=None, keep_expanded=False, extra_env=None):
        for tool in ("xdotool", "import"):
            require_command(tool)
        x = Display(self.desktop.display)
        self.addCleanup(x.close)
        x.paint_root(DESKTOP_GREY)
        self.xdotool("mousemove", 10, 10)
        home = tempfile.mkdtemp(prefix="tallyfox-e2e-dock-drag-")
        self.addCleanup(shutil.rmtree, home, True)
        self.prefs = os.path.join(home, ".config", "tallyfox", "windows-dock.json")
        os.makedirs(os.path.dirname(self.prefs))
        prefs = {"enabled": True, "keepExpanded": keep_expanded}
        if scale is not None:
            prefs["scale"] = scale
        with open(self.prefs, "w") as f:
            json.dump(prefs, f)
        app = self.start(home, testbed=True, extra_env={"TALLYFOX_BIN": sample_binary(), **(extra_env or {})})
        self.addCleanup(app.close, remove_home=False)
        wait_until(lambda: (self.dock_windows() or [None])[0], 60, "the dock window mapped")
        self.switch_to_dock(app)
        d = app.driver
        d.wait_for("const r = document.querySelector('.dock-row.is-primary .dock-pct');"
                   "return !!r && r.textContent !== '--'", timeout=60)
        d.wait_for("return !!document.querySelector('.dock[data-presence=\"present\"] .dock-rail:not(.is-tucked)')",
                   timeout=30)
        self.record_events(app)
        return app

    # ---- the screen ----

    def around(self, box, margin=160):
        """The box widened by a margin, kept on the screen."""
        x, y, w, h = box
        left, top = max(0, round(x - margin)), max(0, round(y - margin))
        right, bottom = min(SCREEN_W, round(x + w + margin)), min(SCREEN_H, round(y + h + margin))
        return left, top, right - left, bottom - top

    def still_rail(self, app, what, name=None):
        """The rail's box as the view lays it out and the dark pixels around it, once readings
        over a whole second agree on both: a busy machine can stall an animation for a moment."""
        last = [None, 0.0]

        def still():
            box = self.resting_box(app, ".dock-rail")
            dark = DarkArea(self.desktop, self.around(box))
            key = (box, dark.bounds())
            if key != last[0]:
                last[0], last[1] = key, time.monotonic()
                return None
            return (box, dark) if dark.bounds() and time.monotonic() - last[1] >= STILL_FOR_S else None
        box, dark = wait_until(still, 60, what)
        if name:
            self.screenshot(name)
        return box, dark

    # ---- the gesture ----

    def drag_into_open_space(self, app):
        """Hovers the rail until it opens, presses on its ring and moves the pointer by relative
        steps to open space; the button stays down."""
        d = app.driver
        hx, hy = self.centre(app, ".dock-row.is-primary")
        self.xdotool("mousemove", hx, hy)
        d.wait_for("return document.querySelectorAll('.dock-rail .dock-row').length > 1", timeout=30)
        self.resting_box(app, ".dock-rail")
        self.xdotool("mousedown", 1)
        self.addCleanup(self.xdotool, "mouseup", 1)  # a failure before the drop lets go too
        steps = 12
        dx, dy = DROP_SPOT[0] - hx, DROP_SPOT[1] - hy
        done_x = done_y = 0
        for step in range(1, steps + 1):
            nx, ny = round(dx * step / steps), round(dy * step / steps)
            self.xdotool("mousemove_relative", "--", nx - done_x, ny - done_y)
            done_x, done_y = nx, ny
        wait_until(lambda: self.events(app, "dock-drag"), 30, "the drag handed to the native side")
        # The view collapses the rail for the drag.
        d.wait_for("return document.querySelectorAll('.dock-rail .dock-row').length === 1", timeout=30)

    def check_nothing_dark_beside_the_rail(self, box, dark, what):
        stray = dark.outside(box, EDGE_SLACK)
        self.assertLessEqual(len(stray), STRAY_LIMIT,
                             f"{what}: {len(stray)} dark pixels beside the rail drawn at {box}, "
                             f"dark from {dark.bounds()}")

    def drop_and_compare(self, scale, tag):
        app = self.start_dock(scale)
        d = app.driver
        self.drag_into_open_space(app)
        held_box, held = self.still_rail(app, f"the dragged rail at rest ({tag})", f"dock-drag-{tag}-held.png")
        self.check_nothing_dark_beside_the_rail(held_box, held, f"held ({tag})")
        before = held.bounds()

        x11 = Display(self.desktop.display)
        self.addCleanup(x11.close)
        x11.button(1, False)
        released = time.monotonic()
        # Away from the rail, so that it does not open under the pointer.
        x11.move_pointer(10, 10)
        # The screen at set times after the release, not a wait for an effect: whatever shows of
        # the rail then, away from where it was let go, is what the user meets.
        for after_s in LOOKS_AFTER_RELEASE_S:
            time.sleep(max(0.0, released + after_s - time.monotonic()))
            count, where = dark_outside(x11, before, EDGE_SLACK)
            if count > STRAY_LIMIT:
                self.screenshot(f"dock-drag-{tag}-stray-{after_s:g}s.png")
            self.assertLessEqual(count, STRAY_LIMIT,
                                 f"{after_s:g} s after the release: {count} dark pixels from {where}, away from "
                                 f"the rail let go at {before} (scale {scale})")
        wait_until(lambda: self.events(app, "dock-settled"), 30, f"dock-settled ({tag})")
        placement = wait_until(lambda: self.read_prefs().get("placement"), 30, f"a saved placement ({tag})")
        self.assertIsNone(placement["docked"], placement)
        d.wait_for("return document.querySelectorAll('.dock-rail .dock-row').length === 1", timeout=30)
        _, after_dark = self.still_rail(app, f"the dropped rail at rest ({tag})", f"dock-drag-{tag}-dropped.png")
        after = after_dark.bounds()
        moved = max(abs(a - b) for a, b in zip(before, after))
        self.assertLessEqual(moved, DROP_SLACK,
                             f"the rail drawn at {before} while held moved {moved} px to {after} when let go "
                             f"(scale {scale})")

    # ---- the cases ----

    def test_a_rail_dropped_in_open_space_stays_where_it_was_drawn(self):
        for scale, tag in ((None, "default"), (1.0, "full")):
            with self.subTest(scale=scale or "default"):
                try:
                    self.drop_and_compare(scale, f"{self.TAG}-{tag}")
                finally:
                    self.doCleanups()  # this app gone before the next starts


class DockDragComposited(DragCases, DockDesktop):
    desktop_options = {"window_manager": "openbox", "compositor": "xcompmgr"}
    TAG = "composited"

    def test_the_card_follows_rows_under_absolute_pointer_motion(self):
        # A resting wait far beyond the test's deadlines: only readings made without input can
        # follow the pointer. The rail stays open, so the card follows the row under the pointer.
        app = self.start_dock(keep_expanded=True, extra_env={"TALLYFOX_TESTBED_DOCK_RESTING_WAIT_MS": "600000"})
        d = app.driver
        rows = wait_until(lambda: (lambda r: r if len(r) > 1 else None)(d.execute(
            "return [...document.querySelectorAll('.dock-rail .dock-row')].map(r => r.dataset.row)")), 30,
            "the open rail's rows")
        order = [rows[i % len(rows)] for i in range(12)]
        for move, row in enumerate(order):
            selector = f".dock-rail .dock-row[data-row=\"{row}\"]"
            x, y = self.centre(app, selector)
            self.xdotool("mousemove", x, y)  # XTest absolute motion
            name = d.execute("return document.querySelector(arguments[0]).getAttribute('aria-label')"
                             ".replace(/ usage$/, '')", selector)

            def shows():
                return d.execute("const e = document.querySelector('.dock-detail.is-shown .glance-name');"
                                 "return e && e.textContent.endsWith(arguments[0])", name)
            try:
                wait_until(shows, 30, f"the card for {name}")
            except TimeoutError:
                self.screenshot("dock-drag-card-stale.png")
                raise AssertionError(f"move {move + 1}: the card does not show {name} under the pointer") from None
        self.screenshot("dock-drag-card.png")


class DockDragWithoutCompositor(DragCases, DockDesktop):
    desktop_options = {"window_manager": "openbox"}
    TAG = "uncomposited"


if __name__ == "__main__":
    unittest.main(verbosity=2)
