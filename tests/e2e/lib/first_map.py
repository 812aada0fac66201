#!/usr/bin/python3
"""first_map.py CLASS OUT_DIR [--follow]: what each window of that WM_CLASS shows
the moment it is first mapped.

Listens on the root window for maps (no window manager in the tests: top-level
windows are mapped on the root). At the first map of each window whose class is
CLASS it reads the window's pixels at once (XGetImage, before its program can
draw after the map) and writes OUT_DIR/<n>.ppm (n = 1, 2, ... in map order) and a
line "<n> <window id> <width>x<height> <share of pure black pixels>" to
OUT_DIR/maps. It writes OUT_DIR/ready once it listens and runs until killed.

With --follow it then reads the window again and again until it shows the page
(the title's or the headings' blue) or a minute passes, and writes OUT_DIR/<n>-drawn.ppm, the
first picture that differs from the one at the map (the first drawing into the
window), and a line "<n> <window id> <pictures seen> <black share of the first
drawing> <highest black share of a picture after the map> page|no-page" to
OUT_DIR/drawn. Black is counted where no other window covers the window. For Wine, whose X windows have no background: at their map they
show whatever the screen held there."""
import ctypes
import os
import sys
import time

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
x11.XDestroyImage.argtypes = [ctypes.c_void_p]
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
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("c_class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p), ("pad", ctypes.c_char * 64)]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong)]


x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                           ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                           ctypes.POINTER(ctypes.c_uint)]

DESTROY_NOTIFY, MAP_NOTIFY = 17, 19
IS_VIEWABLE = 2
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


def grab(display, window):
    """The window's pixels as (width, height, rgb bytes), or None."""
    attributes = XWindowAttributes()
    if not x11.XGetWindowAttributes(display, window, ctypes.byref(attributes)):
        return None
    w, h = attributes.width, attributes.height
    pointer = x11.XGetImage(display, window, 0, 0, w, h, ALL_PLANES, Z_PIXMAP)
    if not pointer:
        return None
    image = ctypes.cast(pointer, ctypes.POINTER(XImage)).contents
    if image.bits_per_pixel != 32 or image.bytes_per_line != 4 * w:
        x11.XDestroyImage(pointer)
        return None
    raw = ctypes.string_at(image.data, 4 * w * h)
    # Each channel's byte within a pixel's four (8-bit channels on byte bounds).
    offsets = []
    for mask in (image.red_mask, image.green_mask, image.blue_mask):
        byte = shift_of(mask) // 8
        offsets.append(byte if image.byte_order == 0 else 3 - byte)
    x11.XDestroyImage(pointer)
    rgb = bytearray(3 * w * h)
    for i, offset in enumerate(offsets):
        rgb[i::3] = raw[offset::4]
    return w, h, bytes(rgb)


def covering(display, window):
    """The rectangles (x, y, width, height, in the window) of the shown windows above it."""
    root, parent, count = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_uint()
    children = ctypes.POINTER(ctypes.c_ulong)()
    if not x11.XQueryTree(display, x11.XDefaultRootWindow(display), ctypes.byref(root), ctypes.byref(parent),
                          ctypes.byref(children), ctypes.byref(count)):
        return []
    stack = [children[i] for i in range(count.value)]  # bottom to top
    if children:
        x11.XFree(children)
    if window not in stack:
        return []
    own = XWindowAttributes()
    if not x11.XGetWindowAttributes(display, window, ctypes.byref(own)):
        return []
    rects = []
    for other in stack[stack.index(window) + 1:]:
        a = XWindowAttributes()
        if x11.XGetWindowAttributes(display, other, ctypes.byref(a)) and a.map_state == IS_VIEWABLE:
            rects.append((a.x - own.x, a.y - own.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width))
    return rects


def black_share(rgb, w=0, h=0, covered=()):
    """The share of pure black pixels in rgb bytes of a w x h picture, but where
    other windows cover it (their pixels are not the window's)."""
    if covered:
        rgb = bytearray(rgb)
        for x, y, cw, ch in covered:
            x0, x1 = max(0, x), min(w, x + cw)
            for row in range(max(0, y), min(h, y + ch)):
                if x0 < x1:
                    rgb[3 * (row * w + x0):3 * (row * w + x1)] = b"\xff" * (3 * (x1 - x0))
    n = len(rgb) // 3
    lit = int.from_bytes(rgb[0::3], "big") | int.from_bytes(rgb[1::3], "big") | int.from_bytes(rgb[2::3], "big")
    return lit.to_bytes(n, "big").count(0) / max(1, n)


TITLE_BLUE = bytes((76, 111, 255))
HEADING_BLUE = bytes((147, 180, 255))


def shows_page(rgb):
    """True once the page's title or its section headings (their blues) are
    drawn: under Wine its stand-in tray window can lie over the title."""
    return rgb.count(TITLE_BLUE) > 50 or rgb.count(HEADING_BLUE) > 50


def write_ppm(path, w, h, rgb):
    with open(path, "wb") as f:
        f.write(b"P6 %d %d 255\n" % (w, h) + rgb)


def follow(display, window, first, out, n):
    """From the picture at the map on: the first drawing and what follows until the page shows."""
    pictures, drawn, worst, page = 1, None, 0.0, shows_page(first)
    last = first
    deadline = time.monotonic() + 60
    while not page and time.monotonic() < deadline:
        got = grab(display, window)
        if got is None:
            # A resize between reading the size and the pixels, or a moment
            # unmapped: read again while the window lives.
            if not x11.XGetWindowAttributes(display, window, ctypes.byref(XWindowAttributes())):
                break
            time.sleep(0.02)
            continue
        if got[2] == last:
            time.sleep(0.005)  # a picture takes longer to draw; the program needs the core more
            continue
        last = got[2]
        pictures += 1
        share = black_share(last, got[0], got[1], covering(display, window))
        worst = max(worst, share)
        if drawn is None:
            drawn = share
            write_ppm(os.path.join(out, "%d-drawn.ppm" % n), *got)
        if shows_page(last):
            page = True
            break
    line = "%d %d %d %s %.4f %s" % (n, window, pictures, "none" if drawn is None else "%.4f" % drawn, worst,
                                    "page" if page else "no-page")
    with open(os.path.join(out, "drawn"), "a") as f:
        f.write(line + "\n")


def main():
    wanted, out = sys.argv[1], sys.argv[2]
    following = "--follow" in sys.argv[3:]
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
        got = grab(display, window)
        count += 1
        n = count
        if got is None:
            line = "%d %d none none" % (n, window)
        else:
            w, h, rgb = got
            write_ppm(os.path.join(out, "%d.ppm" % n), w, h, rgb)
            line = "%d %d %dx%d %.4f" % (n, window, w, h, black_share(rgb, w, h, covering(display, window)))
        with open(os.path.join(out, "maps"), "a") as f:
            f.write(line + "\n")
        if following and got is not None:
            follow(display, window, got[2], out, n)


if __name__ == "__main__":
    main()
