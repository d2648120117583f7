#pragma once

#include "platform/linux/desktopentries/DesktopEntries.h"
#include "ports/Workspace.h"

#include <QByteArray>

#include <memory>

namespace talvex::x11 {

// The frontmost application on X11: the window manager's _NET_ACTIVE_WINDOW, its WM_CLASS (instance and
// class stand in for a bundle identifier, with the desktop entry id) and the name of the matching desktop
// entry, else the WM_CLASS class (a program an interpreter runs is never named after the interpreter). Each
// call opens its own short-lived X connection, so any thread may ask, and X errors come back as replies: a
// window that vanished is no frontmost application.
class X11Workspace : public Workspace {
public:
    // An empty display name means $DISPLAY.
    explicit X11Workspace(
        QByteArray displayName = {},
        std::shared_ptr<xdg::DesktopEntryIndex> desktopEntries = std::make_shared<xdg::DesktopEntryIndex>());

    std::optional<FrontmostApplication> frontmostApplication() override;

private:
    QByteArray displayName_;
    std::shared_ptr<xdg::DesktopEntryIndex> desktopEntries_;
};

} // namespace talvex::x11
