/*
 * Lets tests change the state of a session's keyring through an external script named in the
 * environment, undo that when a scope ends, and search a directory tree for bytes that were
 * written to disk.
 */
#include "SessionSupport.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

namespace talvex::testing {

QString sessionDir() {
    return qEnvironmentVariable("TALVEX_TEST_SESSION_DIR");
}

bool keyringControl(const QString& verb) {
    const QString script = qEnvironmentVariable("TALVEX_TEST_SESSION_SCRIPT");
    // Without a prepared session nothing is started, and the caller sees the same false as for a
    // failed script.
    if (script.isEmpty() || sessionDir().isEmpty()) {
        return false;
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(script, {verb, sessionDir()});
    if (!process.waitForFinished(20000)) {
        process.kill();
        process.waitForFinished(2000);
        return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

ScopedKeyringState::ScopedKeyringState(const QString& enter, QString leave) : leave_(std::move(leave)) {
    entered_ = keyringControl(enter);
}

ScopedKeyringState::~ScopedKeyringState() {
    // Leaves only a state that was really entered; the result of leaving is ignored, as a
    // destructor cannot report it.
    if (entered_) {
        keyringControl(leave_);
    }
}

QStringList filesContaining(const QString& root, const QByteArray& needle) {
    QStringList found;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        // Sockets and pipes of the session's services are not files anyone could read a key from.
        if (!info.isFile() || info.size() > 64 * 1024 * 1024) {
            continue;
        }
        QFile file(path);
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(needle)) {
            found.append(path);
        }
    }
    return found;
}

} // namespace talvex::testing
