/*
 * Checks when the autostart entry of a program is created, left alone or written again, and how
 * sound names turn into files. The tests work inside temporary folders: they put an entry file in
 * place, call ensureRegistered() and compare the file's bytes afterwards, with state() telling
 * whether the entry counts as absent, enabled or disabled. Which program an entry names depends on
 * the running file and on the search path handed to the constructor. The last tests do the same
 * for sounds, with directories searched in order.
 */
#include "platform/linux/desktop/XdgAutostartEntry.h"
#include "platform/linux/desktop/CanberraSoundPlayer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

using namespace talvex;

namespace {

// A file that cannot be opened reads as an empty array, the same as a file with no content.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates the parent folders and replaces earlier content, since WriteOnly truncates. The file is
// flushed and closed when the function returns, so callers can read it at once. A failed ASSERT
// leaves only this helper, not the calling test.
void write(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// Members are built in declaration order: the folder comes from home, and the entry from the
// folder. The folder itself is not created, so a test starts with neither an entry nor a place for
// it.
class AutostartTest : public ::testing::Test {
protected:
    QTemporaryDir home;
    QString directory = home.filePath(QStringLiteral("config/autostart"));
    XdgAutostartEntry entry{directory, QStringLiteral("/opt/talvex/bin/talvexvoice")};
};

TEST_F(AutostartTest, AnAbsentEntryIsCreatedInAMissingFolder) {
    EXPECT_EQ(entry.state(), XdgAutostartEntry::State::absent);
    // Has to create config/autostart as well as the file in it.
    entry.ensureRegistered();
    EXPECT_EQ(entry.state(), XdgAutostartEntry::State::enabled);
    EXPECT_EQ(entry.path(), directory + QStringLiteral("/talvexvoice.desktop"));
    const QByteArray written = readAll(entry.path());
    // The group header must be the very first line. The other checks include the newline on both
    // sides, so they match whole lines and not parts of longer ones.
    EXPECT_TRUE(written.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(written.contains("\nType=Application\n"));
    EXPECT_TRUE(written.contains("\nName=TalvexVoice\n"));
    EXPECT_TRUE(written.contains("\nExec=\"/opt/talvex/bin/talvexvoice\"\n"));
}

// Whatever is there already belongs to the user and stays byte for byte.
struct ExistingCase {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    QByteArray content;
    // What state() must report for the content before ensureRegistered() runs.
    XdgAutostartEntry::State state;
};

// Takes only the parameter interface, because TestWithParam would bring in a second
// ::testing::Test base beside the one from AutostartTest.
class ExistingEntryTest : public AutostartTest, public ::testing::WithParamInterface<ExistingCase> {};

TEST_P(ExistingEntryTest, IsLeftAlone) {
    const ExistingCase& c = GetParam();
    write(entry.path(), c.content);
    EXPECT_EQ(entry.state(), c.state);
    entry.ensureRegistered();
    EXPECT_EQ(readAll(entry.path()), c.content);
}

// Hidden=true and X-GNOME-Autostart-enabled=false each disable an entry, whatever the letter case
// of the value or the spaces around the equals sign. Hidden counts only in the [Desktop Entry]
// group, so the one under [Desktop Action a] changes nothing. An empty file has nothing that
// disables it and is enabled.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExistingEntryTest,
    ::testing::Values(
        ExistingCase{"hidden", "[Desktop Entry]\nType=Application\nExec=talvexvoice\nHidden=true\n",
                     XdgAutostartEntry::State::disabled},
        ExistingCase{"gnomeDisabled",
                     "[Desktop Entry]\nType=Application\nExec=talvexvoice\nX-GNOME-Autostart-enabled=false\n",
                     XdgAutostartEntry::State::disabled},
        ExistingCase{"spacedAndUpperCase", "[Desktop Entry]\nHidden = TRUE\n",
                     XdgAutostartEntry::State::disabled},
        ExistingCase{"edited", "[Desktop Entry]\nType=Application\nExec=env LANG=de_DE talvexvoice\n",
                     XdgAutostartEntry::State::enabled},
        ExistingCase{"hiddenOnlyInAnAction", "[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n",
                     XdgAutostartEntry::State::enabled},
        ExistingCase{"hiddenFalse", "[Desktop Entry]\nHidden=false\n", XdgAutostartEntry::State::enabled},
        ExistingCase{"empty", "", XdgAutostartEntry::State::enabled}),
    [](const auto& info) { return std::string(info.param.name); });

// An installation and a build folder, each with a program file, and a search path of its own.
class StaleEntryTest : public ::testing::Test {
protected:
    // Runs after all members are built, so the paths declared further down are ready. The files
    // get the execute bit because they stand for programs; a newly written file does not have it.
    void SetUp() override {
        for (const QString& program : {installed, built}) {
            write(program, "#!/bin/sh\n");
            QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
    }
    // An entry as the program writes it, naming `program` (with or without the icon line earlier versions
    // did not write), with `extra` lines at the end.
    static QByteArray ownEntry(const QString& program, bool withIcon = true, const QByteArray& extra = {}) {
        // The text has to stay in step with what the program writes, because a single changed line
        // makes an entry count as edited. The extra lines come last and so still belong to the
        // [Desktop Entry] group.
        return "[Desktop Entry]\nType=Application\nName=TalvexVoice\nComment=Push-to-talk dictation\nExec=" +
               XdgAutostartEntry::execValue(program).toUtf8() + "\n" +
               (withIcon ? QByteArray("Icon=org.talvexvoice.TalvexVoice\n") : QByteArray()) +
               "Terminal=false\nX-GNOME-Autostart-enabled=true\n" + extra;
    }
    // Must stay the first member, since every path below is derived from it.
    QTemporaryDir home;
    QString directory = home.filePath(QStringLiteral("autostart"));
    QString bin = home.filePath(QStringLiteral("bin"));
    QString installed = bin + QStringLiteral("/talvexvoice");
    // The space in the folder name makes the quoting of the Exec value matter.
    QString built = home.filePath(QStringLiteral("build dir/talvexvoice"));
    // Never created, so an entry that names it points at a missing program.
    QString gone = home.filePath(QStringLiteral("deleted build/talvexvoice"));
};

TEST_F(StaleEntryTest, TheInstalledProgramIsNamedByItsFileName) {
    // A different file with the same name, made executable so that it can stand for a program on
    // the search path.
    write(home.filePath(QStringLiteral("other/talvexvoice")), "another copy");
    QFile::setPermissions(home.filePath(QStringLiteral("other/talvexvoice")),
                          QFile::ReadOwner | QFile::ExeOwner);
    QDir().mkpath(home.filePath(QStringLiteral("link")));
    // A symbolic link to the installed file: found through it, the name still leads to the running
    // program, so the bare name is enough.
    QFile::link(installed, home.filePath(QStringLiteral("link/talvexvoice")));
    struct Case {
        QString running;
        QStringList searchPath;
        QString program;
    };
    // The bare name is expected only where the search path leads to the running file itself. A
    // build is named by its full path although bin holds a talvexvoice, because that is another
    // file.
    const Case cases[] = {
        {installed, {bin}, QStringLiteral("talvexvoice")},
        {installed, {home.filePath(QStringLiteral("link"))}, QStringLiteral("talvexvoice")},
        {built, {bin}, built},
        {installed, {home.filePath(QStringLiteral("nothing here"))}, installed},
        // Another copy comes first on the path: the name alone would start that one.
        {installed, {home.filePath(QStringLiteral("other")), bin}, installed},
    };
    for (const Case& c : cases) {
        const XdgAutostartEntry entry(directory, c.running, c.searchPath);
        EXPECT_EQ(entry.program(), c.program)
            << c.running.toStdString() << " on " << c.searchPath.join(':').toStdString();
    }
}

// An entry is replaced when its text is the program's own and the program it names cannot be
// found, either as a path or, for a bare name, on the search path.
TEST_F(StaleEntryTest, AnEntryOfOursWhoseProgramIsGoneIsWrittenAgain) {
    struct Case {
        const char* name;
        QByteArray content;
        QString running;
        QStringList searchPath;
        // The expected Exec line with its newline; the check puts another newline in front, so the
        // whole line must match.
        QByteArray exec;
    };
    const Case cases[] = {
        {"buildFolderDeleted", ownEntry(gone), installed, {bin}, "Exec=\"talvexvoice\"\n"},
        {"writtenWithoutIcon", ownEntry(gone, false), installed, {bin}, "Exec=\"talvexvoice\"\n"},
        // The package was removed and a build runs now.
        {"packageRemoved",
         ownEntry(QStringLiteral("talvexvoice")),
         built,
         {home.filePath(QStringLiteral("nothing here"))},
         "Exec=" + XdgAutostartEntry::execValue(built).toUtf8() + "\n"},
    };
    for (const Case& c : cases) {
        // Overwrites what the previous case left behind, so the cases do not depend on each other.
        write(directory + QStringLiteral("/talvexvoice.desktop"), c.content);
        XdgAutostartEntry entry(directory, c.running, c.searchPath);
        entry.ensureRegistered();
        const QByteArray written = readAll(entry.path());
        EXPECT_TRUE(written.contains("\n" + c.exec)) << c.name << ": " << written.toStdString();
        // Holds for the entry that had no icon line too: the new text brings the line in.
        EXPECT_TRUE(written.contains("\nIcon=org.talvexvoice.TalvexVoice\n")) << c.name;
        EXPECT_EQ(entry.state(), XdgAutostartEntry::State::enabled) << c.name;
    }
}

// From the third case on, the named program is missing, yet the file stays, because its text
// differs from what the program writes. In the first two the text is the program's own but the
// program exists, even though in the first it is not the one running.
TEST_F(StaleEntryTest, AnyOtherEntryIsLeftAlone) {
    struct Case {
        const char* name;
        QByteArray content;
    };
    const Case cases[] = {
        {"oursAndItsProgramIsThere", ownEntry(built)},
        {"oursByNameAndOnThePath", ownEntry(QStringLiteral("talvexvoice"))},
        {"editedByAddingALine", ownEntry(gone, true, "X-KDE-autostart-after=panel\n")},
        {"editedExec", QByteArray(ownEntry(gone)).replace("talvexvoice\"\n", "talvexvoice\" --quiet\n")},
        {"editedComment", QByteArray(ownEntry(gone)).replace("Push-to-talk", "Push to talk")},
        {"hidden", ownEntry(gone, true, "Hidden=true\n")},
        {"gnomeDisabled", QByteArray(ownEntry(gone))
                              .replace("X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false")},
        {"notOurs", "[Desktop Entry]\nType=Application\nName=Other\nExec=" +
                        XdgAutostartEntry::execValue(gone).toUtf8() + "\n"},
        {"unquotedExec",
         QByteArray(ownEntry(gone)).replace("Exec=\"", "Exec=").replace("talvexvoice\"\n", "talvexvoice\n")},
    };
    for (const Case& c : cases) {
        write(directory + QStringLiteral("/talvexvoice.desktop"), c.content);
        XdgAutostartEntry entry(directory, installed, {bin});
        entry.ensureRegistered();
        // Compares every byte, so even a rewrite with the same meaning would fail.
        EXPECT_EQ(readAll(entry.path()), c.content) << c.name;
    }
}

TEST_F(AutostartTest, AnUnwritableFolderIsNoError) {
    // A plain file takes the folder's name, so the folder cannot be made. The call must return
    // normally and leave that file as it was.
    write(home.filePath(QStringLiteral("config/autostart")), "a file where the folder should be");
    entry.ensureRegistered();
    EXPECT_EQ(readAll(directory), QByteArray("a file where the folder should be"));
}

// Odd paths are quoted and escaped by the two rules of the Exec key (quoting, then string escapes).
TEST(AutostartExec, OddPathsAreQuotedAndEscaped) {
    struct Case {
        QString path;
        QString exec;
    };
    // A quote shows both steps: quoting turns it into backslash and quote, then the string escape
    // doubles the backslash, giving two backslashes and the quote. A backslash becomes two and
    // then four. A percent sign is doubled, since a single one starts a field code.
    const Case cases[] = {
        {QStringLiteral("/a b/talvexvoice"), QStringLiteral("\"/a b/talvexvoice\"")},
        {QStringLiteral("/x\"y/t"), QStringLiteral("\"/x\\\\\"y/t\"")},
        {QStringLiteral("/$HOME/`t`"), QStringLiteral("\"/\\\\$HOME/\\\\`t\\\\`\"")},
        {QStringLiteral("/back\\slash"), QStringLiteral("\"/back\\\\\\\\slash\"")},
        {QStringLiteral("/100%/t"), QStringLiteral("\"/100%%/t\"")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(XdgAutostartEntry::execValue(c.path), c.exec) << c.path.toStdString();
    }
}

TEST(SoundFiles, TheTwoNamesMapToTheShippedFilesAndOthersToNothing) {
    QTemporaryDir first;
    QTemporaryDir second;
    write(second.filePath(QStringLiteral("tink.wav")), "RIFF");
    write(second.filePath(QStringLiteral("pop.wav")), "RIFF");
    write(first.filePath(QStringLiteral("pop.wav")), "RIFF");
    // Directories are tried in order and a missing one is passed over: pop.wav exists in both and
    // comes from the first, while tink.wav is found only in the second.
    CanberraSoundPlayer player({QStringLiteral("/nonexistent"), first.path(), second.path()});
    EXPECT_EQ(player.soundFile(QStringLiteral("Tink")), second.filePath(QStringLiteral("tink.wav")));
    EXPECT_EQ(player.soundFile(QStringLiteral("Pop")), first.filePath(QStringLiteral("pop.wav")));
    EXPECT_TRUE(player.soundFile(QStringLiteral("Glass")).isEmpty());
    // Names are case-sensitive, so the file's own lower-case base name is not accepted.
    EXPECT_TRUE(player.soundFile(QStringLiteral("tink")).isEmpty());
    player.play(QStringLiteral("Glass")); // nothing to play, no error
}

// Installed, the program is PREFIX/bin/talvexvoice and the sounds PREFIX/share/talvexvoice/sounds.
TEST(SoundFiles, AreFoundWhereTheyAreInstalled) {
    QTemporaryDir prefix;
    const QString tink = prefix.filePath(QStringLiteral("share/talvexvoice/sounds/tink.wav"));
    write(tink, "RIFF");
    QDir().mkpath(prefix.filePath(QStringLiteral("bin")));
    CanberraSoundPlayer player(
        CanberraSoundPlayer::standardDirectories(prefix.filePath(QStringLiteral("bin"))));
    // Canonical paths make the check independent of how the directory is spelled. If no file were
    // found, the left side would be empty and differ.
    EXPECT_EQ(QFileInfo(player.soundFile(QStringLiteral("Tink"))).canonicalFilePath(),
              QFileInfo(tink).canonicalFilePath());
}

} // namespace
