#!/usr/bin/python3
# A GTK 3 window with one entry, for the virtual keyboard tests: prints "focused" once the entry has the
# keyboard focus, then every text the entry holds as one JSON string a line. Ends on stdin's end.
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


window = Gtk.Window(title="talvex-gtk-entry")
entry = Gtk.Entry()
window.add(entry)
window.set_default_size(300, 60)
entry.connect("changed", lambda e: say(json.dumps(e.get_text())))
entry.connect("focus-in-event", lambda *_: say("focused") or False)
window.connect("destroy", Gtk.main_quit)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, lambda *_: Gtk.main_quit() or False)
window.show_all()
entry.grab_focus()
Gtk.main()
