"""The Capacity Dock let go, judged on frames read from the X server as fast as it answers, from a
process of its own, through each drop: from the right edge to the bottom, along the bottom, to the
left edge and into open space. The hand stays on the dropped rail, so its card opens there. No
frame after the release may lose the rail's ring: a frame whose ring pixels fall under a quarter of
those the held rail showed is a blank frame, whatever else it shows (the desktop, black, or one
colour). Nor may a frame show the card's place dark without its content: an empty black bubble.

For a while after each drop the page is slow to draw each layout it asks for, as on a loaded
machine: what the window shows must not run ahead of what the page has drawn. The card at rest, what
its frames are judged against, is read once the screen shows it settled, however slow the paint."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dock_desk import SCREEN_H, SCREEN_W, DockDesktop  # noqa: E402
from dock_drag_e2e import DragCases  # noqa: E402
from frame_recorder import FrameRecorder, lit_and_dark  # noqa: E402
from harness import wait_until  # noqa: E402
from x11_probe import Display  # noqa: E402

# A blank frame shows less than this share of the held rail's ring pixels.
BLANK_SHARE = 0.25
# The held rail must show at least this many ring pixels for a share of them to mean anything.
MIN_RING = 40
# How far around the held rail frames are read: the rail lands within this of where it was let go,
# and its card, which opens beside it, within this too.
AROUND = 420
# How long the dropped rail and its card must stay put, recorded, once they have come to rest.
RECORD_AFTER_REST_S = 0.3
# The card is at rest on the screen once it shows lit pixels that have not changed for this long; a
# loaded machine may paint it well after the page says it is shown. Past the limit the card is
# judged as it is then (an empty one never comes to rest lit).
CARD_STILL_S, CARD_SETTLE_LIMIT_S = 0.5, 10
# A card frame that is this share as dark as the card at rest shows the card's place (or a black
# hole there); with under this share of the lit pixels it has at rest, it is an empty card.
CARD_SHAPE_SHARE, CARD_EMPTY_SHARE = 0.5, 0.25
# The card at rest must show at least this many lit pixels for a share of them to mean anything.
MIN_CARD_LIT = 200
# How long the page is kept busy after each layout it asks for, and for how long after a drop.
BUSY_AFTER_LAYOUT_MS, SLOW_AFTER_DROP_MS = 250, 1500

# (what, where the pointer lets go, the edge the rail docks to or None to float)
DROPS = (
    ("right edge to bottom", (640, SCREEN_H - 12), "bottom"),
    ("along the bottom", (300, SCREEN_H - 12), "bottom"),
    ("bottom to left edge", (12, 400), "left"),
    ("left edge into open space", (560, 420), None),
)


class DropCases:
    # The drag cases run in their own file.
    test_a_rail_dropped_in_open_space_stays_where_it_was_drawn = None

    def grip(self, app):
        """Opens the rail under the pointer and presses on its primary ring; the press point."""
        d = app.driver
        hx, hy = self.centre(app, ".dock-row.is-primary")
        self.xdotool("mousemove", hx, hy)
        d.wait_for("return document.querySelectorAll('.dock-rail .dock-row').length > 1", timeout=30)
        # Pressed once the opened rail is at rest: on a busy machine it may still be growing.
        self.resting_box(app, ".dock-rail")
        hx, hy = self.centre(app, ".dock-row.is-primary")
        self.xdotool("mousemove", hx, hy)
        self.xdotool("mousedown", 1)
        self.addCleanup(self.xdotool, "mouseup", 1)  # a failure before the drop lets go too
        return hx, hy

    def slow_after_layouts(self, app):
        """Makes the dock's page slow to draw what it asks the native side to lay out, for a while
        after each drop: busy for a moment after each layout it sends then, as a loaded machine
        would keep it. What the window shows must wait for what the page draws."""
        app.driver.execute(
            "const channel = window.webkit.messageHandlers.tallyfox;"
            "const post = channel.postMessage.bind(channel);"
            "window.__slowUntil = 0;"
            "channel.postMessage = (text) => {"
            "  post(text);"
            "  const m = JSON.parse(text);"
            "  if (m.cmd !== 'dock_set_layout' || m.args.drawn || performance.now() > window.__slowUntil) return;"
            f"  const until = performance.now() + {BUSY_AFTER_LAYOUT_MS};"
            "  while (performance.now() < until) {}"
            "};")

    def carry_to(self, app, start, spot, patience):
        """Moves the held rail to `spot` by relative steps, as a hand would; whether the drag was
        handed to the native side within `patience` seconds."""
        dragged = len(self.events(app, "dock-drag"))
        steps = 12
        dx, dy = spot[0] - start[0], spot[1] - start[1]
        done_x = done_y = 0
        for step in range(1, steps + 1):
            nx, ny = round(dx * step / steps), round(dy * step / steps)
            self.xdotool("mousemove_relative", "--", nx - done_x, ny - done_y)
            done_x, done_y = nx, ny
        nudge = [2]

        def handed():
            if len(self.events(app, "dock-drag")) > dragged:
                return True
            # A busy machine may take the press in after the last step: the hand keeps moving a
            # little while it holds, as a real one does.
            self.xdotool("mousemove_relative", "--", nudge[0], 0)
            nudge[0] = -nudge[0]
            return False
        try:
            wait_until(handed, patience, "the drag handed to the native side")
        except TimeoutError:
            return False
        app.driver.wait_for("return document.querySelectorAll('.dock-rail .dock-row').length === 1", timeout=30)
        return True

    def region(self, box):
        x, y, w, h = box
        left, top = max(0, round(x - AROUND)), max(0, round(y - AROUND))
        right, bottom = min(SCREEN_W, round(x + w + AROUND)), min(SCREEN_H, round(y + h + AROUND))
        return left, top, right - left, bottom - top

    def drop(self, app, what, spot, edge):
        """Drags the rail to `spot` and lets go while frames are read, the hand staying on the rail
        until its card has opened; the frames before and after the release, its time and the
        card's box. Each frame carries the card's lit and dark pixels."""
        for attempt in range(3):
            start = self.grip(app)
            if self.carry_to(app, start, spot, 20 if attempt < 2 else 30):
                break
            # A busy machine can miss the press (the rail still settling under it): let go and
            # take hold again, as a hand that slipped would.
            self.xdotool("mouseup", 1)
            self.resting_box(app, ".dock-rail")
        else:
            self.fail(f"the drag was never handed to the native side ({what})")
        held_box, _ = self.still_rail(app, f"the rail held ({what})")
        area = self.region(held_box)
        recorder = FrameRecorder(self.desktop.env(), area)
        self.addCleanup(recorder.close)
        recorder.start()
        settled = len(self.events(app, "dock-settled"))
        app.driver.execute(f"window.__slowUntil = performance.now() + {SLOW_AFTER_DROP_MS};")
        released = time.monotonic()
        self.xdotool("mouseup", 1)
        wait_until(lambda: len(self.events(app, "dock-settled")) > settled, 30, f"dock-settled ({what})")
        rested = self.resting_box(app, ".dock-rail")
        # The hand rests on the dropped rail: it opens, and its card opens, without the hand moving.
        app.driver.wait_for("return !!document.querySelector('.dock-detail.is-shown:not(.is-measuring)')",
                            timeout=30)
        x, y, w, h = self.resting_box(app, ".dock-detail")
        # Inside its outline's box, clear of the tail's notch corners.
        card = (round(x) + 8, round(y) + 8, int(w) - 16, int(h) - 16)
        self.card_painted(card)
        until = time.monotonic() + RECORD_AFTER_REST_S
        wait_until(lambda: time.monotonic() >= until, 30)
        frames = recorder.stop([card])
        placement = wait_until(lambda: (lambda p: p if p and p.get("docked") == edge else None)(
            self.read_prefs().get("placement")), 30, f"the placement saved docked to {edge} ({what})",
            state=lambda: self.read_prefs().get("placement"))
        self.assertEqual(placement["docked"], edge)
        # The recorded area must hold the rail where it came to rest, or a blank could be missed.
        x, y, w, h = rested
        ax, ay, aw, ah = area
        self.assertTrue(ax <= x and ay <= y and x + w <= ax + aw and y + h <= ay + ah,
                        f"{what}: the rail came to rest at {rested}, outside the frames read ({area})")
        return [f for f in frames if f[0] < released], [f for f in frames if f[0] >= released], released, card

    def card_painted(self, card):
        """Waits, within CARD_SETTLE_LIMIT_S, until the screen shows the card lit and no longer
        changing: what its frames are then judged against."""
        screen = Display(self.desktop.env()["DISPLAY"])
        lit_since = [None, None]  # the lit pixels last read, and since when they read so

        def still():
            data = screen.pixels(card)
            lit = lit_and_dark(data, card[2], (0, 0, card[2], card[3]))[0] if data else None
            now = time.monotonic()
            if lit != lit_since[0]:
                lit_since[:] = [lit, now]
            return lit is not None and lit >= MIN_CARD_LIT and now - lit_since[1] >= CARD_STILL_S
        try:
            wait_until(still, CARD_SETTLE_LIMIT_S, "the card painted")
        except TimeoutError:
            pass  # judged as it is: the frames then say what the screen showed
        finally:
            screen.close()

    def blank_frames(self, what, before, after):
        """The frames after the release that lost the ring, and how long the blank lasted (ms)."""
        self.assertTrue(before and after, f"{what}: {len(before)} frames before the release, {len(after)} after")
        held = sorted(f[1] for f in before[-10:])[len(before[-10:]) // 2]
        self.assertGreaterEqual(held, MIN_RING, f"{what}: the held rail shows {held} ring pixels")
        blank = [f for f in after if f[1] < BLANK_SHARE * held]
        spans, run = [], None
        for f in after:
            if f[1] < BLANK_SHARE * held:
                run = run or f[0]
            elif run:
                spans.append((f[0] - run) * 1000)
                run = None
        if run:
            spans.append((after[-1][0] - run) * 1000)
        return held, blank, spans

    def empty_cards(self, what, after):
        """The frames after the release that show the card's place dark without its content."""
        rest = after[-5:]
        lit = sorted(f[3][0][0] for f in rest)[len(rest) // 2]
        dark = sorted(f[3][0][1] for f in rest)[len(rest) // 2]
        self.assertGreaterEqual(lit, MIN_CARD_LIT, f"{what}: the card at rest shows {lit} lit pixels")
        return lit, dark, [f for f in after
                           if f[3][0][1] >= CARD_SHAPE_SHARE * dark and f[3][0][0] < CARD_EMPTY_SHARE * lit]

    def test_no_frame_after_a_drop_is_blank(self):
        app = self.start_dock()
        self.slow_after_layouts(app)
        failures = []
        for what, spot, edge in DROPS:
            before, after, released, card = self.drop(app, what, spot, edge)
            held, blank, spans = self.blank_frames(what, before, after)
            card_lit, card_dark, empty = self.empty_cards(what, after)
            gaps = [b[0] - a[0] for a, b in zip(after, after[1:])]
            print(f"{self.TAG} {what}: {len(after)} frames after the release (every {1000 * max(gaps):.0f} ms "
                  f"at most), held ring {held} px, {len(blank)} blank"
                  + (f" for {', '.join(f'{s:.0f}' for s in spans)} ms" if blank else "")
                  + f"; card at rest {card_lit} lit/{card_dark} dark px in {card}, {len(empty)} empty",
                  file=sys.stderr)
            if blank:
                # Ring/dark pixels of the frames around the first blank one, by time since the release.
                first = after.index(blank[0])
                seen = [f"{1000 * (f[0] - released):.0f} ms: {f[1]}/{f[2]}"
                        for f in after[max(0, first - 2):first + len(blank) + 2]]
                failures.append(f"{what}: {len(blank)} of {len(after)} frames after the release blank "
                                f"({', '.join(f'{s:.0f} ms' for s in spans)}); ring/dark pixels {seen} "
                                f"against {held} ring pixels held")
            if empty:
                first = after.index(empty[0])
                seen = [f"{1000 * (f[0] - released):.0f} ms: {f[3][0][0]}/{f[3][0][1]}"
                        for f in after[max(0, first - 2):first + len(empty) + 2]]
                failures.append(f"{what}: {len(empty)} of {len(after)} frames after the release show the card "
                                f"empty; its lit/dark pixels {seen} against {card_lit}/{card_dark} at rest")
            self.xdotool("mousemove", SCREEN_W // 2, 60)
        self.assertEqual(failures, [], "a drop showed blank frames")


class DockDropWithoutCompositor(DropCases, DragCases, DockDesktop):
    desktop_options = {"window_manager": "openbox"}
    TAG = "uncomposited"


class DockDropComposited(DropCases, DragCases, DockDesktop):
    desktop_options = {"window_manager": "openbox", "compositor": "xcompmgr"}
    TAG = "composited"


if __name__ == "__main__":
    unittest.main(verbosity=2)
