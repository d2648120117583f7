#pragma once

#include "platform/linux/desktopentries/DesktopEntries.h"
#include "ports/Workspace.h"

#include <QByteArray>

#include <memory>

namespace talvex::wayland {

// The frontmost application in a Wayland session. Where the compositor offers
// zwlr_foreign_toplevel_manager_v1 (sway, Hyprland, other wlroots compositors): the activated toplevel's
// app_id, named by the matching desktop entry (its id, StartupWMClass or Name), else the app_id itself; the
// protocol gives no process id. Elsewhere (GNOME, KDE): the application whose frame the accessibility bus
// says is active, with its process id, named like an X11 window's owner (never after an interpreter).
// Every call opens and closes its own connections within a bound, so any thread may ask.
class WaylandWorkspace : public Workspace {
public:
    enum class Source { automatic, accessibilityOnly };

    // An empty display name means $WAYLAND_DISPLAY.
    explicit WaylandWorkspace(
        QByteArray displayName = {},
        std::shared_ptr<xdg::DesktopEntryIndex> desktopEntries = std::make_shared<xdg::DesktopEntryIndex>(),
        Source source = Source::automatic);

    // Null outside a Wayland session ($WAYLAND_DISPLAY unset).
    static std::unique_ptr<WaylandWorkspace> create();

    std::optional<FrontmostApplication> frontmostApplication() override;

    // How long one call may wait for the compositor.
    static constexpr int compositorTimeoutMs = 250;

private:
    QByteArray displayName_;
    std::shared_ptr<xdg::DesktopEntryIndex> desktopEntries_;
    Source source_;
};

} // namespace talvex::wayland
