// UserSettings against the real INI file and the session's gnome-keyring.
#include "SessionSupport.h"

#include "models/UserSettings.h"
#include "platform/linux/keyring/SecretServiceCredentialStore.h"
#include "support/WaitUntil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>

using namespace talvex;
using namespace std::chrono_literals;
using talvex::testing::filesContaining;
using talvex::testing::readOutcome;
using talvex::testing::ScopedKeyringState;
using talvex::testing::sessionDir;
using talvex::testing::storedSecret;
using talvex::testsupport::waitUntil;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Made-up keys, unique enough that finding one in a file can only mean it was written there.
const QString legacyGroqKey = QStringLiteral("gsk_legacy_4f1d9c2e_only_ever_in_the_old_ini_entry");
const QString newGroqKey = QStringLiteral("gsk_new_8b3e71a0_must_never_reach_a_file");
const QString newGeminiKey = QStringLiteral("AIza_new_2c9d54f7_must_never_reach_a_file");

const char* const accounts[] = {settingskeys::groqApiKey, settingskeys::geminiApiKey};

// The session's configuration directory; each test works in a directory of its own below it. Kept
// in a variable of its own because the tests move XDG_CONFIG_HOME, and a copy of this executable
// started by a test inherits the moved one.
QString sessionConfigHome() {
    if (!qEnvironmentVariableIsSet("TALVEX_TEST_SESSION_CONFIG_HOME")) {
        qputenv("TALVEX_TEST_SESSION_CONFIG_HOME", qgetenv("XDG_CONFIG_HOME"));
    }
    return qEnvironmentVariable("TALVEX_TEST_SESSION_CONFIG_HOME");
}

class SettingsStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(sessionDir().isEmpty()) << "run inside the test session: scripts/with-session.sh";
        ASSERT_FALSE(sessionConfigHome().isEmpty());
        // Each test has its own configuration directory. Nothing here may touch the keyring: a test
        // that runs part of itself in a fresh process (without a bus) passes through here again.
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        QString name = QStringLiteral("%1.%2").arg(QString::fromLatin1(test->test_suite_name()),
                                                   QString::fromLatin1(test->name()));
        name.replace(QLatin1Char('/'), QLatin1Char('_'));
        configRoot_ = QDir(sessionConfigHome()).filePath(QStringLiteral("settings-tests/") + name);
        QDir(configRoot_).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(configRoot_));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configRoot_));
    }

    void TearDown() override {
        // A SetUp that stopped early (outside the session) leaves no directory of its own: an empty path
        // would be the current directory.
        if (configRoot_.isEmpty()) {
            return;
        }
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(sessionConfigHome()));
        if (keyringTouched_) {
            clearKeyring();
        }
        QDir(configRoot_).removeRecursively();
    }

    std::shared_ptr<SecretServiceCredentialStore> keyring(std::chrono::milliseconds timeout = 3s) {
        keyringTouched_ = true;
        return std::make_shared<SecretServiceCredentialStore>(timeout);
    }

    void clearKeyring() {
        auto store = keyring();
        for (const char* account : accounts) {
            const Result<void> removed = store->remove(QString::fromLatin1(account));
            EXPECT_TRUE(removed) << removed.error().message().toStdString();
        }
    }

    QString iniPath() const { return configRoot_ + QStringLiteral("/TalvexVoice/TalvexVoice.conf"); }

    QByteArray iniText() const {
        QFile file(iniPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    void putIni(const char* key, const QVariant& value) {
        QSettings ini(iniPath(), QSettings::IniFormat);
        ini.setValue(QString::fromLatin1(key), value);
        ini.sync();
    }

    bool iniContains(const char* key) const {
        return QSettings(iniPath(), QSettings::IniFormat).contains(QString::fromLatin1(key));
    }

    QString configRoot_;
    bool keyringTouched_ = false;
};

void expectSameSettings(const UserSettings& actual, const UserSettings& expected) {
    EXPECT_EQ(actual.apiKey, expected.apiKey);
    EXPECT_EQ(actual.hotKey, expected.hotKey);
    EXPECT_EQ(actual.language, expected.language);
    EXPECT_EQ(actual.recentLanguages, expected.recentLanguages);
    EXPECT_EQ(actual.transcriptionModel, expected.transcriptionModel);
    EXPECT_EQ(actual.postProcessingEnabled, expected.postProcessingEnabled);
    EXPECT_EQ(actual.postProcessingModel, expected.postProcessingModel);
    EXPECT_EQ(actual.postProcessingSystemPrompt, expected.postProcessingSystemPrompt);
    EXPECT_EQ(actual.useGemini, expected.useGemini);
    EXPECT_EQ(actual.geminiApiKey, expected.geminiApiKey);
}

} // namespace

TEST_F(SettingsStoreTest, StandardStoreIsTheIniFileUnderXdgConfigHome) {
    const auto store = UserSettings::openStandardStore();
    EXPECT_EQ(store->fileName(), configRoot_ + QStringLiteral("/TalvexVoice/TalvexVoice.conf"));
    EXPECT_EQ(store->format(), QSettings::IniFormat);
}

struct RoundTripCase {
    const char* name;
    std::function<void(UserSettings&)> change;
};

class SettingsRoundTripTest : public SettingsStoreTest,
                              public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(SettingsRoundTripTest, FreshInstanceLoadsWhatWasSaved) {
    clearKeyring();
    UserSettings saved(UserSettings::openStandardStore(), keyring());
    saved.load();
    GetParam().change(saved);
    saved.save();
    ASSERT_EQ(saved.credentialStoreError(), QString());

    UserSettings loaded(UserSettings::openStandardStore(), keyring());
    loaded.load();
    EXPECT_EQ(loaded.credentialStoreError(), QString());
    expectSameSettings(loaded, saved);

    // The keys are items of the "TalvexVoice" service in the keyring, and nowhere in the INI file; an
    // empty key is no item at all.
    for (const auto& [account, key] : {std::pair{settingskeys::groqApiKey, saved.apiKey},
                                       std::pair{settingskeys::geminiApiKey, saved.geminiApiKey}}) {
        SCOPED_TRACE(account);
        EXPECT_FALSE(iniContains(account));
        const auto item = SecretServiceCredentialStore().read(QString::fromLatin1(account));
        EXPECT_EQ(readOutcome(item), key.isEmpty() ? QStringLiteral("absent") : QStringLiteral("found"));
    }
    for (const QString& key : {saved.apiKey, saved.geminiApiKey}) {
        if (!key.isEmpty()) {
            EXPECT_FALSE(iniText().contains(key.toUtf8()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, SettingsRoundTripTest,
    ::testing::Values(
        RoundTripCase{"EveryFieldChanged",
                      [](UserSettings& s) {
                          s.apiKey = QStringLiteral("gsk_roundtrip_5e0a_Ünïcode_and spaces");
                          s.hotKey = HotKey{58, carbon::option, false, true};
                          s.language = LanguageOption::hawaiian;
                          s.recentLanguages = {LanguageOption::japanese, LanguageOption::french,
                                               LanguageOption::german};
                          s.transcriptionModel = TranscriptionModel::whisperV3;
                          s.postProcessingEnabled = false;
                          s.postProcessingModel = PostProcessingModel::llama33Versatile;
                          s.postProcessingSystemPrompt =
                              QStringLiteral("Line one; with = and # and \"quotes\"\nline two: ß → ✓");
                          s.useGemini = true;
                          s.geminiApiKey = QStringLiteral("AIza_roundtrip_77c1");
                      }},
        RoundTripCase{"RegularShortcutEmptyPromptAndKeys",
                      [](UserSettings& s) {
                          s.apiKey.clear();
                          s.geminiApiKey.clear();
                          s.hotKey = HotKey{keycodes::space, carbon::command | carbon::shift, false, false};
                          s.recentLanguages.clear();
                          s.postProcessingSystemPrompt.clear();
                      }}),
    [](const ::testing::TestParamInfo<RoundTripCase>& info) { return std::string(info.param.name); });

class SettingsMigrationTest : public SettingsStoreTest, public ::testing::WithParamInterface<const char*> {
protected:
    static QString& field(UserSettings& settings, const char* account) {
        return QString::fromLatin1(account) == QLatin1String(settingskeys::groqApiKey)
                   ? settings.apiKey
                   : settings.geminiApiKey;
    }
};

TEST_P(SettingsMigrationTest, KeyMovesFromTheIniFileIntoTheKeyring) {
    const char* account = GetParam();
    clearKeyring();
    putIni(account, legacyGroqKey);

    UserSettings first(UserSettings::openStandardStore(), keyring());
    first.load();
    EXPECT_EQ(field(first, account), legacyGroqKey);
    EXPECT_EQ(first.credentialStoreError(), QString());

    const auto item = keyring()->read(QString::fromLatin1(account));
    EXPECT_EQ(readOutcome(item), QStringLiteral("found"));
    EXPECT_EQ(storedSecret(item), legacyGroqKey);
    EXPECT_FALSE(iniContains(account));
    EXPECT_FALSE(iniText().contains(legacyGroqKey.toUtf8()));

    UserSettings later(UserSettings::openStandardStore(), keyring());
    later.load();
    EXPECT_EQ(field(later, account), legacyGroqKey);
    EXPECT_EQ(later.credentialStoreError(), QString());
}

INSTANTIATE_TEST_SUITE_P(Accounts, SettingsMigrationTest,
                         ::testing::Values(settingskeys::groqApiKey, settingskeys::geminiApiKey),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return QString::fromLatin1(info.param).remove(QLatin1Char('.')).toStdString();
                         });

// The keyring cannot be used: the legacy key is still loaded, new keys stay in memory, the failure is
// recorded, the INI entry is kept (the keyring never got the key), and no key text is written anywhere.
// Returns the problems found, so that a child process can report them too; never includes a key.
QStringList checkKeyringUnavailable(const std::shared_ptr<CredentialStore>& keyring, const QString& iniPath) {
    QStringList problems;
    auto expect = [&problems](bool ok, const char* what) {
        if (!ok) {
            problems.append(QString::fromLatin1(what));
        }
    };
    const auto iniText = [&iniPath] {
        QFile file(iniPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };

    UserSettings settings(UserSettings::openStandardStore(), keyring);
    settings.load();
    expect(settings.apiKey == legacyGroqKey, "load did not use the key of the INI file");
    expect(!settings.credentialStoreError().isEmpty(), "load recorded no credential store error");
    expect(QSettings(iniPath, QSettings::IniFormat).contains(QString::fromLatin1(settingskeys::groqApiKey)),
           "the INI entry was removed although the keyring never got the key");
    for (const QString& key : {legacyGroqKey, newGroqKey, newGeminiKey}) {
        expect(!settings.credentialStoreError().contains(key), "the error message holds a key");
    }

    settings.apiKey = newGroqKey;
    settings.geminiApiKey = newGeminiKey;
    settings.language = LanguageOption::german;
    settings.save();
    expect(!settings.credentialStoreError().isEmpty(), "save recorded no credential store error");
    expect(!settings.credentialStoreError().contains(newGroqKey) &&
               !settings.credentialStoreError().contains(newGeminiKey),
           "the error message holds a key");
    expect(settings.apiKey == newGroqKey && settings.geminiApiKey == newGeminiKey,
           "save changed the keys in memory");
    const QByteArray text = iniText();
    expect(!text.contains(newGroqKey.toUtf8()) && !text.contains(newGeminiKey.toUtf8()),
           "a new key was written to the INI file");
    expect(text.contains("dictation.language=de"), "the other settings were not saved");
    return problems;
}

// Checks that the new keys appear in no file of the session (home, runtime, logs) and the legacy key
// only in the INI file it came from.
void expectNoKeyTextInSession(const QString& iniPath) {
    for (const QString& key : {newGroqKey, newGeminiKey}) {
        EXPECT_THAT(filesContaining(sessionDir(), key.toUtf8()), ::testing::IsEmpty());
    }
    EXPECT_THAT(filesContaining(sessionDir(), legacyGroqKey.toUtf8()),
                ::testing::ElementsAre(QFileInfo(iniPath).canonicalFilePath()));
}

TEST_F(SettingsStoreTest, NoSessionBus) {
    // The bus connection of a process is made once and kept, so the part without a bus runs in a
    // fresh copy of this test executable. That copy runs this test from the start again (SetUp and
    // the lines before EXPECT_EXIT), which only repeats the same preparation.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    putIni(settingskeys::groqApiKey, legacyGroqKey);
    const QString ini = iniPath();
    const QString deadBus = QStringLiteral("unix:path=") + configRoot_ + QStringLiteral("/no-bus-here");
    const auto withoutBus = [&] {
        qputenv("DBUS_SESSION_BUS_ADDRESS", deadBus.toUtf8());
        const QStringList problems =
            checkKeyringUnavailable(std::make_shared<SecretServiceCredentialStore>(3s), ini);
        for (const QString& problem : problems) {
            std::fprintf(stderr, "problem: %s\n", qPrintable(problem));
        }
        std::fflush(stderr);
        // Straight out: the keyring thread of this copy is still running.
        std::_Exit(problems.isEmpty() ? 0 : 1);
    };
    EXPECT_EXIT(withoutBus(), ::testing::ExitedWithCode(0),
                ::testing::AllOf(Not(HasSubstr(newGroqKey.toStdString())),
                                 Not(HasSubstr(newGeminiKey.toStdString())),
                                 Not(HasSubstr(legacyGroqKey.toStdString()))));
    expectNoKeyTextInSession(ini);
}

TEST_F(SettingsStoreTest, LockedKeyring) {
    clearKeyring();
    // An item that exists but is locked must read as a failure, not as "no key".
    const Result<void> written = keyring()->write(QString::fromLatin1(settingskeys::geminiApiKey),
                                                  QStringLiteral("AIza_locked_item_0d6b"));
    ASSERT_TRUE(written) << written.error().message().toStdString();
    putIni(settingskeys::groqApiKey, legacyGroqKey);
    {
        ScopedKeyringState locked(QStringLiteral("keyring-lock"), QStringLiteral("keyring-unlock"));
        ASSERT_TRUE(locked.entered());
        const auto item = keyring()->read(QString::fromLatin1(settingskeys::geminiApiKey));
        ASSERT_FALSE(item);
        EXPECT_THAT(item.error().message().toStdString(), HasSubstr("locked"));
        EXPECT_THAT(checkKeyringUnavailable(keyring(), iniPath()), ::testing::IsEmpty());
    }
    expectNoKeyTextInSession(iniPath());
    // Unlocked again, the keyring holds what it held before and nothing that was refused.
    const auto item = keyring()->read(QString::fromLatin1(settingskeys::geminiApiKey));
    EXPECT_EQ(readOutcome(item), QStringLiteral("found"));
    EXPECT_EQ(storedSecret(item), QStringLiteral("AIza_locked_item_0d6b"));
    EXPECT_EQ(readOutcome(keyring()->read(QString::fromLatin1(settingskeys::groqApiKey))),
              QStringLiteral("absent"));
}

TEST_F(SettingsStoreTest, KeyringThatNeverAnswers) {
    clearKeyring();
    putIni(settingskeys::groqApiKey, legacyGroqKey);
    const auto store = keyring(500ms);
    {
        ScopedKeyringState paused(QStringLiteral("keyring-pause"), QStringLiteral("keyring-resume"));
        ASSERT_TRUE(paused.entered());
        QElapsedTimer elapsed;
        elapsed.start();
        EXPECT_THAT(checkKeyringUnavailable(store, iniPath()), ::testing::IsEmpty());
        // Four keyring calls with a 500 ms bound each; without the bound one call alone would wait for
        // the 25 s D-Bus time-out.
        EXPECT_LT(elapsed.elapsed(), 10000);
    }
    expectNoKeyTextInSession(iniPath());
    // Once the keyring answers again, the request it owed is let go and the store works again.
    const QDeadlineTimer deadline(15000);
    auto item = store->read(QString::fromLatin1(settingskeys::groqApiKey));
    while (!item && !deadline.hasExpired()) {
        QThread::msleep(100);
        item = store->read(QString::fromLatin1(settingskeys::groqApiKey));
    }
    EXPECT_EQ(readOutcome(item), QStringLiteral("absent"));
}

TEST_F(SettingsStoreTest, KeyringItemLifecycle) {
    const auto store = keyring();
    const QString account = QString::fromLatin1(settingskeys::groqApiKey);
    const QString first = QStringLiteral("gsk_first_Ünïcode ✓ and spaces");
    const QString second = QStringLiteral("gsk_second");
    const Result<void> cleared = store->remove(account);
    ASSERT_TRUE(cleared) << cleared.error().message().toStdString();
    EXPECT_EQ(readOutcome(store->read(account)), QStringLiteral("absent"));

    for (const QString& secret : {first, second}) {
        const Result<void> written = store->write(account, secret);
        ASSERT_TRUE(written) << written.error().message().toStdString();
        const auto item = store->read(account);
        EXPECT_EQ(readOutcome(item), QStringLiteral("found"));
        EXPECT_EQ(storedSecret(item), secret);
    }
    // Another instance sees the same item: it lives in the keyring, not in the object.
    EXPECT_EQ(storedSecret(SecretServiceCredentialStore().read(account)), second);

    const Result<void> removed = store->remove(account);
    EXPECT_TRUE(removed) << removed.error().message().toStdString();
    EXPECT_EQ(readOutcome(store->read(account)), QStringLiteral("absent"));
    EXPECT_TRUE(store->remove(account)) << "removing what is not there is no failure";
}

// The login collection is locked when the program starts. Saves while it is locked and the first save
// after the user unlocked it leave both stored keys alone; the unlock itself is announced, so the keys
// are read again without waiting for the next save.
TEST_F(SettingsStoreTest, KeysUnreadableAtStartSurviveSavesAndAreReadAfterTheUnlock) {
    clearKeyring();
    for (const auto& [account, secret] : {std::pair{settingskeys::groqApiKey, newGroqKey},
                                          std::pair{settingskeys::geminiApiKey, newGeminiKey}}) {
        const Result<void> written = keyring()->write(QString::fromLatin1(account), secret);
        ASSERT_TRUE(written) << written.error().message().toStdString();
    }
    const auto store = keyring();
    int announcements = 0;
    store->setChangeHandler([&] { ++announcements; });
    UserSettings settings(UserSettings::openStandardStore(), store);
    {
        ScopedKeyringState locked(QStringLiteral("keyring-lock"), QStringLiteral("keyring-unlock"));
        ASSERT_TRUE(locked.entered());
        settings.load();
        EXPECT_TRUE(settings.apiKeyUnreadable());
        EXPECT_TRUE(settings.geminiApiKeyUnreadable());
        settings.language = LanguageOption::german;
        settings.save();
    }
    waitUntil([&] { return announcements > 0; }, 5000);
    EXPECT_GT(announcements, 0) << "the unlock was not announced";
    settings.postProcessingEnabled = false;
    settings.save();
    EXPECT_EQ(settings.apiKey, newGroqKey);
    EXPECT_EQ(settings.geminiApiKey, newGeminiKey);
    EXPECT_EQ(storedSecret(keyring()->read(QString::fromLatin1(settingskeys::groqApiKey))), newGroqKey);
    EXPECT_EQ(storedSecret(keyring()->read(QString::fromLatin1(settingskeys::geminiApiKey))), newGeminiKey);
    EXPECT_THAT(iniText().toStdString(), Not(HasSubstr("@Invalid")));
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                      QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    EXPECT_EQ(QFile::permissions(QFileInfo(iniPath()).path()) & others, QFile::Permissions());
    EXPECT_EQ(QFile::permissions(iniPath()) & others, QFile::Permissions());
}
