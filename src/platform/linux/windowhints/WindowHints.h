#pragma once

#include <QRect>

#include <optional>

class QWindow;

namespace talvex::windowhints {

// Asks the window manager to show `window` on every virtual desktop (EWMH _NET_WM_DESKTOP = all). On a
// window that is not mapped yet this sets the property the window manager reads when it maps the window;
// on a mapped one it sends the request to the root window. Does nothing outside X11 or without a native
// window.
void showOnAllDesktops(QWindow* window);

// The frame of the window the window manager says is active (EWMH _NET_ACTIVE_WINDOW), its decorations
// included, in Qt's coordinates (those of QScreen::geometry(), which are not the server's device pixels on
// a scaled desktop); nothing outside X11, without an active window, or when it vanished meanwhile.
std::optional<QRect> activeWindowFrame();

// Whether the X11 window manager gives the keyboard focus to every window it manages, whatever the
// window's type and input hints say, and places it itself: the one built into wlroots compositors (sway)
// for their XWayland windows. A window that must not take the focus from the application in use then has
// to stay out of its hands (override-redirect). False outside X11 and under every other window manager.
bool managerFocusesEveryWindow();

} // namespace talvex::windowhints
