/*
 * Finds the desktop entry that belongs to a window. `match` first brings the index up to date,
 * then compares the window's names with the entries, and only when no name fits looks for the
 * program the process runs. `ProcessImage` supplies that program from /proc, or the script when
 * the program is an interpreter. Programs and scripts are held as canonical paths on both sides,
 * which is what lets them be compared as plain strings.
 */
#include "platform/linux/desktopentries/DesktopEntries.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QStandardPaths>

namespace talvex::xdg {

namespace {

// Desktop entry values escape \s, \n, \t, \r and the backslash.
QString unescape(const QString& value) {
    // One pass, so that a character made by an escape is not read again: `a\\sb` gives `a\sb`, not
    // a backslash followed by a space. A backslash at the very end stays, and an unknown escape
    // gives the character after it.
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
    // `env LANG=C "/opt/My App/run" %U` splits into four words; the first two are passed over and
    // `/opt/My App/run` is returned.
    QStringList words;
    QString word;
    bool quoted = false;
    bool inWord = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        if (quoted) {
            // Within quotes a backslash takes the next character as it is, so an escaped quote
            // does not end the word.
            if (c == QLatin1Char('\\') && i + 1 < exec.size()) {
                word += exec[++i];
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                word += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
            // Set at the quote itself, so that an empty pair of quotes still counts as a word.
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
        // A word with an equals sign is an assignment unless it starts with a slash:
        // `/opt/a=b/run` is a program.
        if (w == QLatin1String("env") || w.endsWith(QLatin1String("/env")) ||
            (w.contains(QLatin1Char('=')) && !w.startsWith(QLatin1Char('/')))) {
            continue;
        }
        return w;
    }
    return {};
}

QString resolveProgram(const QString& program) {
    // No file name holds a NUL, and Qt gives such a path back unchanged as its canonical form.
    if (program.isEmpty() || program.contains(QChar(0))) {
        return {};
    }
    // A bare name is looked up on the PATH of this process.
    const QString path =
        program.contains(QLatin1Char('/')) ? program : QStandardPaths::findExecutable(program);
    // realpath gives up on a name too long for any file, and Qt then makes up a canonical form of its own,
    // even a relative one: only a file that is there has a canonical path.
    const QFileInfo file(path);
    if (path.isEmpty() || !file.exists()) {
        return {};
    }
    const QString canonical = file.canonicalFilePath();
    return QDir::isAbsolutePath(canonical) ? canonical : QString();
}

QDateTime stampOf(const QString& dir) {
    // A missing directory has a null stamp, so the index also notices when it appears later.
    const QFileInfo info(dir);
    return info.exists() ? info.lastModified() : QDateTime();
}

} // namespace

bool isInterpreter(const QString& executable) {
    // python3.11, perl5.36, lua5.4, tclsh8.6: the version is no part of the name.
    QString name = QFileInfo(executable).fileName();
    // `python3.11` loses its last four characters and becomes `python`. What remains must equal a
    // listed name exactly, case included.
    while (!name.isEmpty() &&
           (name.back().isDigit() || name.back() == QLatin1Char('.') || name.back() == QLatin1Char('-'))) {
        name.chop(1);
    }
    static const QStringList interpreters{
        QStringLiteral("python"),  QStringLiteral("pypy"),    QStringLiteral("perl"),
        QStringLiteral("ruby"),    QStringLiteral("java"),    QStringLiteral("node"),
        QStringLiteral("nodejs"),  QStringLiteral("sh"),      QStringLiteral("bash"),
        QStringLiteral("dash"),    QStringLiteral("zsh"),     QStringLiteral("ksh"),
        QStringLiteral("mksh"),    QStringLiteral("fish"),    QStringLiteral("csh"),
        QStringLiteral("tcsh"),    QStringLiteral("busybox"), QStringLiteral("lua"),
        QStringLiteral("luajit"),  QStringLiteral("tclsh"),   QStringLiteral("wish"),
        QStringLiteral("php"),     QStringLiteral("gjs"),     QStringLiteral("cjs"),
        QStringLiteral("guile"),   QStringLiteral("mono"),    QStringLiteral("dotnet"),
        QStringLiteral("Rscript"), QStringLiteral("qml"),     QStringLiteral("qmlscene"),
        QStringLiteral("env")};
    return interpreters.contains(name);
}

ProcessImage ProcessImage::of(qint64 pid) {
    if (pid <= 0) {
        return {};
    }
    const QString proc = QStringLiteral("/proc/%1/").arg(pid);
    QStringList arguments;
    QFile cmdline(proc + QLatin1String("cmdline"));
    if (cmdline.open(QIODevice::ReadOnly)) {
        // Arguments are separated by NUL bytes, also after the last one, so the list usually ends
        // with an empty string. `decodeName` is used because they may be file names.
        for (const QByteArray& argument : cmdline.read(64 * 1024).split('\0')) {
            arguments.append(QFile::decodeName(argument));
        }
    }
    QString commandName;
    QFile comm(proc + QLatin1String("comm"));
    if (comm.open(QIODevice::ReadOnly)) {
        commandName = QString::fromUtf8(comm.readAll()).trimmed();
    }
    // Relative script paths are the process's own: read them from its working directory.
    const QString cwd = QFileInfo(proc + QLatin1String("cwd")).canonicalFilePath();
    // Starts at 1, as argument 0 is the name the program was called by.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (!arguments[i].isEmpty() && !arguments[i].startsWith(QLatin1Char('/')) &&
            !arguments[i].startsWith(QLatin1Char('-')) && !cwd.isEmpty()) {
            const QString inCwd = cwd + QLatin1Char('/') + arguments[i];
            // Only what names a file there is changed: `tool.py` run in `/srv/job` becomes
            // `/srv/job/tool.py`, while other words stay as they are.
            if (QFileInfo(inCwd).isFile()) {
                arguments[i] = inCwd;
            }
        }
    }
    // The path is empty when the link cannot be resolved; `from` then treats the process as not
    // interpreted and leaves the script empty.
    return from(QFileInfo(proc + QLatin1String("exe")).canonicalFilePath(), arguments, commandName);
}

ProcessImage ProcessImage::from(const QString& executable, const QStringList& arguments,
                                const QString& commandName) {
    ProcessImage image;
    image.executable = executable;
    image.commandName = commandName;
    image.interpreted = isInterpreter(executable);
    if (!image.interpreted) {
        return image;
    }
    // The first argument that is not an option, unless an option says the code comes some other way
    // (python -c/-m, perl -e, node -e, sh -c): then there is no file to name.
    static const QStringList codeOptions{QStringLiteral("-c"),     QStringLiteral("-m"),
                                         QStringLiteral("-e"),     QStringLiteral("-E"),
                                         QStringLiteral("--eval"), QStringLiteral("-p")};
    static const QStringList optionsWithValue{QStringLiteral("-cp"),          QStringLiteral("-classpath"),
                                              QStringLiteral("--class-path"), QStringLiteral("-W"),
                                              QStringLiteral("-X"),           QStringLiteral("-I"),
                                              QStringLiteral("-r"),           QStringLiteral("--require")};
    // For `python3 -u -W ignore /srv/job/tool.py in.txt`, `-u` is skipped, `-W` takes `ignore`
    // with it, and `tool.py` becomes the script. The loop ends there, so `in.txt` is not looked
    // at.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument.isEmpty() || codeOptions.contains(argument)) {
            break;
        }
        if (argument == QLatin1String("-jar")) {
            continue; // the next argument is the program
        }
        // In `java -cp lib.jar Main` the value `lib.jar` is a file and would be taken for the
        // script if it were not skipped.
        if (optionsWithValue.contains(argument)) {
            ++i;
            continue;
        }
        if (argument.startsWith(QLatin1Char('-'))) {
            continue;
        }
        const QFileInfo file(argument);
        if (file.isFile()) {
            image.script = file.canonicalFilePath();
        }
        // The first plain argument decides even when it is not a file, because what follows
        // belongs to the script.
        break;
    }
    return image;
}

DesktopEntryIndex::DesktopEntryIndex(QStringList applicationDirs)
    : dirs_(applicationDirs.isEmpty() ? standardApplicationDirs() : std::move(applicationDirs)) {}

QStringList DesktopEntryIndex::standardApplicationDirs() {
    // The order is the precedence: the user's own directory comes first, and `refreshIfChanged`
    // keeps the first entry of each id.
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
    // Empty parts are dropped: `/a::/b` gives two directories, where the gap would otherwise add
    // `/applications`.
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
    // Gives `de` for `de_DE`.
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
        // Zero is refused as well, since a line that starts with the equals sign has no key.
        if (eq <= 0) {
            continue;
        }
        const QString key = line.left(eq).trimmed();
        // The first of several lines with the same key counts.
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
    // For `de_DE` this tries `Name[de_DE]`, `Name[de]` and `Name`. An empty value is passed over
    // like a missing one, and with none of them the name stays empty.
    for (const QString& key : {QStringLiteral("Name[%1]").arg(locale),
                               QStringLiteral("Name[%1]").arg(language), QStringLiteral("Name")}) {
        if (!values.value(key).isEmpty()) {
            entry.name = values.value(key);
            break;
        }
    }
    entry.startupWMClass = values.value(QStringLiteral("StartupWMClass"));
    // The order matters: the value is already unescaped, `execProgram` then undoes the quoting,
    // and the result is resolved to a canonical path. It is empty when no such file exists.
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
    // The stamps stand in the order of `dirs_`, so comparing the lists compares each directory
    // with itself. While they are equal, no entry is read again.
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
            // The path below the directory makes the id: `kde/viewer.desktop` becomes
            // `kde-viewer`. `sizeof` counts the closing NUL, hence the minus one.
            QString id = QDir(dir).relativeFilePath(path);
            id.chop(int(sizeof(".desktop") - 1));
            id.replace(QLatin1Char('/'), QLatin1Char('-'));
            // An entry of the same id in a more important directory hides this one, even a hidden one.
            if (seen.contains(id)) {
                continue;
            }
            // Recorded before parsing, because `parse` returns nothing for a hidden entry and the
            // id would otherwise stay free for a less important directory.
            seen.insert(id, true);
            if (auto entry = parse(path, id)) {
                entries_.append(*entry);
            }
        }
    }
}

std::optional<DesktopEntry> DesktopEntryIndex::match(const QStringList& windowNames,
                                                     const ProcessImage& process) {
    // Held for the whole search, as `refreshIfChanged` may rebuild the list being searched.
    // Entries are returned as copies and stay valid after the lock is released.
    std::lock_guard lock(mutex_);
    refreshIfChanged();
    QStringList names;
    for (const QString& name : windowNames) {
        // An empty name would equal the empty `startupWMClass` of every entry that does not set
        // one.
        if (!name.isEmpty()) {
            names.append(name);
        }
    }
    const auto first = [&](auto matches) -> std::optional<DesktopEntry> {
        // Names form the outer loop, so an earlier window name wins over a later one whatever the
        // order of the entries.
        for (const QString& name : names) {
            for (const DesktopEntry& entry : entries_) {
                if (matches(entry, name)) {
                    return entry;
                }
            }
        }
        return std::nullopt;
    };
    // The tests run from the most explicit to the weakest, each over all names before the next
    // begins. This one is exact, case included.
    if (auto entry =
            first([](const DesktopEntry& e, const QString& name) { return e.startupWMClass == name; })) {
        return entry;
    }
    if (auto entry = first([](const DesktopEntry& e, const QString& name) {
            // The last part of a dotted id counts too: the window name `nautilus` finds
            // `org.gnome.Nautilus`.
            return e.id.compare(name, Qt::CaseInsensitive) == 0 ||
                   e.id.section(QLatin1Char('.'), -1).compare(name, Qt::CaseInsensitive) == 0;
        })) {
        return entry;
    }
    if (auto entry = first([](const DesktopEntry& e, const QString& name) {
            return e.name.compare(name, Qt::CaseInsensitive) == 0;
        })) {
        return entry;
    }
    // Launchers and shared runtimes start many applications: only a program that one entry alone starts
    // tells which application it is.
    const auto onlyEntryStarting = [&](const QString& program) -> std::optional<DesktopEntry> {
        // Entries whose program could not be resolved hold an empty string too, and an unknown
        // process must not match them.
        if (program.isEmpty()) {
            return std::nullopt;
        }
        std::optional<DesktopEntry> found;
        for (const DesktopEntry& entry : entries_) {
            if (entry.program == program) {
                // A second entry with the same program makes the answer ambiguous, and none is
                // better than either.
                if (found) {
                    return std::nullopt;
                }
                found = entry;
            }
        }
        return found;
    };
    if (process.interpreted) {
        // The interpreter's own entry ("Python (v3.11)") would name every script it runs.
        return onlyEntryStarting(process.script);
    }
    return onlyEntryStarting(process.executable);
}

} // namespace talvex::xdg
