#!/usr/bin/python3
"""first_map.py CLASS OUT_DIR: what each window of that WM_CLASS shows the moment
it is first mapped.

Listens on the root window for maps (no window manager in the tests: top-level
windows are mapped on the root). At the first map of each window whose class is
CLASS it reads the window's pixels at once (XGetImage, before its program can
draw after the map) and writes OUT_DIR/<n>.ppm (n = 1, 2, ... in map order) and a
line "<n> <window id> <width>x<height> <share of pure black pixels>" to
OUT_DIR/maps. It writes OUT_DIR/ready once it listens and runs until killed."""
import ctypes
import os
import sys

x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XGetImage.restype = ctypes.c_void_p
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                          ctypes.c_ulong, ctypes.c_int]
x11.XGetClassHint.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
x11.XFree.argtypes = [ctypes.c_void_p]
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
x11.XSetErrorHandler.argtypes = [ERROR_HANDLER]


class XMapEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("event", ctypes.c_ulong), ("window", ctypes.c_ulong),
                ("override_redirect", ctypes.c_int)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("map", XMapEvent), ("pad", ctypes.c_long * 24)]


class XClassHint(ctypes.Structure):
    _fields_ = [("res_name", ctypes.c_void_p), ("res_class", ctypes.c_void_p)]


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("pad", ctypes.c_char * 256)]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong)]


x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]

DESTROY_NOTIFY, MAP_NOTIFY = 17, 19
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
Z_PIXMAP = 2
ALL_PLANES = 0xFFFFFFFF


def class_of(display, window):
    hint = XClassHint()
    if not x11.XGetClassHint(display, window, ctypes.byref(hint)):
        return None
    name = ctypes.string_at(hint.res_class).decode("utf-8", "replace") if hint.res_class else None
    for p in (hint.res_name, hint.res_class):
        if p:
            x11.XFree(p)
    return name


def shift_of(mask):
    shift = 0
    while mask and not (mask >> shift) & 1:
        shift += 1
    return shift


def snapshot(display, window):
    """The window's pixels as (width, height, rgb bytes), or None."""
    attributes = XWindowAttributes()
    if not x11.XGetWindowAttributes(display, window, ctypes.byref(attributes)):
        return None
    w, h = attributes.width, attributes.height
    pointer = x11.XGetImage(display, window, 0, 0, w, h, ALL_PLANES, Z_PIXMAP)
    if not pointer:
        return None
    image = ctypes.cast(pointer, ctypes.POINTER(XImage)).contents
    if image.bits_per_pixel != 32:
        return None
    raw = ctypes.string_at(image.data, image.bytes_per_line * h)
    masks = [(image.red_mask, shift_of(image.red_mask)), (image.green_mask, shift_of(image.green_mask)),
             (image.blue_mask, shift_of(image.blue_mask))]
    little = image.byte_order == 0
    rgb = bytearray()
    for y in range(h):
        row = raw[y * image.bytes_per_line:y * image.bytes_per_line + 4 * w]
        for x in range(w):
            v = int.from_bytes(row[4 * x:4 * x + 4], "little" if little else "big")
            for mask, shift in masks:
                rgb.append(((v & mask) >> shift) & 0xFF)
    return w, h, bytes(rgb)


def main():
    wanted, out = sys.argv[1], sys.argv[2]
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("first_map.py: cannot open the display")
    ignore = ERROR_HANDLER(lambda d, e: 0)
    x11.XSetErrorHandler(ignore)
    x11.XSelectInput(display, x11.XDefaultRootWindow(display), SUBSTRUCTURE_NOTIFY_MASK)
    x11.XSync(display, 0)
    with open(os.path.join(out, "ready"), "w") as ready:
        ready.write("ready\n")
    seen = set()
    count = 0
    event = XEvent()
    while True:
        x11.XNextEvent(display, ctypes.byref(event))
        # A window id comes back for a later client's window: that one is new.
        if event.type == DESTROY_NOTIFY:
            seen.discard(event.map.window)
            continue
        if event.type != MAP_NOTIFY or event.map.override_redirect:
            continue
        window = event.map.window
        if window in seen or class_of(display, window) != wanted:
            continue
        seen.add(window)
        got = snapshot(display, window)
        count += 1
        n = count
        if got is None:
            line = "%d %d none none" % (n, window)
        else:
            w, h, rgb = got
            black = sum(1 for i in range(0, len(rgb), 3) if rgb[i:i + 3] == b"\0\0\0")
            with open(os.path.join(out, "%d.ppm" % n), "wb") as f:
                f.write(b"P6 %d %d 255\n" % (w, h) + rgb)
            line = "%d %d %dx%d %.4f" % (n, window, w, h, black / max(1, w * h))
        with open(os.path.join(out, "maps"), "a") as f:
            f.write(line + "\n")


if __name__ == "__main__":
    main()
