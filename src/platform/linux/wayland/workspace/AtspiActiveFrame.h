#pragma once

#include <QString>

#include <optional>

namespace talvex::wayland {

// The application whose frame the accessibility bus says is ACTIVE: the one way to learn the frontmost
// application where the compositor tells nothing (GNOME, KDE). Speaks D-Bus to the bus itself, on a
// connection of its own per call, so any thread may ask (libatspi is bound to one thread and the
// accessibility writer owns it). Never asks this process, whose bridge answers on its main thread.
struct ActiveFrameOwner {
    QString applicationName; // the accessible application's name (Qt: applicationName, GTK: prgname)
    qint64 pid = 0;
};

// Each call waits at most `callTimeoutMs`, all of them together at most `budgetMs`.
std::optional<ActiveFrameOwner> activeFrameOwner(int callTimeoutMs = 250, int budgetMs = 1000);

} // namespace talvex::wayland
