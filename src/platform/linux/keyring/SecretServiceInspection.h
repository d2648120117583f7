#pragma once

#include <QString>

#include <optional>

namespace talvex::secretservice {

// What the Secret Service holds, asked over D-Bus without unlocking, reading or writing anything: an item's
// secret is never fetched, so no password prompt can appear. Bounded waits; any thread.
struct ItemPresence {
    bool unlocked = false; // an item with the attributes sits in an unlocked collection
    bool locked = false;   // ... in a locked one
};

inline constexpr const char* serviceName = "org.freedesktop.secrets";

// Whether the Secret Service runs or can be started on the session bus.
bool reachable();
// The items QtKeychain stores for (service, account); nothing when the service did not answer.
std::optional<ItemPresence> findItems(const QString& service, const QString& account);
// Whether the default collection is locked; nothing when there is none or no answer.
std::optional<bool> defaultCollectionLocked();

} // namespace talvex::secretservice
