#pragma once

#include "models/DictationError.h"

#include <QString>

#include <functional>
#include <optional>

namespace talvex {

// The system's secret store (the Secret Service on Linux). Every call is bounded in time: a store that
// is missing, locked or waiting for a prompt answers with a failure instead of hanging.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The secret, or nothing when the store holds no item for the account. An error (whose message never
    // contains a secret) when the store refused or did not answer.
    virtual Result<std::optional<QString>> read(const QString& account) = 0;
    // Creates or replaces the item. An error when the store refused or did not answer.
    virtual Result<void> write(const QString& account, const QString& secret) = 0;
    // Deletes the item; a success when it is gone, including when there was none.
    virtual Result<void> remove(const QString& account) = 0;
    // `handler` runs on the main thread whenever the store may have become usable or unusable (a
    // collection locked or unlocked, the service appearing), so unknown keys can be read again. Stores
    // that cannot tell never call it.
    virtual void setChangeHandler(std::function<void()> handler) { (void)handler; }
};

} // namespace talvex
