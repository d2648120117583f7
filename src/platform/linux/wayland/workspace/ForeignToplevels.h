#pragma once

#include <QByteArray>
#include <QString>

namespace talvex::wayland {

// The compositor's activated toplevel, from zwlr_foreign_toplevel_manager_v1 (wlroots compositors).
struct ActiveToplevel {
    enum class Status {
        found,
        noneActive,  // the compositor says no toplevel is activated
        unsupported, // no compositor, or it offers no foreign-toplevel manager
        timedOut,    // the compositor did not answer within the bound
    };
    Status status = Status::unsupported;
    QString appId;
    QString title;
};

// Asks on a connection of its own, opened and closed within the call, so any thread may ask; waits at
// most `timeoutMs` for the compositor. An empty display name means $WAYLAND_DISPLAY.
ActiveToplevel activeToplevel(const QByteArray& displayName, int timeoutMs);

} // namespace talvex::wayland
