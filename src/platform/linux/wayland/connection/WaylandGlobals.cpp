/*
 * Lists the interfaces a compositor offers by opening a connection, collecting registry events for
 * one bounded round trip, and closing it again. The listener writes straight into the caller's
 * local list, which outlives the registry.
 */
#include "platform/linux/wayland/connection/WaylandGlobals.h"

#include "platform/linux/wayland/connection/BoundedDisplay.h"

#include <wayland-client.h>

namespace talvex::wayland {

namespace {

void onGlobal(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
    auto* names = static_cast<QStringList*>(data);
    const QString name = QString::fromLatin1(interface);
    // An interface can be advertised more than once, such as wl_output for each monitor; its name
    // is kept once.
    if (!names->contains(name)) {
        names->append(name);
    }
}

void onGlobalRemove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener listener{onGlobal, onGlobalRemove};

} // namespace

std::optional<QStringList> advertisedGlobals(const QByteArray& displayName, int timeoutMs) {
    if (displayName.isEmpty() && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        // libwayland would fall back to "wayland-0", which may be another session's compositor.
        return std::nullopt;
    }
    wl_display* display = wl_display_connect(displayName.isEmpty() ? nullptr : displayName.constData());
    if (!display) {
        return std::nullopt;
    }
    QStringList names;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &listener, &names);
    // The compositor handles requests in order, so the initial globals arrive before the sync's
    // answer.
    const bool answered = bounded::roundtrip(display, timeoutMs);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    // A list cut short is dropped, since a missing name would read as "not supported".
    if (!answered) {
        return std::nullopt;
    }
    return names;
}

} // namespace talvex::wayland
