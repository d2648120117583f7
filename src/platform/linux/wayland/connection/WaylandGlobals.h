#pragma once

#include <QByteArray>
#include <QStringList>

#include <optional>

namespace talvex::wayland {

// The interface names of the globals the compositor advertises, read on a short-lived connection of its
// own; nothing when no compositor can be reached (an empty name means $WAYLAND_DISPLAY) or it does not
// answer within timeoutMs. Binds nothing, so asking changes nothing in the session.
std::optional<QStringList> advertisedGlobals(const QByteArray& displayName, int timeoutMs);

} // namespace talvex::wayland
