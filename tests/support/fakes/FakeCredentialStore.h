/*
 * Keeps secrets in a map keyed by account and counts the attempts to change them, so code that
 * needs a credential store can run without a system keyring. One flag, failing, turns reads,
 * writes and removals into the same platform error and leaves the map as it was.
 */
#pragma once

#include "ports/CredentialStore.h"

#include <QMap>

namespace talvex::fakes {

// An in-memory secret store that can be told to refuse.
class FakeCredentialStore : public CredentialStore {
public:
    QMap<QString, QString> items;
    bool failing = false;
    int writes = 0;
    int removals = 0;
    std::function<void()> changeHandler;

    Result<std::optional<QString>> read(const QString& account) override {
        if (failing) {
            return unavailable();
        }
        // An unknown account is a success without a value, which a caller can tell apart from a
        // store that refuses.
        if (!items.contains(account)) {
            return std::optional<QString>();
        }
        return std::optional<QString>(items.value(account));
    }

    Result<void> write(const QString& account, const QString& secret) override {
        // Counted before the refusal check, so failed attempts show up in the number too.
        ++writes;
        if (failing) {
            return unavailable();
        }
        items.insert(account, secret);
        return {};
    }

    Result<void> remove(const QString& account) override {
        ++removals;
        if (failing) {
            return unavailable();
        }
        items.remove(account);
        return {};
    }

    void setChangeHandler(std::function<void()> handler) override { changeHandler = std::move(handler); }

    // What the store does when its keyring is unlocked: tell whoever listens.
    void announceChange() {
        if (changeHandler) {
            changeHandler();
        }
    }

private:
    static Error unavailable() {
        return Error::platform(QStringLiteral("The secret store is not available."));
    }
};

} // namespace talvex::fakes
