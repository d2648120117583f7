/*
 * Asks the compositor first and turns to the accessibility bus only when the compositor cannot be
 * reached or has no foreign-toplevel manager. Either answer goes through xdg::describeApplication
 * with the desktop entry index; accessibilityOnly skips the compositor.
 */
#include "platform/linux/wayland/workspace/WaylandWorkspace.h"

#include "platform/linux/desktopentries/ApplicationDescription.h"
#include "platform/linux/wayland/workspace/AtspiActiveFrame.h"
#include "platform/linux/wayland/workspace/ForeignToplevels.h"

namespace talvex::wayland {

WaylandWorkspace::WaylandWorkspace(QByteArray displayName,
                                   std::shared_ptr<xdg::DesktopEntryIndex> desktopEntries, Source source)
    : displayName_(std::move(displayName)), desktopEntries_(std::move(desktopEntries)), source_(source) {}

std::unique_ptr<WaylandWorkspace> WaylandWorkspace::create() {
    // A variable that is set but empty counts as no Wayland session too.
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        return nullptr;
    }
    return std::make_unique<WaylandWorkspace>();
}

std::optional<FrontmostApplication> WaylandWorkspace::frontmostApplication() {
    if (source_ == Source::automatic) {
        const ActiveToplevel toplevel = activeToplevel(displayName_, compositorTimeoutMs);
        switch (toplevel.status) {
        case ActiveToplevel::Status::found:
            return xdg::describeApplication(*desktopEntries_, {toplevel.appId}, 0, {});
        // This is a definite answer, so the accessibility bus is not asked for a second opinion.
        case ActiveToplevel::Status::noneActive:
            return std::nullopt;
        case ActiveToplevel::Status::timedOut:
            // A compositor that speaks the protocol but hangs would not do better through AT-SPI.
            return std::nullopt;
        case ActiveToplevel::Status::unsupported:
            break;
        }
    }
    // Runs with its own default bounds, on top of the time the compositor took: up to about 250 +
    // 1000 ms in one call.
    const auto owner = activeFrameOwner();
    if (!owner) {
        return std::nullopt;
    }
    return xdg::describeApplication(*desktopEntries_, {owner->applicationName}, owner->pid,
                                    xdg::ProcessImage::of(owner->pid));
}

} // namespace talvex::wayland
