"""A few X requests the command-line tools do not make, through the system's own Xlib (ctypes):
a window's shape rectangles, pointer moves that return once the server has them, where a window
lies on the root window, a plain desktop colour and the pixels of a part of the screen."""
import ctypes


class _Rect(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short),
                ("width", ctypes.c_ushort), ("height", ctypes.c_ushort)]


class _Funcs(ctypes.Structure):
    _fields_ = [(n, ctypes.c_void_p) for n in ("create", "destroy", "get_pixel", "put_pixel", "sub", "add")]


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
                ("obdata", ctypes.c_void_p), ("f", _Funcs)]


_DESTROY = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(_XImage))


SHAPE_BOUNDING, SHAPE_INPUT = 0, 2


class Display:
    def __init__(self, name):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xext = ctypes.CDLL("libXext.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        x, e, t = self.x11, self.xext, self.xtst
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                            ctypes.c_int, ctypes.POINTER(ctypes.c_int),
                                            ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong)]
        e.XShapeGetRectangles.restype = ctypes.POINTER(_Rect)
        e.XShapeGetRectangles.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int,
                                          ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int)]
        t.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                           ctypes.c_ulong]
        t.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        x.XSetWindowBackground.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong]
        x.XClearWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        x.XGetImage.restype = ctypes.POINTER(_XImage)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.dpy = x.XOpenDisplay(name.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {name}")
        self.root = x.XDefaultRootWindow(self.dpy)

    def close(self):
        if self.dpy:
            self.x11.XCloseDisplay(self.dpy)
            self.dpy = None

    def shape(self, window, kind=SHAPE_BOUNDING):
        """The window's shape as (x, y, w, h) rectangles relative to it."""
        count, ordering = ctypes.c_int(0), ctypes.c_int(0)
        rects = self.xext.XShapeGetRectangles(self.dpy, int(window), kind, ctypes.byref(count),
                                              ctypes.byref(ordering))
        out = [(rects[i].x, rects[i].y, rects[i].width, rects[i].height) for i in range(count.value)]
        if rects:
            self.x11.XFree(rects)
        return out

    def move_pointer(self, x, y):
        """Moves the pointer and returns once the server has done it."""
        self.xtst.XTestFakeMotionEvent(self.dpy, -1, int(x), int(y), 0)
        self.x11.XSync(self.dpy, 0)

    def button(self, number, down):
        self.xtst.XTestFakeButtonEvent(self.dpy, number, 1 if down else 0, 0)
        self.x11.XSync(self.dpy, 0)

    def paint_root(self, rgb):
        """Fills the root window with one colour (0xRRGGBB on a true-colour screen): the desktop
        then stands out from the dock's near-black shapes."""
        self.x11.XSetWindowBackground(self.dpy, self.root, rgb)
        self.x11.XClearWindow(self.dpy, self.root)
        self.x11.XSync(self.dpy, 0)

    def origin(self, window):
        """Where the window's top-left corner lies on the root window."""
        x, y, child = ctypes.c_int(0), ctypes.c_int(0), ctypes.c_ulong(0)
        self.x11.XTranslateCoordinates(self.dpy, int(window), self.root, 0, 0, ctypes.byref(x), ctypes.byref(y),
                                       ctypes.byref(child))
        return x.value, y.value

    def pixels(self, box):
        """The pixels of `box` (x, y, w, h) of the root window as 32-bit values (blue, green, red,
        pad), row after row; None when the server sends no image."""
        x, y, w, h = box
        image = self.x11.XGetImage(self.dpy, self.root, x, y, w, h, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            return None
        im = image.contents
        try:
            if im.bits_per_pixel != 32:
                raise RuntimeError(f"a {im.bits_per_pixel}-bit screen")
            data = ctypes.string_at(im.data, im.bytes_per_line * im.height)
        finally:
            _DESTROY(im.f.destroy)(image)
        # Only rows of whole pixels: a padded line would shift the channels.
        if im.bytes_per_line != 4 * w:
            data = b"".join(data[r * im.bytes_per_line:r * im.bytes_per_line + 4 * w] for r in range(h))
        return data
