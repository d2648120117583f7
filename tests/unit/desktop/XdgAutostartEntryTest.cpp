#include "platform/linux/desktop/XdgAutostartEntry.h"
#include "platform/linux/desktop/CanberraSoundPlayer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace talvex;

namespace {

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void write(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

class AutostartTest : public ::testing::Test {
protected:
    QTemporaryDir home;
    QString directory = home.filePath(QStringLiteral("config/autostart"));
    XdgAutostartEntry entry{directory, QStringLiteral("/opt/talvex/bin/talvexvoice")};
};

TEST_F(AutostartTest, AnAbsentEntryIsCreatedInAMissingFolder) {
    EXPECT_EQ(entry.state(), XdgAutostartEntry::State::absent);
    entry.ensureRegistered();
    EXPECT_EQ(entry.state(), XdgAutostartEntry::State::enabled);
    EXPECT_EQ(entry.path(), directory + QStringLiteral("/talvexvoice.desktop"));
    const QByteArray written = readAll(entry.path());
    EXPECT_TRUE(written.startsWith("[Desktop Entry]\n"));
    EXPECT_TRUE(written.contains("\nType=Application\n"));
    EXPECT_TRUE(written.contains("\nName=TalvexVoice\n"));
    EXPECT_TRUE(written.contains("\nExec=\"/opt/talvex/bin/talvexvoice\"\n"));
}

// Whatever is there already belongs to the user and stays byte for byte.
struct ExistingCase {
    const char* name;
    QByteArray content;
    XdgAutostartEntry::State state;
};

class ExistingEntryTest : public AutostartTest, public ::testing::WithParamInterface<ExistingCase> {};

TEST_P(ExistingEntryTest, IsLeftAlone) {
    const ExistingCase& c = GetParam();
    write(entry.path(), c.content);
    EXPECT_EQ(entry.state(), c.state);
    entry.ensureRegistered();
    EXPECT_EQ(readAll(entry.path()), c.content);
}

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

TEST_F(AutostartTest, AnUnwritableFolderIsNoError) {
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
    CanberraSoundPlayer player({QStringLiteral("/nonexistent"), first.path(), second.path()});
    EXPECT_EQ(player.soundFile(QStringLiteral("Tink")), second.filePath(QStringLiteral("tink.wav")));
    EXPECT_EQ(player.soundFile(QStringLiteral("Pop")), first.filePath(QStringLiteral("pop.wav")));
    EXPECT_TRUE(player.soundFile(QStringLiteral("Glass")).isEmpty());
    EXPECT_TRUE(player.soundFile(QStringLiteral("tink")).isEmpty());
    player.play(QStringLiteral("Glass")); // nothing to play, no error
}

} // namespace
