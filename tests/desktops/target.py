#!/usr/bin/env python3
"""A text field to dictate into, as a native Wayland window of GTK 3 or Qt 6:

    target.py gtk|qt DIR CLIPBOARD

It puts CLIPBOARD on the clipboard once it has the focus (the user's clipboard before a dictation),
writes its field's text to DIR/text at every change, and, whenever DIR/want-clipboard appears, writes what
the clipboard holds to DIR/clipboard and removes the request. DIR/ready appears once the field is focused.
"""
import os
import sys

toolkit, folder, users_clipboard = sys.argv[1], sys.argv[2], sys.argv[3]


def write(name, value):
    path = os.path.join(folder, name)
    with open(path + ".tmp", "w") as out:
        out.write(value)
    os.replace(path + ".tmp", path)


def requested():
    path = os.path.join(folder, "want-clipboard")
    if os.path.exists(path):
        os.remove(path)
        return True
    return False


if toolkit == "gtk":
    import gi

    gi.require_version("Gtk", "3.0")
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk, GLib, Gtk

    window = Gtk.Window(title="GTK target")
    entry = Gtk.Entry()
    window.add(entry)
    window.set_default_size(600, 80)
    clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
    entry.connect("changed", lambda e: write("text", e.get_text()))
    state = {"ready": False}

    def focused(*_):
        if not state["ready"]:
            state["ready"] = True
            clipboard.set_text(users_clipboard, -1)
            clipboard.store()
            write("ready", "")
        return False

    def poll():
        if requested():
            write("clipboard", clipboard.wait_for_text() or "")
        return True

    window.connect("focus-in-event", focused)
    window.connect("destroy", Gtk.main_quit)
    GLib.timeout_add(100, poll)
    window.show_all()
    entry.grab_focus()
    Gtk.main()
else:
    from PyQt6.QtCore import QTimer
    from PyQt6.QtGui import QGuiApplication
    from PyQt6.QtWidgets import QApplication, QLineEdit

    app = QApplication(sys.argv[:1])
    entry = QLineEdit()
    entry.setWindowTitle("Qt target")
    entry.resize(600, 40)
    entry.textChanged.connect(lambda text: write("text", text))
    state = {"ready": False}

    def poll():
        if not state["ready"] and entry.hasFocus() and QGuiApplication.focusWindow():
            state["ready"] = True
            QGuiApplication.clipboard().setText(users_clipboard)
            write("ready", "")
        if requested():
            write("clipboard", QGuiApplication.clipboard().text())

    timer = QTimer()
    timer.timeout.connect(poll)
    timer.start(100)
    entry.show()
    entry.activateWindow()
    sys.exit(app.exec())
