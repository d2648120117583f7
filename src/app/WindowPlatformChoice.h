#pragma once

// Which Qt platform the program's windows use, chosen once before the application object exists.

#include "app/KeyBackendChoice.h"

#include <QString>

#include <optional>

namespace talvex {

// In a Wayland session with an X server around (XWayland), the windows go through it: a Wayland client
// cannot place a window or keep it above others without layer-shell, which Qt 6 reaches only through a
// library Debian does not ship, and the recording island must stay at the top centre without taking the
// focus. Without XWayland the windows stay native (the island is then placed by the compositor). A platform
// the user asked for (QT_QPA_PLATFORM) always wins. Nothing means: let Qt choose.
std::optional<QString> windowPlatformFor(const SessionFacts& session, const QString& requestedPlatform);

} // namespace talvex
