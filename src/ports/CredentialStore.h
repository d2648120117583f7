#pragma once

#include <QString>

#include <functional>

namespace talvex {

// The system's secret store (the Secret Service on Linux). Every call is bounded in time: a store that
// is missing, locked or waiting for a prompt answers with a failure instead of hanging.
class CredentialStore {
public:
    enum class Status { found, notFound, failed };

    struct ReadResult {
        Status status = Status::notFound;
        QString secret;       // only with Status::found
        QString errorMessage; // only with Status::failed; never contains a secret
    };

    virtual ~CredentialStore() = default;
    virtual ReadResult read(const QString& account) = 0;
    // Creates or replaces the item. False with a message when the store refused or did not answer.
    virtual bool write(const QString& account, const QString& secret, QString* errorMessage) = 0;
    // Deletes the item; true when it is gone, including when there was none.
    virtual bool remove(const QString& account, QString* errorMessage) = 0;
    // `handler` runs on the main thread whenever the store may have become usable or unusable (a
    // collection locked or unlocked, the service appearing), so unknown keys can be read again. Stores
    // that cannot tell never call it.
    virtual void setChangeHandler(std::function<void()> handler) { (void)handler; }
};

} // namespace talvex
