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

    ReadResult read(const QString& account) override {
        if (failing) {
            return {Status::failed, {}, QStringLiteral("The secret store is not available.")};
        }
        if (!items.contains(account)) {
            return {Status::notFound, {}, {}};
        }
        return {Status::found, items.value(account), {}};
    }

    bool write(const QString& account, const QString& secret, QString* errorMessage) override {
        ++writes;
        if (failing) {
            if (errorMessage) {
                *errorMessage = QStringLiteral("The secret store is not available.");
            }
            return false;
        }
        items.insert(account, secret);
        return true;
    }

    bool remove(const QString& account, QString* errorMessage) override {
        ++removals;
        if (failing) {
            if (errorMessage) {
                *errorMessage = QStringLiteral("The secret store is not available.");
            }
            return false;
        }
        items.remove(account);
        return true;
    }

    void setChangeHandler(std::function<void()> handler) override { changeHandler = std::move(handler); }

    // What the store does when its keyring is unlocked: tell whoever listens.
    void announceChange() {
        if (changeHandler) {
            changeHandler();
        }
    }
};

} // namespace talvex::fakes
