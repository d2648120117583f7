#pragma once

namespace talvex::trayhost {

// A StatusNotifierItem host is there: org.kde.StatusNotifierWatcher owns its name on the session bus.
bool statusNotifierWatcherPresent();
// An XEmbed system tray is there: the X display's _NET_SYSTEM_TRAY_S<screen> selection has an owner.
// False off X11.
bool xembedTrayPresent();

// The name watched for a StatusNotifierItem host.
inline constexpr const char* statusNotifierWatcherService = "org.kde.StatusNotifierWatcher";

} // namespace talvex::trayhost
