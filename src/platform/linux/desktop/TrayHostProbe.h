#pragma once

#include <QByteArray>

#include <optional>

namespace talvex::trayhost {

// A StatusNotifierItem host is there: org.kde.StatusNotifierWatcher owns its name on the session bus.
bool statusNotifierWatcherPresent();
// An XEmbed system tray is there: the X display's _NET_SYSTEM_TRAY_S<screen> selection has an owner.
// False off X11.
bool xembedTrayPresent();
// The same on a connection of its own to `displayName` (empty: $DISPLAY), for a process without a Qt
// window system (--diagnose); nothing when the display cannot be opened.
std::optional<bool> xembedTrayPresentOn(const QByteArray& displayName);

// The name watched for a StatusNotifierItem host.
inline constexpr const char* statusNotifierWatcherService = "org.kde.StatusNotifierWatcher";

} // namespace talvex::trayhost
