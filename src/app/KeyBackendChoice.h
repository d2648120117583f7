#pragma once

// Which backend delivers the shortcut, chosen once at start from the session the program runs in.

#include <QString>

#include <optional>

namespace talvex {

enum class KeyBackend {
    x11,    // XInput2 raw key events: every key typed into an X11 window (an X11 session)
    evdev,  // the keyboards under /dev/input: every key, fn included, in any session; only when asked for
    portal, // the desktop's GlobalShortcuts portal: press and release of a bound shortcut (Wayland)
};

namespace keybackends {
// The names used in the settings file ("x11", "evdev", "portal"); nothing for any other text.
std::optional<KeyBackend> fromName(const QString& name);
QString name(KeyBackend backend);
} // namespace keybackends

// What the environment says about the graphical session.
struct SessionFacts {
    QString sessionType;    // XDG_SESSION_TYPE: "x11", "wayland", "tty", ... or empty
    QString waylandDisplay; // WAYLAND_DISPLAY
    QString x11Display;     // DISPLAY

    static SessionFacts fromEnvironment();
    // A Wayland session, also when an X server (XWayland) is around: X11 clients then see only the keys
    // typed into X11 windows.
    bool isWayland() const;
};

// The override of the settings file wins (users who know better); then the user's choice to read the
// keyboards directly, which is never made silently because it reads every keystroke; then the session.
KeyBackend chooseKeyBackend(const SessionFacts& session, std::optional<KeyBackend> override,
                            bool readKeyboardsDirectly);

} // namespace talvex
