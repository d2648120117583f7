/*
 * Turns backend names into enum values and back, gathers three environment variables into
 * SessionFacts, and settles on one backend from those facts. The decision itself reads no
 * environment, so the same facts, override and flag give the same answer.
 */
#include "app/KeyBackendChoice.h"

#include <QtGlobal>

namespace talvex {

namespace keybackends {

// Case and surrounding blanks do not count: " X11 " gives x11, while "x-11" or an empty text gives
// nothing.
std::optional<KeyBackend> fromName(const QString& name) {
    const QString trimmed = name.trimmed().toLower();
    if (trimmed == QLatin1String("x11")) {
        return KeyBackend::x11;
    }
    if (trimmed == QLatin1String("evdev")) {
        return KeyBackend::evdev;
    }
    if (trimmed == QLatin1String("portal")) {
        return KeyBackend::portal;
    }
    return std::nullopt;
}

QString name(KeyBackend backend) {
    switch (backend) {
    case KeyBackend::x11:
        return QStringLiteral("x11");
    case KeyBackend::evdev:
        return QStringLiteral("evdev");
    case KeyBackend::portal:
        return QStringLiteral("portal");
    }
    return {};
}

} // namespace keybackends

SessionFacts SessionFacts::fromEnvironment() {
    return {qEnvironmentVariable("XDG_SESSION_TYPE"), qEnvironmentVariable("WAYLAND_DISPLAY"),
            qEnvironmentVariable("DISPLAY")};
}

bool SessionFacts::isWayland() const {
    // A stated type outranks the display variables: "x11" answers false even with WAYLAND_DISPLAY
    // set, while "tty" falls through to them.
    const QString type = sessionType.trimmed().toLower();
    if (type == QLatin1String("wayland")) {
        return true;
    }
    if (type == QLatin1String("x11")) {
        return false;
    }
    // No usable session type (started from a terminal, a systemd unit, an old login manager): the
    // display variables tell.
    return !waylandDisplay.isEmpty();
}

KeyBackend chooseKeyBackend(const SessionFacts& session, std::optional<KeyBackend> override,
                            bool readKeyboardsDirectly) {
    if (override) {
        return *override;
    }
    if (readKeyboardsDirectly) {
        return KeyBackend::evdev;
    }
    return session.isWayland() ? KeyBackend::portal : KeyBackend::x11;
}

} // namespace talvex
