#pragma once

#include "ports/CredentialStore.h"

#include <chrono>
#include <memory>

namespace talvex {

// The credential store on the Linux desktop: the Secret Service (gnome-keyring, KeePassXC, ...) through
// QtKeychain, never its clear-text fallback. Items are stored under one service name, one per account.
//
// QtKeychain works asynchronously and a locked keyring may sit waiting for a password prompt, so every
// call runs its job on one keyring thread shared by the whole process and waits at most `timeout` for
// the answer. The caller's thread never spins an event loop while it waits. A job that outlives its
// wait still finishes (or waits for its prompt) on the keyring thread; its answer is then dropped, and
// until it finishes every call fails at once instead of queueing behind it. QtKeychain's job queue is
// process-wide and bound to the keyring thread: every use of QtKeychain in the process goes through
// this class.
class SecretServiceCredentialStore : public CredentialStore {
public:
    explicit SecretServiceCredentialStore(std::chrono::milliseconds timeout = std::chrono::seconds(3));
    // Items under another service name (tests keep theirs apart this way).
    SecretServiceCredentialStore(const QString& serviceName, std::chrono::milliseconds timeout);
    ~SecretServiceCredentialStore() override;

    Result<std::optional<QString>> read(const QString& account) override;
    Result<void> write(const QString& account, const QString& secret) override;
    Result<void> remove(const QString& account) override;
    // Listens on the session bus for collections being locked, unlocked, created or changed, and for
    // the Secret Service appearing. Call on the main thread; the handler runs there.
    void setChangeHandler(std::function<void()> handler) override;

    QString serviceName() const { return serviceName_; }

private:
    class ChangeWatcher;

    QString serviceName_;
    std::chrono::milliseconds timeout_;
    std::unique_ptr<ChangeWatcher> watcher_;
};

} // namespace talvex
