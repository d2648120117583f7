// Feeds desktop entries to the reader that names the frontmost application. The first byte chooses:
//
// - even: the rest is a desktop entry file as it is. It must never crash; an entry it gives has the id
//   asked for and a program that is empty or a canonical absolute path.
// - odd: the rest is values separated by NUL (Name[de], StartupWMClass, an Exec argument), written as a
//   desktop entry writer escapes them, among groups and keys the reader must skip; the entry must read
//   them back exactly, and the Exec program (quoted, in a folder with a space, after environment
//   assignments) must resolve to the program's file.
#include "common/FuzzSupport.h"
#include "common/ScratchDir.h"

#include "platform/linux/desktopentries/DesktopEntries.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

using talvex::xdg::DesktopEntryIndex;

namespace {

struct Scene {
    QString entryPath;
    QString program; // canonical path of an executable in a folder named with a space
};

const Scene& scene() {
    static const Scene made = [] {
        Scene s;
        const QString& dir = fuzzsupport::scratchDir();
        const QString bin = dir + QStringLiteral("/bin dir");
        QDir().mkpath(bin);
        s.program = bin + QStringLiteral("/talvex-fuzz-app");
        fuzzsupport::writeFile(s.program, "#!/bin/sh\n");
        QFile::setPermissions(s.program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        s.program = QFileInfo(s.program).canonicalFilePath();
        s.entryPath = dir + QStringLiteral("/entry.desktop");
        // Programs named without a folder are looked for here only.
        qputenv("PATH", bin.toUtf8());
        return s;
    }();
    return made;
}

// A value as the string rule of desktop entries writes it.
QString escaped(const QString& value) {
    QString out;
    for (const QChar c : value) {
        switch (c.unicode()) {
        case u'\\':
            out += QLatin1String("\\\\");
            break;
        case u' ':
            out += QLatin1String("\\s");
            break;
        case u'\n':
            out += QLatin1String("\\n");
            break;
        case u'\t':
            out += QLatin1String("\\t");
            break;
        case u'\r':
            out += QLatin1String("\\r");
            break;
        default:
            out += c;
        }
    }
    return out;
}

// An Exec argument quoted (backslash before `"`, backquote, `$` and backslash), before the string rule.
QString quotedArgument(const QString& value) {
    QString out = QStringLiteral("\"");
    for (const QChar c : value) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') {
            out += u'\\';
        }
        out += c;
    }
    return out + u'"';
}

// Values a writer can write: white space at the ends other than what it escapes would be read as the
// line's own (as would a line break of another kind in the middle).
bool writable(const QString& value) {
    for (const QChar c : value) {
        const bool escapedSpace = c == u' ' || c == u'\n' || c == u'\t' || c == u'\r';
        if (!escapedSpace && (c.isSpace() || c.category() == QChar::Other_Control)) {
            return false;
        }
    }
    return true;
}

void rawEntry(const QByteArray& bytes) {
    fuzzsupport::writeFile(scene().entryPath, bytes);
    const auto entry = DesktopEntryIndex::parse(scene().entryPath, QStringLiteral("org.example.App"));
    if (!entry) {
        return;
    }
    FUZZ_CHECK(entry->id == QLatin1String("org.example.App"), entry->id);
    // A backslash before a letter that names no escape is dropped by the reader ("Applicat\ion").
    FUZZ_CHECK(QByteArray(bytes).replace('\\', QByteArray()).contains("Application"),
               QStringLiteral("an entry without Type=Application"));
    if (!entry->program.isEmpty()) {
        FUZZ_CHECK(QFileInfo(entry->program).isAbsolute() &&
                       QFileInfo(entry->program).canonicalFilePath() == entry->program,
                   QStringLiteral("program [%1]").arg(entry->program));
    }
}

void writtenEntry(const QByteArray& bytes) {
    const QList<QByteArray> fields = bytes.split('\0');
    const QString name = QString::fromUtf8(fields.value(0));
    const QString wmClass = QString::fromUtf8(fields.value(1));
    const QString argument = QString::fromUtf8(fields.value(2));
    if (!writable(name) || !writable(wmClass) || !writable(argument) || name.isEmpty()) {
        return;
    }
    const QString exec = QStringLiteral("env LANG=C ") + quotedArgument(scene().program) + u' ' +
                         quotedArgument(argument) + QStringLiteral(" %U");
    const QString text = QStringLiteral("# written by a fuzz target\n"
                                        "[Desktop Action new]\nName=Other\nExec=other\n"
                                        "[Desktop Entry]\n"
                                        "Version=1.0\n"
                                        "Type = Application\n"
                                        "Name=Plain\n"
                                        "Name[fr]=Autre\n"
                                        "Name[de]=%1\n"
                                        "StartupWMClass=%2\n"
                                        "Exec=%3\n"
                                        "Categories=Utility;TerminalEmulator;\n"
                                        "[Desktop Action other]\nName=Third\nStartupWMClass=Other\n")
                             .arg(escaped(name), escaped(wmClass), escaped(exec));
    fuzzsupport::writeFile(scene().entryPath, text.toUtf8());
    const auto entry = DesktopEntryIndex::parse(scene().entryPath, QStringLiteral("app"));
    FUZZ_CHECK(entry.has_value(), QStringLiteral("not read:\n%1").arg(text));
    FUZZ_CHECK(entry->name == name, QStringLiteral("Name [%1] read as [%2]").arg(name, entry->name));
    FUZZ_CHECK(entry->startupWMClass == wmClass,
               QStringLiteral("StartupWMClass [%1] read as [%2]").arg(wmClass, entry->startupWMClass));
    FUZZ_CHECK(entry->program == scene().program,
               QStringLiteral("Exec [%1] gave program [%2]").arg(exec, entry->program));
    FUZZ_CHECK(entry->isTerminal, QStringLiteral("Categories not read"));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The entry names the application in German for this user.
    qputenv("LC_ALL", "de_DE.UTF-8");
    (void)scene();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::Input input(data, size);
    if (input.byte() % 2 == 0) {
        rawEntry(input.rest());
    } else {
        writtenEntry(input.rest());
    }
    return 0;
}
