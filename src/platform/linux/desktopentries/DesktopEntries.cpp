#include "platform/linux/insertion/DesktopEntries.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QStandardPaths>

namespace talvex::x11 {

namespace {

// Desktop entry values escape \s, \n, \t, \r and the backslash.
QString unescape(const QString& value) {
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const QChar next = value[++i];
        switch (next.unicode()) {
        case 's':
            out += QLatin1Char(' ');
            break;
        case 'n':
            out += QLatin1Char('\n');
            break;
        case 't':
            out += QLatin1Char('\t');
            break;
        case 'r':
            out += QLatin1Char('\r');
            break;
        default:
            out += next;
            break;
        }
    }
    return out;
}

// The first word of an Exec line that is not an environment assignment or `env` itself.
QString execProgram(const QString& exec) {
    QStringList words;
    QString word;
    bool quoted = false;
    bool inWord = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        if (quoted) {
            if (c == QLatin1Char('\\') && i + 1 < exec.size()) {
                word += exec[++i];
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                word += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
            inWord = true;
        } else if (c.isSpace()) {
            if (inWord) {
                words.append(word);
                word.clear();
                inWord = false;
            }
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) {
        words.append(word);
    }
    for (const QString& w : words) {
        if (w == QLatin1String("env") || w.endsWith(QLatin1String("/env")) ||
            (w.contains(QLatin1Char('=')) && !w.startsWith(QLatin1Char('/')))) {
            continue;
        }
        return w;
    }
    return {};
}

QString resolveProgram(const QString& program) {
    if (program.isEmpty()) {
        return {};
    }
    const QString path =
        program.contains(QLatin1Char('/')) ? program : QStandardPaths::findExecutable(program);
    if (path.isEmpty()) {
        return {};
    }
    return QFileInfo(path).canonicalFilePath();
}

QDateTime stampOf(const QString& dir) {
    const QFileInfo info(dir);
    return info.exists() ? info.lastModified() : QDateTime();
}

} // namespace

DesktopEntryIndex::DesktopEntryIndex(QStringList applicationDirs)
    : dirs_(applicationDirs.isEmpty() ? standardApplicationDirs() : std::move(applicationDirs)) {}

QStringList DesktopEntryIndex::standardApplicationDirs() {
    QStringList dirs;
    QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (dataHome.isEmpty()) {
        dataHome = QDir::homePath() + QLatin1String("/.local/share");
    }
    dirs.append(dataHome + QLatin1String("/applications"));
    QString dataDirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dataDirs.isEmpty()) {
        dataDirs = QStringLiteral("/usr/local/share:/usr/share");
    }
    for (const QString& dir : dataDirs.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        dirs.append(dir + QLatin1String("/applications"));
    }
    return dirs;
}

std::optional<DesktopEntry> DesktopEntryIndex::parse(const QString& path, const QString& id) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return std::nullopt;
    }
    const QString locale = QLocale::system().name(); // for example de_DE
    const QString language = locale.section(QLatin1Char('_'), 0, 0);
    QHash<QString, QString> values;
    bool inMainGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup || line.isEmpty() || line.startsWith(QLatin1Char('#'))) {
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0) {
            continue;
        }
        const QString key = line.left(eq).trimmed();
        if (!values.contains(key)) {
            values.insert(key, unescape(line.mid(eq + 1).trimmed()));
        }
    }
    if (values.value(QStringLiteral("Type")) != QLatin1String("Application") ||
        values.value(QStringLiteral("Hidden")) == QLatin1String("true")) {
        return std::nullopt;
    }
    DesktopEntry entry;
    entry.id = id;
    for (const QString& key : {QStringLiteral("Name[%1]").arg(locale),
                               QStringLiteral("Name[%1]").arg(language), QStringLiteral("Name")}) {
        if (!values.value(key).isEmpty()) {
            entry.name = values.value(key);
            break;
        }
    }
    entry.startupWMClass = values.value(QStringLiteral("StartupWMClass"));
    entry.program = resolveProgram(execProgram(values.value(QStringLiteral("Exec"))));
    entry.isTerminal = values.value(QStringLiteral("Categories"))
                           .split(QLatin1Char(';'), Qt::SkipEmptyParts)
                           .contains(QStringLiteral("TerminalEmulator"));
    return entry;
}

void DesktopEntryIndex::refreshIfChanged() {
    QList<QDateTime> stamps;
    for (const QString& dir : dirs_) {
        stamps.append(stampOf(dir));
    }
    if (stamps == stamps_ && !stamps_.isEmpty()) {
        return;
    }
    stamps_ = stamps;
    entries_.clear();
    QHash<QString, bool> seen;
    for (const QString& dir : dirs_) {
        QDirIterator it(dir, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QString id = QDir(dir).relativeFilePath(path);
            id.chop(int(sizeof(".desktop") - 1));
            id.replace(QLatin1Char('/'), QLatin1Char('-'));
            // An entry of the same id in a more important directory hides this one, even a hidden one.
            if (seen.contains(id)) {
                continue;
            }
            seen.insert(id, true);
            if (auto entry = parse(path, id)) {
                entries_.append(*entry);
            }
        }
    }
}

std::optional<DesktopEntry> DesktopEntryIndex::match(const QString& instance, const QString& windowClass,
                                                     const QString& executable) {
    std::lock_guard lock(mutex_);
    refreshIfChanged();
    for (const QString& wmClass : {windowClass, instance}) {
        if (wmClass.isEmpty()) {
            continue;
        }
        for (const DesktopEntry& entry : entries_) {
            if (entry.startupWMClass == wmClass) {
                return entry;
            }
        }
    }
    for (const QString& wmClass : {windowClass, instance}) {
        if (wmClass.isEmpty()) {
            continue;
        }
        for (const DesktopEntry& entry : entries_) {
            if (entry.id.compare(wmClass, Qt::CaseInsensitive) == 0 ||
                entry.id.section(QLatin1Char('.'), -1).compare(wmClass, Qt::CaseInsensitive) == 0) {
                return entry;
            }
        }
    }
    // Interpreters and launchers start many applications: only an executable that one entry alone
    // starts tells which application it is.
    if (!executable.isEmpty()) {
        std::optional<DesktopEntry> found;
        for (const DesktopEntry& entry : entries_) {
            if (entry.program == executable) {
                if (found) {
                    return std::nullopt;
                }
                found = entry;
            }
        }
        return found;
    }
    return std::nullopt;
}

} // namespace talvex::x11
