#!/usr/bin/env python3
"""A stand-in for the desktop portal's GlobalShortcuts interface on the session bus.

Owns org.freedesktop.portal.Desktop and serves what a GlobalShortcuts client needs: CreateSession,
BindShortcuts and ListShortcuts with their Request objects and Response signals, Session objects with
Close and Closed, the Activated / Deactivated / ShortcutsChanged signals, the interface's "version"
property and, unless told otherwise, org.freedesktop.host.portal.Registry.Register.

Like the real portal it sends the Response right after the method's reply, on the request path the
caller's handle_token names, and returns the session handle as a string.

A test drives it through org.talvex.test.PortalMock at /org/talvex/test/PortalMock: how the shortcut
dialog ends, key presses, changes made in the desktop's settings, closing the session, and a JSON log of
every call it received.

Options: --without-shortcuts (a portal whose desktop offers no GlobalShortcuts), --without-registry
(a portal older than the registry), --silent (a portal that never answers).
"""

import argparse
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"
REQUEST = "org.freedesktop.portal.Request"
SESSION = "org.freedesktop.portal.Session"
REGISTRY = "org.freedesktop.host.portal.Registry"
PROPERTIES = "org.freedesktop.DBus.Properties"
CONTROL = "org.talvex.test.PortalMock"
CONTROL_PATH = "/org/talvex/test/PortalMock"


def plain(value):
    """D-Bus values as JSON-friendly Python values."""
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, str)):
        return str(value)
    if isinstance(value, (int, float)):
        return value
    return str(value)


def sender_element(sender):
    return sender[1:].replace(".", "_")


class Request(dbus.service.Object):
    def __init__(self, portal, path):
        super().__init__(portal.bus, path)
        self.portal = portal
        self.path = path
        self.open = True

    @dbus.service.method(REQUEST)
    def Close(self):
        self.portal.log("Request.Close", path=self.path)
        self.finish()

    @dbus.service.signal(REQUEST, signature="ua{sv}")
    def Response(self, code, results):
        pass

    def respond(self, code, results):
        if self.open:
            self.Response(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"))
            self.finish()

    def finish(self):
        if self.open:
            self.open = False
            self.remove_from_connection()


class Session(dbus.service.Object):
    def __init__(self, portal, path):
        super().__init__(portal.bus, path)
        self.portal = portal
        self.path = path
        self.shortcuts = {}  # id -> {"description", "trigger_description"}
        self.bound = False

    @dbus.service.method(SESSION)
    def Close(self):
        self.portal.log("Session.Close", path=self.path)
        self.portal.forget(self)

    @dbus.service.signal(SESSION, signature="a{sv}")
    def Closed(self, details):
        pass

    def listing(self):
        return dbus.Array(
            [
                dbus.Struct(
                    (dbus.String(sid), dbus.Dictionary({k: dbus.String(v) for k, v in info.items()}, signature="sv"))
                )
                for sid, info in self.shortcuts.items()
            ],
            signature="(sa{sv})",
        )


class Portal(dbus.service.Object):
    def __init__(self, connection, args):
        super().__init__(connection, PORTAL_PATH)
        self.bus = connection
        self.args = args
        self.calls = []
        self.sessions = []
        self.bind_answer = "accept"
        self.unanswered = []  # kept alive so a silent portal never replies

    def log(self, method, **details):
        entry = {"method": method}
        entry.update({k: plain(v) for k, v in details.items()})
        self.calls.append(entry)

    def forget(self, session):
        if session in self.sessions:
            self.sessions.remove(session)
            session.remove_from_connection()

    def latest(self):
        return self.sessions[-1] if self.sessions else None

    def session_at(self, path):
        for session in self.sessions:
            if session.path == path:
                return session
        return None

    def new_request(self, sender, options):
        token = str(options.get("handle_token", "t%d" % len(self.calls)))
        return Request(self, "%s/request/%s/%s" % (PORTAL_PATH, sender_element(sender), token))

    def open_session(self, sender, options):
        """A new Session, and the Request that answers with its handle."""
        request = self.new_request(sender, options)
        token = str(options.get("session_handle_token", "s%d" % len(self.calls)))
        session = Session(self, "%s/session/%s/%s" % (PORTAL_PATH, sender_element(sender), token))
        self.sessions.append(session)
        GLib.idle_add(lambda: request.respond(0, {"session_handle": dbus.String(session.path)}) and False)
        return request, session

    def end_dialog(self, request, answer, accepted):
        """Ends a dialog as the test chose: accepted() gives the results of any answer but cancel (Response
        1), other (Response 2) and silent (the dialog stays open)."""

        def respond():
            if answer == "cancel":
                request.respond(1, {})
            elif answer == "other":
                request.respond(2, {})
            elif answer == "other-bound":
                # xdg-desktop-portal-gnome 48: the dialog accepted and the keys grabbed, yet code 2.
                request.respond(2, accepted())
            else:
                request.respond(0, accepted())
            return False

        if answer != "silent":
            GLib.idle_add(respond)

    def refuse_when_absent(self):
        if self.args.without_shortcuts:
            raise dbus.exceptions.DBusException(
                "No such interface '%s'" % SHORTCUTS, name="org.freedesktop.DBus.Error.UnknownMethod"
            )

    # --- org.freedesktop.DBus.Properties

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v", async_callbacks=("reply", "error"))
    def Get(self, interface, name, reply, error):
        self.log("Properties.Get", interface=interface, name=name)
        if self.args.silent:
            self.unanswered.append((reply, error))
            return
        if interface == SHORTCUTS and name == "version" and not self.args.without_shortcuts:
            reply(dbus.UInt32(1, variant_level=1))
            return
        error(
            dbus.exceptions.DBusException(
                "No such interface '%s'" % interface, name="org.freedesktop.DBus.Error.InvalidArgs"
            )
        )

    # --- org.freedesktop.host.portal.Registry

    @dbus.service.method(
        REGISTRY, in_signature="sa{sv}", out_signature="", sender_keyword="sender", async_callbacks=("reply", "error")
    )
    def Register(self, app_id, options, sender, reply, error):
        self.log("Registry.Register", app_id=app_id, sender=sender)
        if self.args.silent:
            self.unanswered.append((reply, error))
            return
        if self.args.without_registry:
            error(dbus.exceptions.DBusException("No such method", name="org.freedesktop.DBus.Error.UnknownMethod"))
            return
        reply()

    # --- org.freedesktop.portal.GlobalShortcuts

    @dbus.service.method(SHORTCUTS, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender):
        self.refuse_when_absent()
        self.log("CreateSession", options=options)
        request, _ = self.open_session(sender, options)
        return dbus.ObjectPath(request.path)

    @dbus.service.method(SHORTCUTS, in_signature="oa(sa{sv})sa{sv}", out_signature="o", sender_keyword="sender")
    def BindShortcuts(self, session_handle, shortcuts, parent_window, options, sender):
        self.refuse_when_absent()
        self.log("BindShortcuts", session=session_handle, shortcuts=shortcuts, parent_window=parent_window)
        request = self.new_request(sender, options)
        session = self.session_at(str(session_handle))
        answer = self.bind_answer
        if session is None:
            raise dbus.exceptions.DBusException("Invalid session", name="org.freedesktop.DBus.Error.AccessDenied")

        def accepted():
            session.bound = True
            for sid, info in shortcuts:
                session.shortcuts[str(sid)] = {
                    "description": str(info.get("description", "")),
                    # What a desktop shows for the keys; here simply the preferred trigger.
                    "trigger_description": str(info.get("preferred_trigger", "")),
                }
            return {"shortcuts": session.listing()}

        self.end_dialog(request, answer, accepted)
        return dbus.ObjectPath(request.path)

    @dbus.service.method(SHORTCUTS, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def ListShortcuts(self, session_handle, options, sender):
        self.refuse_when_absent()
        self.log("ListShortcuts", session=session_handle)
        request = self.new_request(sender, options)
        session = self.session_at(str(session_handle))
        listing = session.listing() if session else dbus.Array([], signature="(sa{sv})")
        GLib.idle_add(lambda: request.respond(0, {"shortcuts": listing}) and False)
        return dbus.ObjectPath(request.path)

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Activated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="osta{sv}")
    def Deactivated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(SHORTCUTS, signature="oa(sa{sv})")
    def ShortcutsChanged(self, session_handle, shortcuts):
        pass


class Control(dbus.service.Object):
    def __init__(self, connection, portal):
        super().__init__(connection, CONTROL_PATH)
        self.portal = portal

    def target(self, session_path):
        session = self.portal.session_at(session_path) if session_path else self.portal.latest()
        path = session_path or (session.path if session else "")
        if not path:
            raise dbus.exceptions.DBusException("No session", name="org.talvex.test.Error.NoSession")
        return session, dbus.ObjectPath(path)

    @dbus.service.method(CONTROL, in_signature="s")
    def SetBindAnswer(self, answer):
        """accept, cancel (Response 1), other (Response 2), other-bound (Response 2 listing the bound
        shortcuts) or silent (no Response)."""
        self.portal.bind_answer = str(answer)

    @dbus.service.method(CONTROL, in_signature="ss")
    def Press(self, shortcut_id, session_path):
        """Activated for the shortcut, on the given session or the newest one."""
        _, path = self.target(session_path)
        self.portal.Activated(path, shortcut_id, dbus.UInt64(0), dbus.Dictionary({}, signature="sv"))

    @dbus.service.method(CONTROL, in_signature="ss")
    def Release(self, shortcut_id, session_path):
        _, path = self.target(session_path)
        self.portal.Deactivated(path, shortcut_id, dbus.UInt64(0), dbus.Dictionary({}, signature="sv"))

    @dbus.service.method(CONTROL, in_signature="ss")
    def ChangeTrigger(self, shortcut_id, trigger_description):
        """The user assigns other keys in the desktop's settings ("" unassigns the shortcut)."""
        session, path = self.target("")
        info = session.shortcuts.setdefault(str(shortcut_id), {"description": ""})
        info["trigger_description"] = str(trigger_description)
        changed = dbus.Array(
            [dbus.Struct((dbus.String(shortcut_id), dbus.Dictionary(info, signature="sv")))], signature="(sa{sv})"
        )
        self.portal.ShortcutsChanged(path, changed)

    @dbus.service.method(CONTROL)
    def CloseSession(self):
        """The desktop ends the newest session on its side."""
        session, _ = self.target("")
        session.Closed(dbus.Dictionary({}, signature="sv"))
        self.portal.forget(session)

    @dbus.service.method(CONTROL, out_signature="as")
    def Sessions(self):
        return [s.path for s in self.portal.sessions]

    @dbus.service.method(CONTROL, out_signature="s")
    def Calls(self):
        return json.dumps(self.portal.calls)


def serve(name, make_objects):
    """Runs a stand-in portal: make_objects(bus) exports its objects (and returns what keeps them alive),
    then the portal's name is taken."""
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    objects = make_objects(bus)
    # The name last: whoever sees it owned may call at once.
    reply = bus.request_name(BUS_NAME, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    if reply != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        print("%s: %s is taken" % (name, BUS_NAME), file=sys.stderr)
        return 1
    GLib.MainLoop().run()
    del objects  # held while the loop ran
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--without-shortcuts", action="store_true")
    parser.add_argument("--without-registry", action="store_true")
    parser.add_argument("--silent", action="store_true")
    args = parser.parse_args()
    return serve("mock_portal", lambda bus: Control(bus, Portal(bus, args)))


if __name__ == "__main__":
    sys.exit(main())
