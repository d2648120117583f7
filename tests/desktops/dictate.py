#!/usr/bin/env python3
"""Whole dictations through the installed program in a real desktop, as a user makes them:

    dictate.py gnome|kde LOGDIR

The desktop, its portals, the sound server with the virtual microphone, the keyring and the transcription
service run already (session.sh). Keys go in through the desktop's own input path (mutter's RemoteDesktop
API on GNOME, KWin's fake input on KDE), dialogs are answered over the accessibility bus as a person clicks
them, and the text is read back from native Wayland GTK and Qt fields of other programs. Each finding is a
line "RESULT <row>: <what it showed>"; the exit status is 1 when any of them failed.
"""
import os
import re
import signal
import subprocess
import sys
import time

import dbus
import gi

gi.require_version("Atspi", "2.0")
gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Atspi, Gdk, GLib, Gtk  # noqa: E402

desktop, logs = sys.argv[1], sys.argv[2]
here = os.path.dirname(os.path.abspath(__file__))
transcript = os.environ["TALVEX_TRANSCRIPT"]
requests_log = os.path.join(logs, "requests")
failures = []


def result(row, ok, shown):
    print(f"RESULT {desktop} {row}: {'ok' if ok else 'FAILED'}: {shown}", flush=True)
    if not ok:
        failures.append(row)
        describe_accessibility_bus(f"failure-{len(failures)}")
    return ok


def wait_for(predicate, seconds, step=0.1):
    deadline = time.monotonic() + seconds
    while True:
        dialogs.poll()
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def uploads():
    try:
        with open(requests_log) as lines:
            return sum(1 for line in lines if line.startswith("POST ") and "/audio/transcriptions" in line)
    except FileNotFoundError:
        return 0


# ---- keys
class MutterKeys:
    """Keys through mutter's own remote desktop API, which reaches Wayland and XWayland windows and the
    shell's shortcuts alike."""

    def __init__(self):
        bus = dbus.SessionBus()
        service = "org.gnome.Mutter.RemoteDesktop"
        path = bus.get_object(service, "/org/gnome/Mutter/RemoteDesktop").CreateSession(
            dbus_interface=service)
        self.session = dbus.Interface(bus.get_object(service, path), service + ".Session")
        self.session.Start()

    def key(self, keysym, down):
        self.session.NotifyKeyboardKeysym(dbus.UInt32(keysym), dbus.Boolean(down))


def evdev_code(keysym):
    """The evdev key code of a key on a US layout, by its keysym."""
    fixed = {"Control_L": 29, "Alt_L": 56, "Shift_L": 42, "Super_L": 125, "Escape": 1, "BackSpace": 14, "space": 57,
             "Return": 28, "Tab": 15, "F11": 87, "F12": 88}
    name = Gdk.keyval_name(Gdk.keyval_to_lower(keysym))
    if name in fixed:
        return fixed[name]
    for row, first in (("1234567890", 2), ("qwertyuiop", 16), ("asdfghjkl", 30), ("zxcvbnm", 44)):
        if len(name) == 1 and name in row:
            return first + row.index(name)
    if re.fullmatch(r"F([1-9]|10)", name):
        return 58 + int(name[1:])
    raise ValueError(f"no evdev code known for {name}")


class KWinKeys:
    """Keys through KWin's fake input, by a small client whose own desktop entry allows it."""

    def __init__(self):
        self.client = subprocess.Popen([os.path.join(here, "kwin-keys")], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, text=True)

    def key(self, keysym, down):
        self.client.stdin.write(f"{'down' if down else 'up'} {evdev_code(keysym)}\n")
        self.client.stdin.flush()
        if self.client.stdout.readline().strip() != "ok":
            raise RuntimeError("KWin's fake input refused a key")


def chord_keysyms(accelerator):
    """The keysyms a person presses for a GTK accelerator ("<Control><Alt>d"): modifiers first."""
    keyval, mods = Gtk.accelerator_parse(accelerator)
    if keyval == 0:
        return None
    keys = []
    for mask, name in ((Gdk.ModifierType.CONTROL_MASK, "Control_L"), (Gdk.ModifierType.MOD1_MASK, "Alt_L"),
                       (Gdk.ModifierType.SHIFT_MASK, "Shift_L"), (Gdk.ModifierType.SUPER_MASK, "Super_L"),
                       (Gdk.ModifierType.MOD4_MASK, "Super_L")):
        if mods & mask and Gdk.keyval_from_name(name) not in keys:
            keys.append(Gdk.keyval_from_name(name))
    keys.append(keyval)
    return keys


def kde_accelerator(text):
    """KDE's "Ctrl+Alt+D" as a GTK accelerator."""
    parts = text.split("+")
    names = {"Ctrl": "<Control>", "Alt": "<Alt>", "Shift": "<Shift>", "Meta": "<Super>"}
    key = parts[-1]
    key = {"Space": "space", "Esc": "Escape", "Escape": "Escape", "Backspace": "BackSpace"}.get(key, key.lower() if len(key) == 1 else key)
    return "".join(names.get(p, "") for p in parts[:-1]) + key


def bound_shortcuts():
    """The chords the desktop bound for the program's shortcuts, by shortcut id."""
    found = {}
    if desktop == "gnome":
        dump = subprocess.run(["dconf", "dump", "/org/gnome/settings-daemon/global-shortcuts/"],
                              capture_output=True, text=True).stdout
        print(dump, file=open(os.path.join(logs, "shortcuts.txt"), "w"))
        for shortcut_id in ("dictate", "cancel"):
            match = re.search(r"\('%s',\s*\{[^}]*'shortcuts':\s*<\['([^']*)'" % shortcut_id, dump)
            if match:
                found[shortcut_id] = match.group(1)
    else:
        path = os.path.expanduser("~/.config/kglobalshortcutsrc")
        text = open(path).read() if os.path.exists(path) else ""
        print(text, file=open(os.path.join(logs, "shortcuts.txt"), "w"))
        for shortcut_id in ("dictate", "cancel"):
            match = re.search(r"^%s=([^,\t]*)" % shortcut_id, text, re.M)
            if match and match.group(1) not in ("", "none"):
                found[shortcut_id] = kde_accelerator(match.group(1))
    return found


# ---- the accessibility bus
def walk(node, depth=0):
    if node is None or depth > 30:
        return
    yield node
    try:
        count = node.get_child_count()
    except GLib.Error:
        return
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except GLib.Error:
            continue
        yield from walk(child, depth + 1)


def find_control(labels, roles=(Atspi.Role.PUSH_BUTTON,)):
    desktop_node = Atspi.get_desktop(0)
    for i in range(desktop_node.get_child_count()):
        app = desktop_node.get_child_at_index(i)
        if app is None:
            continue
        for node in walk(app):
            try:
                # GTK 4 names a control by its label with the mnemonic mark ("_Remember This Selection").
                if node.get_role() in roles and node.get_name().replace("_", "") in labels and \
                        node.get_state_set().contains(Atspi.StateType.SHOWING):
                    return node
            except GLib.Error:
                continue
    return None


def find_button(labels):
    return find_control(labels)


def describe_accessibility_bus(name):
    """Writes what the accessibility bus shows (applications, windows, focused and showing controls) to a
    log, for a failure to be understood."""
    with open(os.path.join(logs, name + ".atspi.txt"), "w") as out:
        desktop_node = Atspi.get_desktop(0)
        for i in range(desktop_node.get_child_count()):
            app = desktop_node.get_child_at_index(i)
            if app is None:
                continue
            out.write(f"application {app.get_name()!r}\n")
            for node in walk(app):
                try:
                    states = node.get_state_set()
                    if node.get_role() in (Atspi.Role.FRAME, Atspi.Role.WINDOW, Atspi.Role.DIALOG) or \
                            states.contains(Atspi.StateType.FOCUSED) or \
                            (node.get_role() == Atspi.Role.PUSH_BUTTON and states.contains(Atspi.StateType.SHOWING)):
                        focused = " focused" if states.contains(Atspi.StateType.FOCUSED) else ""
                        out.write(f"  {node.get_role_name()} {node.get_name()!r}{focused}\n")
                except GLib.Error:
                    continue


def press(control):
    action = control.get_action_iface()
    for i in range(action.get_n_actions()):
        if action.get_action_name(i) in ("click", "activate", "press", "toggle"):
            return action.do_action(i)
    return action.do_action(0)


def answer_remote_desktop_dialog():
    """Allows keyboard control when the desktop asks, remembering the choice, as a user who wants the text
    typed does; says what it saw."""
    share = find_button(["Share", "Allow"])
    if not share:
        return "no remote desktop dialog"
    remember = find_control(["Remember This Selection"], (Atspi.Role.CHECK_BOX, Atspi.Role.TOGGLE_BUTTON,
                                                          Atspi.Role.SWITCH))
    if remember and not remember.get_state_set().contains(Atspi.StateType.CHECKED):
        press(remember)
    sensitive = share.get_state_set().contains(Atspi.StateType.SENSITIVE)
    press(share)
    time.sleep(1)
    how = "clicked"
    if find_button(["Share", "Allow"]) and keys_for_dialogs:
        # Its click action left it open: the keyboard, as a person without a mouse answers it.
        share.get_component_iface().grab_focus()
        enter = Gdk.keyval_from_name("Return")
        keys_for_dialogs.key(enter, True)
        keys_for_dialogs.key(enter, False)
        time.sleep(1)
        how = "by the keyboard"
    still = " (still open)" if find_button(["Share", "Allow"]) else ""
    return (f"remote desktop dialog answered with {share.get_name()} {how}"
            f"{' (remembered)' if remember else ''}{'' if sensitive else ' (insensitive)'}{still}")


class RemoteDesktopDialogs:
    """Answers the desktop's remote desktop dialog whenever it comes, as a user who wants the text typed
    does, and counts how often it came. Polled from every wait (the accessibility library is not made for
    threads)."""

    def __init__(self):
        self.answered = []
        self.watching = False

    def poll(self):
        if not self.watching:
            return
        try:
            seen = answer_remote_desktop_dialog()
        except GLib.Error:
            return
        if seen != "no remote desktop dialog":
            self.answered.append(seen)
            print(f"INFO {desktop} {seen}", flush=True)


dialogs = RemoteDesktopDialogs()
keys_for_dialogs = None


def click(labels, seconds):
    """Clicks the first shown button of one of these labels, as a person does; False when none came."""
    button = wait_for(lambda: find_button(labels), seconds, 0.5)
    if not button:
        return False
    action = button.get_action_iface()
    for i in range(action.get_n_actions()):
        if action.get_action_name(i) in ("click", "activate", "press"):
            return action.do_action(i)
    return action.do_action(0)


# ---- programs
class Target:
    def __init__(self, toolkit, clipboard):
        self.folder = os.path.join(logs, "target-" + toolkit)
        os.makedirs(self.folder, exist_ok=True)
        self.clipboard_text = clipboard
        environment = dict(os.environ, QT_QPA_PLATFORM="wayland", GDK_BACKEND="wayland")
        self.process = subprocess.Popen([sys.executable, os.path.join(here, "target.py"), toolkit, self.folder,
                                         clipboard], env=environment,
                                        stdout=open(self.folder + ".log", "w"), stderr=subprocess.STDOUT)
        self.ready = wait_for(lambda: os.path.exists(os.path.join(self.folder, "ready")), 20)

    def text(self):
        try:
            return open(os.path.join(self.folder, "text")).read()
        except FileNotFoundError:
            return ""

    def clipboard(self):
        answer = os.path.join(self.folder, "clipboard")
        if os.path.exists(answer):
            os.remove(answer)
        open(os.path.join(self.folder, "want-clipboard"), "w").close()
        if not wait_for(lambda: os.path.exists(answer), 10):
            return None
        return open(answer).read()

    def close(self):
        self.process.terminate()
        self.process.wait(5)


def start_program(name):
    environment = dict(os.environ, https_proxy=os.environ["TALVEX_PROXY"], QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    for variable in ("QT_QPA_PLATFORM", "GDK_BACKEND", "no_proxy", "NO_PROXY"):
        environment.pop(variable, None)
    return subprocess.Popen(["talvexvoice"], env=environment, stdout=open(os.path.join(logs, name + ".log"), "w"),
                            stderr=subprocess.STDOUT)


def stop_program(program):
    program.send_signal(signal.SIGTERM)
    try:
        program.wait(10)
    except subprocess.TimeoutExpired:
        program.kill()
        program.wait(5)


def speak():
    subprocess.run(["paplay", "-d", "vmic_sink", os.environ["TALVEX_SPEECH"]], timeout=30)
    time.sleep(0.3)


def dictate(keys, chord, target, early_key_release=0.3):
    """Holds the chord while speaking, then lets go of its key first and of its modifiers a moment later,
    as hands do. True when the target then holds the transcript once more than before."""
    before = target.text().count(transcript)
    for keysym in chord:
        keys.key(keysym, True)
        time.sleep(0.05)
    time.sleep(0.3)
    speak()
    keys.key(chord[-1], False)
    time.sleep(early_key_release)
    for keysym in reversed(chord[:-1]):
        keys.key(keysym, False)
    return wait_for(lambda: target.text().count(transcript) > before, 20)


def cancel(keys, chord, cancel_chord, target):
    """Starts a dictation, then presses the cancel chord while still holding the keys; True when nothing
    was uploaded and nothing typed."""
    before_text, before_uploads = target.text(), uploads()
    for keysym in chord:
        keys.key(keysym, True)
        time.sleep(0.05)
    time.sleep(0.3)
    speak()
    extra = [k for k in cancel_chord if k not in chord]
    for keysym in extra:
        keys.key(keysym, True)
        time.sleep(0.05)
    time.sleep(0.1)
    for keysym in reversed(extra):
        keys.key(keysym, False)
    for keysym in reversed(chord):
        keys.key(keysym, False)
    time.sleep(4)
    return target.text() == before_text and uploads() == before_uploads, target.text(), uploads() - before_uploads


def main():
    keys = MutterKeys() if desktop == "gnome" else KWinKeys()
    if desktop == "gnome":
        # GNOME Shell starts in its overview, which holds the keyboard; Escape leaves it, as for a user.
        escape = Gdk.keyval_from_name("Escape")
        keys.key(escape, True)
        keys.key(escape, False)
        time.sleep(1)
    gtk = Target("gtk", "the user's clipboard (gtk)")
    if not result("GTK target focused", bool(gtk.ready), "ready" if gtk.ready else "never focused"):
        return
    program = start_program("first-start")
    if desktop == "gnome":
        clicked = click(["Add"], 30)
        result("first start: the desktop's shortcut dialog", clicked,
               "\"Add Keyboard Shortcuts\" answered with Add" if clicked else "no dialog came within 30 s")
    global keys_for_dialogs
    keys_for_dialogs = keys
    dialogs.watching = desktop == "gnome"
    shortcuts = wait_for(lambda: (lambda s: s if "dictate" in s else None)(bound_shortcuts()), 15) or {}
    result("first start: default shortcut bound", "dictate" in shortcuts, f"bound: {shortcuts or 'nothing'}")
    if "dictate" not in shortcuts:
        stop_program(program)
        return
    chord = chord_keysyms(shortcuts["dictate"])
    time.sleep(1)
    ok = dictate(keys, chord, gtk)
    result("hold-to-talk into GTK (key let go 0.3 s before its modifiers)", ok,
           f"field holds {gtk.text()!r}, uploads {uploads()}")
    clipboard = gtk.clipboard()
    result("clipboard afterwards (GTK)", clipboard == gtk.clipboard_text, f"clipboard holds {clipboard!r}")
    if "cancel" in shortcuts:
        ok, text, new_uploads = cancel(keys, chord, chord_keysyms(shortcuts["cancel"]), gtk)
        result("cancel while held", ok, f"{shortcuts['cancel']}: field {text!r}, new uploads {new_uploads}")
    else:
        result("cancel while held", False, "no cancel shortcut bound")

    qt = Target("qt", "the user's clipboard (qt)")
    if result("Qt target focused", bool(qt.ready), "ready" if qt.ready else "never focused"):
        ok = dictate(keys, chord, qt)
        result("hold-to-talk into Qt", ok, f"field holds {qt.text()!r}")
        clipboard = qt.clipboard()
        result("clipboard afterwards (Qt)", clipboard == qt.clipboard_text, f"clipboard holds {clipboard!r}")

    stop_program(program)
    first_start_dialogs = len(dialogs.answered)
    program = start_program("second-start")
    wait_for(lambda: False, 8, 0.5)
    again = len(dialogs.answered) - first_start_dialogs
    added = find_button(["Add"])
    result("second start: no dialog", added is None and again == 0,
           f"shortcut dialog {'again' if added else 'not again'}, remote desktop dialog {again} time(s) "
           f"(first start: {first_start_dialogs})")
    if added is not None:
        click(["Add"], 1)
    if qt.ready:
        ok = dictate(keys, chord, qt)
        result("second start: hold-to-talk into Qt", ok, f"field holds {qt.text()!r}")
    stop_program(program)
    dialogs.watching = False
    qt.close()
    gtk.close()


main()
sys.exit(1 if failures else 0)
