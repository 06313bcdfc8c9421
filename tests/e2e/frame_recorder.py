"""Frames of a part of the screen read from the X server as fast as it answers, in a process of its
own (so that the test's own X requests and waits do not space them), each reduced to counts: ring
pixels (bright and saturated: the rings' arcs and figures, none of which the desktop or the rail's
near-black fill has) and dark pixels of the whole part, then lit and dark pixels of each box the
recording is asked about when it stops (a card found where it came to rest, say). Run as a script
it records until a line of boxes arrives on its input and then prints one line per frame:
monotonic seconds, ring pixels, dark pixels, then lit and dark pixels per box."""
import os
import subprocess
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from x11_probe import Display  # noqa: E402

# A channel at or above BRIGHT together with one at or below DULL: the ring colours (#30D158,
# #FFD60A, #FF9F0A, #FF453A) and their anti-aliased cores, never the grey desktop or black.
BRIGHT, DULL = 150, 110
DARK = 60
# Any channel at or above LIT: the card's text and figures, never its fill, black or the desktop.
LIT = 150
# Frames read before the recorder says it is ready: the screen as it was before what follows.
READY_AFTER = 10


def _flags(test):
    return bytes(1 if test(v) else 0 for v in range(256))


_HI, _LO, _DARK = _flags(lambda v: v >= BRIGHT), _flags(lambda v: v <= DULL), _flags(lambda v: v < DARK)
_LIT = _flags(lambda v: v >= LIT)


def counts(data, bytes_per_pixel=4):
    """(ring pixels, dark pixels) of a ZPixmap of 32-bit pixels (blue, green, red, pad)."""
    channels = [data[i::bytes_per_pixel] for i in range(3)]
    big = lambda b, table: int.from_bytes(b.translate(table), "little")  # noqa: E731
    hi = lo = 0
    dark = -1
    for c in channels:
        hi |= big(c, _HI)
        lo |= big(c, _LO)
        dark &= big(c, _DARK)
    return bin(hi & lo).count("1"), bin(dark).count("1")


def lit_and_dark(data, width, box):
    """(lit pixels, dark pixels) of `box` (x, y, w, h, relative to the frame) of a frame `width` wide."""
    x, y, w, h = box
    part = b"".join(data[4 * (r * width + x):4 * (r * width + x + w)] for r in range(y, y + h))
    channels = [part[i::4] for i in range(3)]
    lit, dark = 0, -1
    for c in channels:
        lit |= int.from_bytes(c.translate(_LIT), "little")
        dark &= int.from_bytes(c.translate(_DARK), "little")
    return bin(lit).count("1"), bin(dark).count("1")


def record(display, box, out):
    """Reads `box` (x, y, w, h) of the root window until a line of boxes (x y w h ..., relative to
    `box`) arrives on stdin; a line per frame to `out`."""
    screen = Display(display)
    w = box[2]
    os.set_blocking(sys.stdin.fileno(), False)
    frames = []
    asked = b""
    while True:
        if len(frames) == READY_AFTER:
            print("ready", file=out, flush=True)
        try:
            chunk = sys.stdin.buffer.read()
        except BlockingIOError:
            chunk = None
        if chunk is not None:
            asked += chunk
            if not chunk or asked.endswith(b"\n"):
                break
        data = screen.pixels(box)
        t = time.monotonic()
        if data is None:
            continue
        # Counting waits until the end, so that frames come as fast as the server answers; held
        # packed, as the screen is mostly flat, the boxes asked about can be counted in every one.
        frames.append((t, zlib.compress(data, 1)))
    values = [int(v) for v in asked.split()]
    boxes = [tuple(values[i:i + 4]) for i in range(0, len(values) - 3, 4)]
    for t, packed in frames:
        data = zlib.decompress(packed)
        print(t, *counts(data), *(n for b in boxes for n in lit_and_dark(data, w, b)), file=out)
    out.flush()


class FrameRecorder:
    """Records a part of the screen from a separate process between start() and stop()."""

    def __init__(self, env, box):
        self.env, self.box = env, tuple(int(v) for v in box)
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), self.env["DISPLAY"],
                                      *map(str, self.box)], env=self.env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise AssertionError("the frame recorder did not start")
        return self

    def stop(self, boxes=()):
        """[(monotonic seconds, ring pixels, dark pixels, (lit, dark) of each of `boxes`)] of every
        frame read; `boxes` are (x, y, w, h) on the screen, inside the part recorded."""
        x0, y0, w0, h0 = self.box
        for x, y, w, h in boxes:
            if not (x0 <= x and y0 <= y and x + w <= x0 + w0 and y + h <= y0 + h0):
                raise AssertionError(f"{(x, y, w, h)} lies outside the frames read ({self.box})")
        asked = " ".join(f"{x - x0} {y - y0} {w} {h}" for x, y, w, h in boxes) + "\n"
        out, _ = self.proc.communicate(asked, timeout=600)
        if self.proc.returncode != 0:
            raise AssertionError(f"the frame recorder failed ({self.proc.returncode})")
        frames = []
        for line in out.splitlines():
            t, ring, dark, *rest = line.split()
            pairs = tuple((int(rest[i]), int(rest[i + 1])) for i in range(0, len(rest), 2))
            frames.append((float(t), int(ring), int(dark), pairs))
        return frames

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


if __name__ == "__main__":
    record(sys.argv[1], tuple(int(v) for v in sys.argv[2:6]), sys.stdout)
