#pragma once

#include <QString>
#include <QStringList>

#include <optional>

namespace talvex {

// The application that owns the active window.
struct FrontmostApplication {
    // What the user calls it (the desktop entry's name, else the window class).
    QString localizedName;
    // Stand-ins for a bundle identifier, each tested on its own: the window's names (on X11 the WM_CLASS
    // class and instance, on Wayland the app_id) and the desktop entry id.
    QStringList identifiers;
    bool isTerminal = false;
    // Process id of the window's owner, 0 when unknown.
    qint64 pid = 0;
};

class Workspace {
public:
    virtual ~Workspace() = default;
    // Nothing when no window is active or the active window has vanished.
    virtual std::optional<FrontmostApplication> frontmostApplication() = 0;
};

} // namespace talvex
