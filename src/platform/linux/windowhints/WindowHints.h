#pragma once

class QWindow;

namespace talvex::windowhints {

// Asks the window manager to show `window` on every virtual desktop (EWMH _NET_WM_DESKTOP = all). On a
// window that is not mapped yet this sets the property the window manager reads when it maps the window;
// on a mapped one it sends the request to the root window. Does nothing outside X11 or without a native
// window.
void showOnAllDesktops(QWindow* window);

} // namespace talvex::windowhints
