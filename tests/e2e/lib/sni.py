#!/usr/bin/python3
"""The desktop's side of a tray icon, for tests, on the session bus.

  sni.py watcher READY_FILE ITEMS_FILE   a stand-in org.kde.StatusNotifierWatcher (with a
                                         host registered); writes READY_FILE once it owns
                                         its name and one "BUS_NAME OBJECT_PATH" line per
                                         registered item to ITEMS_FILE; runs until killed
  sni.py menu BUS_NAME ITEM_PATH         prints the item's menu, one entry per line
                                         ("---" for a separator)
  sni.py click BUS_NAME ITEM_PATH LABEL  sends "clicked" for the menu entry LABEL
  sni.py tick BUS_NAME ITEM_PATH LABEL   prints the entry's toggle type and state
                                         ("checkmark 1" for a ticked tick item)
  sni.py title BUS_NAME ITEM_PATH        prints the item's Title
"""
import sys
import time

import dbus
import dbus.service

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


class Watcher(dbus.service.Object):
    def __init__(self, bus, items_file):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []
        self.items_file = items_file

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        name, path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        self.items.append(f"{name}{path}")
        with open(self.items_file, "a") as f:
            f.write(f"{name} {path}\n")
        self.StatusNotifierItemRegistered(f"{name}{path}")

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


def run_watcher(ready_file, items_file):
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import GLib

    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus, items_file)
    name = dbus.service.BusName(WATCHER, bus)
    with open(ready_file, "w") as f:
        f.write("ready\n")
    GLib.MainLoop().run()
    del watcher, name


def menu_entries(bus_name, item_path, with_props=False):
    bus = dbus.SessionBus()
    item = bus.get_object(bus_name, item_path)
    menu_path = item.Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
    menu = bus.get_object(bus_name, menu_path)
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
    entries = []
    for child in layout[2]:
        ident, props = int(child[0]), child[1]
        if props.get("visible", True) is False:
            continue
        label = "---" if props.get("type", "") == "separator" else str(props.get("label", ""))
        entries.append((ident, label, props) if with_props else (ident, label))
    return menu, entries


def main(argv):
    cmd = argv[1]
    if cmd == "watcher":
        run_watcher(argv[2], argv[3])
    elif cmd == "menu":
        for _, label in menu_entries(argv[2], argv[3])[1]:
            print(label)
    elif cmd == "click":
        menu, entries = menu_entries(argv[2], argv[3])
        ids = [ident for ident, label in entries if label == argv[4]]
        if not ids:
            sys.exit(f"no menu entry {argv[4]!r}")
        # No reply awaited: after Quit the program is gone before it could answer.
        menu.Event(dbus.Int32(ids[0]), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(int(time.time())),
                   dbus_interface=MENU, ignore_reply=True)
        dbus.SessionBus().flush()
    elif cmd == "tick":
        _, entries = menu_entries(argv[2], argv[3], with_props=True)
        props = [p for _, label, p in entries if label == argv[4]]
        if not props:
            sys.exit(f"no menu entry {argv[4]!r}")
        print(str(props[0].get("toggle-type", "")), int(props[0].get("toggle-state", -1)))
    elif cmd == "title":
        item = dbus.SessionBus().get_object(argv[2], argv[3])
        print(item.Get(ITEM, "Title", dbus_interface=dbus.PROPERTIES_IFACE))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
