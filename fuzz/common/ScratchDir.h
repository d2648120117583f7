#pragma once

// A folder of the fuzz target's own under the temporary directory, made once and removed at exit: the
// readers under test take files, not bytes.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cstdlib>
#include <unistd.h>

namespace fuzzsupport {

inline const QString& scratchDir() {
    static const QString dir = [] {
        QByteArray pattern = QDir::tempPath().toUtf8() + "/talvex-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            std::abort();
        }
        std::atexit([] { QDir(scratchDir()).removeRecursively(); });
        return QString::fromUtf8(pattern);
    }();
    return dir;
}

inline void writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size()) {
        std::abort();
    }
}

inline QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace fuzzsupport
