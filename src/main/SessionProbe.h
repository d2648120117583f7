#pragma once

// What the running session offers, found out without changing anything, for the backend choices.

#include "app/BackendChoice.h"

#include <QSettings>

namespace talvex::sessionprobe {

struct Depth {
    // Ask the desktop portal for its interfaces: starts the portal when it is not running and waits for it
    // (bounded), so only --diagnose asks.
    bool portalInterfaces = false;
    // Look at /dev/uinput even when the user has not turned the uinput keyboard on.
    bool uinput = false;
};

inline constexpr const char* portalService = "org.freedesktop.portal.Desktop";
inline constexpr const char* portalPath = "/org/freedesktop/portal/desktop";

// Wayland globals (a Wayland session only), whether the portal runs or can be started, its interfaces and
// /dev/uinput as `depth` says.
SessionOffers probe(const SessionFacts& session, const BackendSettings& settings, Depth depth);
// The backend settings of the settings file and the environment.
BackendSettings readSettings(const QSettings& store);

} // namespace talvex::sessionprobe
