/*
 * Asks for "xcb" only when no platform was requested, the session is Wayland and DISPLAY is not
 * blank.
 */
#include "app/WindowPlatformChoice.h"

namespace talvex {

std::optional<QString> windowPlatformFor(const SessionFacts& session, const QString& requestedPlatform) {
    if (!requestedPlatform.trimmed().isEmpty()) {
        return std::nullopt;
    }
    if (session.isWayland() && !session.x11Display.trimmed().isEmpty()) {
        return QStringLiteral("xcb");
    }
    return std::nullopt;
}

} // namespace talvex
