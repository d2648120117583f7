#pragma once

// Helpers for tests that run inside the headless desktop session (scripts/test-session.sh).

#include "models/DictationError.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <ostream>

// Readable QStrings in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace talvex::testing {

// The session's directory, empty outside a session.
QString sessionDir();

// Runs a keyring verb of the session script (keyring-lock, keyring-unlock, keyring-pause,
// keyring-resume); true when it succeeded.
bool keyringControl(const QString& verb);

// Puts the keyring into a state for one scope and back out of it, even when an assertion fails.
class ScopedKeyringState {
public:
    ScopedKeyringState(const QString& enter, QString leave);
    ~ScopedKeyringState();
    ScopedKeyringState(const ScopedKeyringState&) = delete;
    ScopedKeyringState& operator=(const ScopedKeyringState&) = delete;

    bool entered() const { return entered_; }

private:
    QString leave_;
    bool entered_ = false;
};

// The files under `root` (recursively) whose bytes contain `needle`.
QStringList filesContaining(const QString& root, const QByteArray& needle);

// How one read of a credential store came out: "found", "absent", or "failed: " and the store's
// message (which never holds a secret), so a mismatch shows why.
inline QString readOutcome(const Result<std::optional<QString>>& read) {
    if (!read) {
        return QStringLiteral("failed: ") + read.error().message();
    }
    return read.value() ? QStringLiteral("found") : QStringLiteral("absent");
}

// The secret a read gave; empty when there was none or the read failed.
inline QString storedSecret(const Result<std::optional<QString>>& read) {
    return read && read.value() ? *read.value() : QString();
}

} // namespace talvex::testing
