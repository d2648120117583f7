#!/usr/bin/env python3
"""A stand-in for the desktop portal's RemoteDesktop interface on the session bus.

Owns org.freedesktop.portal.Desktop and serves what a client posting keys needs: CreateSession,
SelectDevices and Start with their Request objects and Response signals, Session objects with Close and
Closed, NotifyKeyboardKeysym, the interface's "version" property and
org.freedesktop.host.portal.Registry.Register. It is the GlobalShortcuts stand-in
(../portal/mock_portal.py) with the RemoteDesktop interface added, as a desktop's portal has both.

Like the real portal it refuses persist_mode and restore_token below version 2, hands out a new
single-use restore token when a session is started with persist_mode 2, and refuses key events on a
session that was not started with the keyboard.

A test drives it through org.talvex.test.PortalMock at /org/talvex/test/PortalMock: how the dialog ends,
closing the session (CloseSession), the keysyms received and a JSON log of every call (Calls).

Options: --version N (the interface's version, 2 by default), --without-remote-desktop (a portal whose
desktop offers no RemoteDesktop), --silent (a portal that never answers).
"""

import argparse
import json
import os
import sys

import dbus
import dbus.service
from gi.repository import GLib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "portal"))
import mock_portal  # noqa: E402
from mock_portal import CONTROL, PROPERTIES  # noqa: E402

REMOTE_DESKTOP = "org.freedesktop.portal.RemoteDesktop"
KEYBOARD = 1
POINTER = 2


def invalid_argument(message):
    return dbus.exceptions.DBusException(message, name="org.freedesktop.portal.Error.InvalidArgument")


class Portal(mock_portal.Portal):
    def __init__(self, connection, args):
        super().__init__(connection, args)
        self.start_answer = "accept"
        self.keysyms = []  # [keysym, state] in the order received
        self.restore_tokens = set()  # handed out and not yet used
        self.token_count = 0

    def refuse_when_absent_remote_desktop(self):
        if self.args.without_remote_desktop:
            raise dbus.exceptions.DBusException(
                "No such interface '%s'" % REMOTE_DESKTOP, name="org.freedesktop.DBus.Error.UnknownMethod"
            )

    def existing_session(self, path):
        session = self.session_at(str(path))
        if session is None:
            raise dbus.exceptions.DBusException("Invalid session", name="org.freedesktop.DBus.Error.AccessDenied")
        return session

    # --- org.freedesktop.DBus.Properties

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v", async_callbacks=("reply", "error"))
    def Get(self, interface, name, reply, error):
        """The RemoteDesktop properties; the GlobalShortcuts stand-in answers (or not) the rest."""
        offered = interface == REMOTE_DESKTOP and not self.args.without_remote_desktop and not self.args.silent
        if offered and name in ("version", "AvailableDeviceTypes"):
            self.log("Properties.Get", interface=interface, name=name)
            value = self.args.version if name == "version" else KEYBOARD | POINTER
            reply(dbus.UInt32(value, variant_level=1))
            return
        mock_portal.Portal.Get(self, interface, name, reply, error)

    # --- org.freedesktop.portal.RemoteDesktop

    @dbus.service.method(REMOTE_DESKTOP, in_signature="a{sv}", out_signature="o", sender_keyword="sender")
    def CreateSession(self, options, sender):
        self.refuse_when_absent_remote_desktop()
        self.log("CreateSession", options=options)
        request, session = self.open_session(sender, options)
        session.types = KEYBOARD | POINTER
        session.devices = 0
        session.persist = 0
        session.restored = False
        return dbus.ObjectPath(request.path)

    @dbus.service.method(REMOTE_DESKTOP, in_signature="oa{sv}", out_signature="o", sender_keyword="sender")
    def SelectDevices(self, session_handle, options, sender):
        self.refuse_when_absent_remote_desktop()
        self.log("SelectDevices", session=session_handle, options=options)
        session = self.existing_session(session_handle)
        if self.args.version < 2 and ("persist_mode" in options or "restore_token" in options):
            raise invalid_argument("Remote desktop sessions cannot persist")
        request = self.new_request(sender, options)
        session.types = int(options.get("types", KEYBOARD | POINTER))
        session.persist = int(options.get("persist_mode", 0))
        token = str(options.get("restore_token", ""))
        if token in self.restore_tokens:
            self.restore_tokens.discard(token)  # single use
            session.restored = True
        GLib.idle_add(lambda: request.respond(0, {}) and False)
        return dbus.ObjectPath(request.path)

    @dbus.service.method(REMOTE_DESKTOP, in_signature="osa{sv}", out_signature="o", sender_keyword="sender")
    def Start(self, session_handle, parent_window, options, sender):
        self.refuse_when_absent_remote_desktop()
        session = self.existing_session(session_handle)
        # A restored session shows no dialog: it is allowed as before.
        answer = "accept" if session.restored else self.start_answer
        self.log("Start", session=session_handle, restored=session.restored, answer=answer)
        request = self.new_request(sender, options)

        def accepted():
            session.devices = POINTER if answer == "pointer-only" else session.types
            results = {"devices": dbus.UInt32(session.devices)}
            if session.persist == 2:
                self.token_count += 1
                token = "restore-%d" % self.token_count
                self.restore_tokens.add(token)
                results["restore_token"] = dbus.String(token)
            return results

        self.end_dialog(request, answer, accepted)
        return dbus.ObjectPath(request.path)

    @dbus.service.method(REMOTE_DESKTOP, in_signature="oa{sv}iu")
    def NotifyKeyboardKeysym(self, session_handle, options, keysym, state):
        session = self.existing_session(session_handle)
        if not session.devices & KEYBOARD:
            raise dbus.exceptions.DBusException(
                "Session has no keyboard", name="org.freedesktop.DBus.Error.AccessDenied"
            )
        self.keysyms.append([int(keysym), int(state)])


class Control(mock_portal.Control):
    @dbus.service.method(CONTROL, in_signature="s")
    def SetStartAnswer(self, answer):
        """accept, pointer-only (the keyboard left out), cancel (Response 1), other (2), silent (none)."""
        self.portal.start_answer = str(answer)

    @dbus.service.method(CONTROL, out_signature="s")
    def Keysyms(self):
        return json.dumps(self.portal.keysyms)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--version", type=int, default=2)
    parser.add_argument("--without-remote-desktop", action="store_true")
    parser.add_argument("--silent", action="store_true")
    parser.set_defaults(without_shortcuts=False, without_registry=False)
    args = parser.parse_args()
    return mock_portal.serve("mock_remote_desktop", lambda bus: Control(bus, Portal(bus, args)))


if __name__ == "__main__":
    sys.exit(main())
