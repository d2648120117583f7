/*
 * Keeps an autostart entry that starts this program, without touching one that is not its own.
 * `ensureRegistered` reads the state first, then decides whether an existing entry is its own by
 * taking the program out of the Exec line, generating the whole text again and comparing the
 * bytes. That makes `entryText`, `execValue` and `unquotedExec` depend on each other: a change to
 * one has to fit the other two.
 */
#include "platform/linux/desktop/XdgAutostartEntry.h"

#include "models/ApplicationId.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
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

// The entry as this program writes it. The first form (without an icon) was written by earlier versions:
// entries in it are recognised as ours too.
QByteArray entryText(const QString& program, bool withIcon) {
    // These bytes are also the pattern by which existing entries are recognised. After any change
    // to the wording, entries already on disk count as the user's own unless the former text is
    // still compared as well.
    QString text = QStringLiteral("[Desktop Entry]\n"
                                  "Type=Application\n"
                                  "Name=TalvexVoice\n"
                                  "Comment=Push-to-talk dictation\n"
                                  "Exec=%1\n")
                       .arg(XdgAutostartEntry::execValue(program));
    if (withIcon) {
        text += QStringLiteral("Icon=%1\n").arg(QLatin1String(applicationId));
    }
    text += QStringLiteral("Terminal=false\n"
                           "X-GNOME-Autostart-enabled=true\n");
    return text.toUtf8();
}

// The inverse of `execValue` for the values it makes; anything else gives a string that `execValue` does
// not turn back into the same value.
QString unquotedExec(const QString& value) {
    // `execValue` always adds quotes, so a value without them was not made by it.
    if (value.size() < 2 || !value.startsWith(QLatin1Char('"')) || !value.endsWith(QLatin1Char('"'))) {
        return {};
    }
    QString inner = value.mid(1, value.size() - 2);
    // Undoes the steps of `execValue` from last to first: percent signs, doubled backslashes, then
    // the quoting backslashes in the loop. `"/opt/a\\$b"` becomes `/opt/a\$b` and then `/opt/a$b`.
    inner.replace(QLatin1String("%%"), QLatin1String("%"));
    inner.replace(QLatin1String("\\\\"), QLatin1String("\\"));
    QString program;
    for (qsizetype i = 0; i < inner.size(); ++i) {
        if (inner[i] == QLatin1Char('\\') && i + 1 < inner.size()) {
            ++i;
        }
        program += inner[i];
    }
    return program;
}

} // namespace

XdgAutostartEntry::XdgAutostartEntry(QString autostartDirectory, QString executable,
                                     QStringList programSearchPath)
    : directory_(std::move(autostartDirectory)), executable_(std::move(executable)),
      searchPath_(std::move(programSearchPath)) {}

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
    // Only keys of the main group count; an action group further down may hold keys of the same
    // name. The first key that turns the entry off decides, and an entry with neither key is
    // enabled.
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
    // Must come after the loop, so that the backslashes added there are doubled too: `a$b` becomes
    // `a\$b` and then `a\\$b`. A backslash in the path ends up as four.
    quoted.replace(QLatin1String("\\"), QLatin1String("\\\\"));
    quoted.replace(QLatin1String("%"), QLatin1String("%%"));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString XdgAutostartEntry::program() const {
    const QFileInfo running(executable_);
    const QString found = QStandardPaths::findExecutable(running.fileName(), searchPath_);
    // Canonical paths are compared so that a link on the search path counts as the same file. A
    // file that does not exist has an empty canonical path, and two empty ones must not pass for a
    // match.
    if (!found.isEmpty() && !running.canonicalFilePath().isEmpty() &&
        QFileInfo(found).canonicalFilePath() == running.canonicalFilePath()) {
        return running.fileName();
    }
    return executable_;
}

bool XdgAutostartEntry::exists(const QString& program) const {
    // Mirrors the two forms `program` returns: a path is checked directly, a bare name is searched
    // for.
    if (program.contains(QLatin1Char('/'))) {
        const QFileInfo file(program);
        return file.isFile() && file.isExecutable();
    }
    return !QStandardPaths::findExecutable(program, searchPath_).isEmpty();
}

QString XdgAutostartEntry::programOfOwnEntry(const QByteArray& content) {
    // The leading newline ties the key to the start of a line, so `TryExec=` is not taken for it.
    static const QByteArray execKey = "\nExec=";
    const qsizetype start = content.indexOf(execKey);
    if (start < 0) {
        return {};
    }
    const qsizetype valueStart = start + execKey.size();
    const qsizetype end = content.indexOf('\n', valueStart);
    const QString program =
        unquotedExec(QString::fromUtf8(content.mid(valueStart, end < 0 ? -1 : end - valueStart)));
    if (program.isEmpty()) {
        return {};
    }
    for (const bool withIcon : {true, false}) {
        // The decoded program is only a guess until the full text made from it equals the content.
        // One changed byte anywhere makes the entry foreign.
        if (content == entryText(program, withIcon)) {
            return program;
        }
    }
    return {};
}

void XdgAutostartEntry::ensureRegistered() {
    if (executable_.isEmpty()) {
        return;
    }
    switch (state()) {
    case State::absent:
        break;
    case State::disabled:
        return;
    case State::enabled: {
        QFile file(path());
        if (!file.open(QIODevice::ReadOnly)) {
            return;
        }
        const QString named = programOfOwnEntry(file.read(64 * 1024));
        // Empty stands for an entry that is not ours, so only an own entry whose program is gone
        // goes on to `write`.
        if (named.isEmpty() || exists(named)) {
            return; // the user's own, or still starts a program
        }
        break;
    }
    }
    write();
}

void XdgAutostartEntry::write() {
    const QString startWith = program();
    for (const QChar c : startWith) {
        // A newline in the path would end the Exec line early and turn the rest into a line of its
        // own.
        if (c.category() == QChar::Other_Control) {
            return; // cannot be written on one line
        }
    }
    if (!QDir().mkpath(directory_)) {
        return;
    }
    // QSaveFile writes to a temporary file and puts it in place on `commit`, so a failure on the
    // way leaves the previous entry whole.
    QSaveFile file(path());
    if (!file.open(QIODevice::WriteOnly)) {
        return;
    }
    // The form with the icon is always written, so a stale entry in the older form is brought up
    // to date here.
    file.write(entryText(startWith, true));
    file.commit();
}

} // namespace talvex
