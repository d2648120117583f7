#include "platform/linux/desktop/XdgAutostartEntry.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace talvex {

namespace {

bool isFalse(const QString& value) {
    return value.trimmed().compare(QLatin1String("false"), Qt::CaseInsensitive) == 0;
}

bool isTrue(const QString& value) {
    return value.trimmed().compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

} // namespace

XdgAutostartEntry::XdgAutostartEntry(QString autostartDirectory, QString executable)
    : directory_(std::move(autostartDirectory)), executable_(std::move(executable)) {}

QString XdgAutostartEntry::defaultDirectory() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart");
}

QString XdgAutostartEntry::path() const {
    return QDir(directory_).filePath(QString::fromLatin1(fileName));
}

XdgAutostartEntry::State XdgAutostartEntry::state() const {
    QFile file(path());
    if (!file.exists()) {
        return State::absent;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        // Present but unreadable: still the user's, not ours to replace.
        return State::enabled;
    }
    bool inMainGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (!inMainGroup || line.startsWith(QLatin1Char('#')) || equals < 0) {
            continue;
        }
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1);
        if ((key == QLatin1String("Hidden") && isTrue(value)) ||
            (key == QLatin1String("X-GNOME-Autostart-enabled") && isFalse(value))) {
            return State::disabled;
        }
    }
    return State::enabled;
}

QString XdgAutostartEntry::execValue(const QString& executable) {
    // Quoting rule of the Exec key: inside double quotes, backslash, quote, backtick and dollar take a
    // backslash; then the string rule doubles every backslash; a literal percent sign is written twice.
    QString quoted;
    for (const QChar c : executable) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('"') || c == QLatin1Char('`') ||
            c == QLatin1Char('$')) {
            quoted += QLatin1Char('\\');
        }
        quoted += c;
    }
    quoted.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    quoted.replace(QLatin1String("%"), QLatin1String("%%"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

void XdgAutostartEntry::ensureRegistered() {
    if (state() != State::absent || executable_.isEmpty()) {
        return;
    }
    for (const QChar c : executable_) {
        if (c.category() == QChar::Other_Control) {
            return; // cannot be written on one line
        }
    }
    if (!QDir().mkpath(directory_)) {
        return;
    }
    QSaveFile file(path());
    if (!file.open(QIODevice::WriteOnly)) {
        return;
    }
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=TalvexVoice\n"
                                         "Comment=Push-to-talk dictation\n"
                                         "Exec=%1\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(execValue(executable_));
    file.write(entry.toUtf8());
    file.commit();
}

} // namespace talvex
