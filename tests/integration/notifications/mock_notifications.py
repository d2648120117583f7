#!/usr/bin/env python3
"""A stand-in notification server (org.freedesktop.Notifications) on the session bus.

Serves Notify (a new id, or the replaced one), CloseNotification (with NotificationClosed, reason 3),
GetCapabilities and GetServerInformation. A test drives it through org.talvex.test.NotificationsMock at
/org/talvex/test/NotificationsMock: Calls() returns a JSON log of every call, Invoke(id, action) clicks a
button (ActionInvoked), Dismiss(id) closes one as the user would (reason 2).

Options: --without-actions (a server that shows no buttons), --silent-capabilities (GetCapabilities never
answers).
"""

import argparse
import json

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"
INTERFACE = "org.freedesktop.Notifications"
CONTROL = "org.talvex.test.NotificationsMock"
CONTROL_PATH = "/org/talvex/test/NotificationsMock"


def plain(value):
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, str)):
        return str(value)
    if isinstance(value, (int, float)):
        return int(value) if isinstance(value, int) else value
    return str(value)


class Server(dbus.service.Object):
    def __init__(self, bus, options):
        super().__init__(bus, PATH)
        self.options = options
        self.calls = []
        self.next_id = 1
        self.showing = set()

    @dbus.service.method(INTERFACE, in_signature="", out_signature="as", async_callbacks=("ok", "err"))
    def GetCapabilities(self, ok, err):
        self.calls.append({"method": "GetCapabilities"})
        if self.options.silent_capabilities:
            return
        capabilities = ["body"] if self.options.without_actions else ["body", "actions"]
        ok(dbus.Array(capabilities, signature="s"))

    @dbus.service.method(INTERFACE, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("mock", "talvex", "1", "1.2")

    @dbus.service.method(INTERFACE, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        if replaces_id and replaces_id in self.showing:
            nid = int(replaces_id)
        else:
            nid = self.next_id
            self.next_id += 1
        self.showing.add(nid)
        self.calls.append({"method": "Notify", "app_name": str(app_name), "replaces_id": int(replaces_id),
                           "app_icon": str(app_icon), "summary": str(summary), "body": str(body),
                           "actions": plain(actions), "hints": plain(hints), "id": nid})
        return dbus.UInt32(nid)

    @dbus.service.method(INTERFACE, in_signature="u", out_signature="")
    def CloseNotification(self, nid):
        self.calls.append({"method": "CloseNotification", "id": int(nid)})
        if int(nid) in self.showing:
            self.showing.discard(int(nid))
            self.NotificationClosed(nid, dbus.UInt32(3))

    @dbus.service.signal(INTERFACE, signature="uu")
    def NotificationClosed(self, nid, reason):
        pass

    @dbus.service.signal(INTERFACE, signature="us")
    def ActionInvoked(self, nid, action):
        pass



class Control(dbus.service.Object):
    def __init__(self, bus, server):
        super().__init__(bus, CONTROL_PATH)
        self.server = server

    @dbus.service.method(CONTROL, in_signature="", out_signature="s")
    def Calls(self):
        return json.dumps(self.server.calls)

    @dbus.service.method(CONTROL, in_signature="us", out_signature="")
    def Invoke(self, nid, action):
        self.server.ActionInvoked(dbus.UInt32(nid), action)

    @dbus.service.method(CONTROL, in_signature="u", out_signature="")
    def Dismiss(self, nid):
        self.server.showing.discard(int(nid))
        self.server.NotificationClosed(dbus.UInt32(nid), dbus.UInt32(2))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--without-actions", action="store_true")
    parser.add_argument("--silent-capabilities", action="store_true")
    options = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    server = Server(bus, options)
    control = Control(bus, server)
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    del name, control


if __name__ == "__main__":
    main()
