/*
 * Keeps secrets in a public map that a test can fill or inspect directly; while the failing flag
 * is set, reads and writes are refused and the map stays as it was.
 */
#pragma once

#include "platform/ports/CredentialStore.h"

#include <QMap>

namespace talvex::fakes {

// An in-memory secret store that can be told to refuse.
class FakeCredentialStore : public CredentialStore {
public:
    QMap<QString, QString> items;
    bool failing = false;
    int writes = 0;

    ReadResult read(const QString& account) override {
        if (failing) {
            return {Status::failed, {}, QStringLiteral("The secret store is not available.")};
        }
        // Tested by key, so a stored empty secret still counts as found.
        if (!items.contains(account)) {
            return {Status::notFound, {}, {}};
        }
        return {Status::found, items.value(account), {}};
    }

    bool write(const QString& account, const QString& secret, QString* errorMessage) override {
        // Counted before the refusal, so failed attempts are included.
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
};

} // namespace talvex::fakes
