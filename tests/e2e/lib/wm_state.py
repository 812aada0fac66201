#!/usr/bin/python3
"""wm_state.py READY_FILE: the one duty of a window manager that Wine waits for.

Xvfb in the tests runs no window manager. Wine's managed windows wait up to 2 s
after every unmap for a manager to mark them withdrawn (the WM_STATE property),
so hiding a window, dropping the last tray icon or closing the program all
stall. This sets WM_STATE on every top-level window as it is mapped (Normal)
and unmapped (Withdrawn), through libX11, and does nothing else. It writes
READY_FILE once it listens and runs until it is killed."""
import ctypes
import sys

x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
x11.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
# Windows may go away before their event is read: ignore the errors that follow.
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
x11.XSetErrorHandler.argtypes = [ERROR_HANDLER]


class MapOrUnmap(ctypes.Structure):
    # The leading fields shared by XMapEvent and XUnmapEvent.
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("event", ctypes.c_ulong),
        ("window", ctypes.c_ulong),
        ("flag", ctypes.c_int),  # override_redirect (map) or from_configure (unmap)
    ]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("map", MapOrUnmap), ("pad", ctypes.c_long * 24)]


UNMAP_NOTIFY, MAP_NOTIFY = 18, 19
SUBSTRUCTURE_NOTIFY_MASK = 1 << 19
WITHDRAWN, NORMAL = 0, 1


def main():
    display = x11.XOpenDisplay(None)
    if not display:
        sys.exit("wm_state.py: cannot open the display")
    ignore = ERROR_HANDLER(lambda d, e: 0)
    x11.XSetErrorHandler(ignore)
    wm_state = x11.XInternAtom(display, b"WM_STATE", 0)
    x11.XSelectInput(display, x11.XDefaultRootWindow(display), SUBSTRUCTURE_NOTIFY_MASK)
    x11.XSync(display, 0)
    with open(sys.argv[1], "w") as ready:
        ready.write("ready\n")
    event = XEvent()
    state = (ctypes.c_long * 2)()
    while True:
        x11.XNextEvent(display, ctypes.byref(event))
        if event.type == MAP_NOTIFY and not event.map.flag:
            state[0] = NORMAL
        elif event.type == UNMAP_NOTIFY:
            state[0] = WITHDRAWN
        else:
            continue
        state[1] = 0
        x11.XChangeProperty(display, event.map.window, wm_state, wm_state, 32, 0, state, 2)
        x11.XFlush(display)


if __name__ == "__main__":
    main()
