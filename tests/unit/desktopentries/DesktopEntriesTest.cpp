/*
 * Checks how desktop entry files are parsed and how a window is matched to one of them. Each test
 * writes entries into two temporary folders, then either parses one file directly or asks an index
 * over both folders. A match takes the window's names and a process image, tries the names first
 * and falls back on the executable. The order of the folders decides which of two entries with the
 * same id counts.
 */
#include "platform/linux/desktopentries/DesktopEntries.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <utime.h>

#include <ctime>

using namespace talvex::xdg;

namespace {

class DesktopEntriesTest : public ::testing::Test {
protected:
    QTemporaryDir home;   // the more important directory
    QTemporaryDir system; // the less important one

    // Makes subfolders as needed and replaces earlier content, so a test can rewrite an entry
    // under the same id.
    void write(QTemporaryDir& dir, const QString& relativePath, const QByteArray& body) {
        const QString path = dir.filePath(relativePath);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(body);
    }
    // The order is the precedence: home comes before system. Each call builds a new index that
    // knows nothing of earlier ones.
    DesktopEntryIndex index() { return DesktopEntryIndex({home.path(), system.path()}); }
};

TEST_F(DesktopEntriesTest, ReadsNameClassProgramAndCategory) {
    // Each line holds a trap: the \s in the name stands for a space, Name[xx] and the Name of the
    // action group must not replace the plain one, and the program comes after env and its FOO=1
    // assignment, in quotes.
    write(system, QStringLiteral("org.example.Term.desktop"),
          "# comment\n[Desktop Entry]\nType=Application\nName=Example\\sTerm\nName[xx]=Other\n"
          "Exec=env FOO=1 \"/bin/sh\" -c true\nStartupWMClass=ExTerm\nCategories=System;TerminalEmulator;\n"
          "[Desktop Action new]\nName=Ignored\n");
    const auto entry = DesktopEntryIndex::parse(system.filePath(QStringLiteral("org.example.Term.desktop")),
                                                QStringLiteral("org.example.Term"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, QStringLiteral("Example Term"));
    EXPECT_EQ(entry->startupWMClass, QStringLiteral("ExTerm"));
    // The program is stored in canonical form, which differs from /bin/sh where that is a symbolic
    // link.
    EXPECT_EQ(entry->program, QFileInfo(QStringLiteral("/bin/sh")).canonicalFilePath());
    EXPECT_TRUE(entry->isTerminal);
}

// Any file in the applications folders is read: an Exec program that names no file gives no program, never
// a path that matches nothing (a NUL byte, or a name too long for any file, makes Qt hand back a path of its
// own making as the canonical form).
TEST_F(DesktopEntriesTest, AnExecProgramThatNamesNoFileGivesNoProgram) {
    // The rows with a NUL are put together from byte arrays, because a plain string literal would
    // end at that byte. A name of 300 characters is over the 255-byte limit of Linux file systems.
    const struct {
        const char* name;
        QByteArray exec;
    } rows[] = {
        {"missing file", "/nonexistent/program --flag"},
        {"NUL in a path", QByteArray("/bin") + '\0' + "/sh -c true"},
        {"NUL in a name looked up on PATH", QByteArray("sh") + '\0' + "x -c true"},
        {"NUL in a relative path", QByteArray(1, '\0') + "[De\"sk/t\""},
        // No file name is that long, but Qt makes up a canonical form of its own when realpath gives up.
        {"relative path with a name too long for any file", QByteArray(300, 'x') + "/program"},
        {"absolute path with a name too long for any file", "/tmp/" + QByteArray(300, 'x')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        write(system, QStringLiteral("app.desktop"),
              "[Desktop Entry]\nType=Application\nName=A\nExec=" + row.exec + "\n");
        const auto entry =
            DesktopEntryIndex::parse(system.filePath(QStringLiteral("app.desktop")), QStringLiteral("app"));
        // A bad Exec line costs the entry only its program; the entry itself is still returned.
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->program, QString());
    }
}

TEST_F(DesktopEntriesTest, SkipsHiddenEntriesAndOtherTypes) {
    write(system, QStringLiteral("hidden.desktop"),
          "[Desktop Entry]\nType=Application\nName=H\nHidden=true\n");
    write(system, QStringLiteral("link.desktop"), "[Desktop Entry]\nType=Link\nName=L\n");
    // A hidden entry, a type other than Application and a missing file all give no entry.
    EXPECT_FALSE(DesktopEntryIndex::parse(system.filePath(QStringLiteral("hidden.desktop")), "hidden"));
    EXPECT_FALSE(DesktopEntryIndex::parse(system.filePath(QStringLiteral("link.desktop")), "link"));
    EXPECT_FALSE(DesktopEntryIndex::parse(system.filePath(QStringLiteral("missing.desktop")), "missing"));
}

TEST_F(DesktopEntriesTest, MatchOrder) {
    write(system, QStringLiteral("by-class.desktop"),
          "[Desktop Entry]\nType=Application\nName=By Class\nStartupWMClass=Navigator\nExec=/bin/true\n");
    // Its id equals the class that the entry above claims through StartupWMClass, so the two
    // compete for the same window.
    write(system, QStringLiteral("navigator.desktop"), "[Desktop Entry]\nType=Application\nName=By Id\n");
    write(system, QStringLiteral("org.gnome.Calculator.desktop"),
          "[Desktop Entry]\nType=Application\nName=Calculator\n");
    // The subfolder becomes part of the id, joined with a hyphen: vendor/tool.desktop is
    // vendor-tool.
    write(system, QStringLiteral("vendor/tool.desktop"),
          "[Desktop Entry]\nType=Application\nName=Tool\nExec=/bin/cat %F\n");
    // This entry and the next start the same program with different arguments, so the executable
    // alone cannot tell them apart.
    write(system, QStringLiteral("one.desktop"),
          "[Desktop Entry]\nType=Application\nName=One\nExec=/bin/echo\n");
    write(system, QStringLiteral("two.desktop"),
          "[Desktop Entry]\nType=Application\nName=Two\nExec=/bin/echo --twice\n");
    DesktopEntryIndex entries = index();

    struct Case {
        const char* label;
        QString instance, windowClass, executable;
        const char* expectedName; // nullptr: no entry
    };
    const QString cat = QFileInfo(QStringLiteral("/bin/cat")).canonicalFilePath();
    const QString echo = QFileInfo(QStringLiteral("/bin/echo")).canonicalFilePath();
    // StartupWMClass is compared with its exact case and ids are not: Navigator finds By Class,
    // while NAVIGATOR misses it and falls through to the id navigator. The class calculator equals
    // the last part of org.gnome.Calculator. For cat one entry starts the program and is taken;
    // for echo there are two, and no entry is better than a guess.
    const Case cases[] = {
        {"StartupWMClass before an id", "Navigator", "Navigator", "", "By Class"},
        {"id equal to the class, any case", "x", "NAVIGATOR", "", "By Id"},
        {"no id equals either name", "x", "Navigator-nope", "", nullptr},
        {"id's last part, any case", "gnome-calculator", "calculator", "", "Calculator"},
        {"program when nothing else matches", "tool-bin", "Tool-bin", cat, "Tool"},
        {"program several entries start", "e", "E", echo, nullptr},
        {"nothing at all", "", "", "", nullptr},
    };
    for (const Case& c : cases) {
        // The class goes in before the instance, the reverse of their order in the struct.
        const auto entry =
            entries.match({c.windowClass, c.instance}, ProcessImage::from(c.executable, {c.executable}, {}));
        if (c.expectedName) {
            ASSERT_TRUE(entry) << c.label;
            EXPECT_EQ(entry->name, QString::fromUtf8(c.expectedName)) << c.label;
        } else {
            EXPECT_FALSE(entry) << c.label;
        }
    }
    // With an empty process image only the id can match.
    const auto sub = entries.match({QStringLiteral("vendor-tool")}, {});
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->id, QStringLiteral("vendor-tool"));
}

TEST_F(DesktopEntriesTest, MoreImportantDirectoryHidesTheSameId) {
    write(system, QStringLiteral("app.desktop"), "[Desktop Entry]\nType=Application\nName=System\n");
    write(home, QStringLiteral("app.desktop"), "[Desktop Entry]\nType=Application\nName=Mine\n");
    DesktopEntryIndex entries = index();
    auto entry = entries.match({QStringLiteral("App"), QStringLiteral("app")}, {});
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, QStringLiteral("Mine"));

    // The user hides it: the system's entry must not come back.
    write(home, QStringLiteral("app.desktop"), "[Desktop Entry]\nType=Application\nName=Mine\nHidden=true\n");
    // Rewriting a file in place does not change its folder's modification time, so a new index is
    // built to read the hidden entry.
    EXPECT_FALSE(index().match({QStringLiteral("App"), QStringLiteral("app")}, {}));
}

TEST_F(DesktopEntriesTest, NewEntriesAreSeenOnceTheDirectoryChanges) {
    DesktopEntryIndex entries = index();
    // Makes the index look at the folders while the entry is missing, so the later match proves
    // that it looked again.
    EXPECT_FALSE(entries.match({QStringLiteral("Late")}, {}));
    write(home, QStringLiteral("late.desktop"), "[Desktop Entry]\nType=Application\nName=Late\n");
    // A later modification time than the index saw, whatever the clock's resolution.
    const struct utimbuf later { std::time(nullptr) + 10, std::time(nullptr) + 10 };
    // Sets the folder's time ten seconds ahead. Writing the file may move it by less than the
    // clock can show, and the index would then see no change.
    ASSERT_EQ(::utime(QFile::encodeName(home.path()).constData(), &later), 0);
    const auto entry = entries.match({QStringLiteral("Late")}, {});
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, QStringLiteral("Late"));
}

} // namespace
