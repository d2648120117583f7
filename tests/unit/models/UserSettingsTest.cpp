#include "models/UserSettings.h"

#include "support/fakes/FakeCredentialStore.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

using namespace talvex;
using talvex::fakes::FakeCredentialStore;

namespace {

class UserSettingsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("TalvexVoice.conf"));
    std::shared_ptr<FakeCredentialStore> keyring = std::make_shared<FakeCredentialStore>();

    std::shared_ptr<QSettings> store() { return std::make_shared<QSettings>(path, QSettings::IniFormat); }

    UserSettings loaded() {
        UserSettings settings(store(), keyring);
        settings.load();
        return settings;
    }

    void put(const char* key, const QVariant& value) {
        QSettings ini(path, QSettings::IniFormat);
        ini.setValue(QString::fromLatin1(key), value);
    }

    QByteArray fileText() {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

} // namespace

TEST_F(UserSettingsTest, EmptyStoresGiveDefaults) {
    const UserSettings s = loaded();
    EXPECT_EQ(s.apiKey, "");
    EXPECT_EQ(s.geminiApiKey, "");
    // Ctrl+Super held, as stored by the recorder: a PC keyboard has no fn key programs can see.
    EXPECT_EQ(s.hotKey, (HotKey{0, 0x1100, false, true}));
    EXPECT_EQ(s.language, LanguageOption::english);
    EXPECT_TRUE(s.recentLanguages.isEmpty());
    EXPECT_EQ(s.transcriptionModel, TranscriptionModel::whisperTurbo);
    EXPECT_TRUE(s.postProcessingEnabled);
    EXPECT_EQ(s.postProcessingModel, PostProcessingModel::gptOss120b);
    EXPECT_EQ(s.postProcessingSystemPrompt, defaultSystemPrompt);
    EXPECT_FALSE(s.useGemini);
    EXPECT_TRUE(s.credentialStoreError().isEmpty());
}

// The default changed, the stored form did not: an fn shortcut written before stays fn, byte for byte.
TEST_F(UserSettingsTest, AStoredFnShortcutIsKeptAsItIs) {
    const QByteArray stored(R"({"isFnKey":true,"isModifierOnly":false,"keyCode":63,"modifiers":0})");
    put(settingskeys::hotKey, stored);
    UserSettings s = loaded();
    EXPECT_EQ(s.hotKey, HotKey::fnKey());
    s.save();
    EXPECT_EQ(loaded().hotKey, HotKey::fnKey());
    EXPECT_EQ(HotKey::fnKey().toJson(), stored);
}

TEST_F(UserSettingsTest, DefaultPromptIsTheBuiltInText) {
    EXPECT_EQ(defaultSystemPrompt.size(), 1247);
    EXPECT_TRUE(defaultSystemPrompt.startsWith("You are a transcript post-processor. Your ONLY job"));
    EXPECT_TRUE(defaultSystemPrompt.contains("don't capitalize 'facebook.com' in a browser), grammar"));
    EXPECT_TRUE(defaultSystemPrompt.contains("speech-to-text system - never a question"));
    EXPECT_TRUE(defaultSystemPrompt.endsWith("with no explanations, comments, or answers."));
    for (QChar c : defaultSystemPrompt) {
        ASSERT_LT(c.unicode(), 0x80);
    }
}

TEST_F(UserSettingsTest, StoredValuesAreReadAsTheirForms) {
    put(settingskeys::postProcessingSystemPrompt, QString());
    put(settingskeys::language, "haw");
    put(settingskeys::recentLanguages, QStringList{"fr", "xx", "de"});
    put(settingskeys::transcriptionModel, "whisper-large-v3");
    put(settingskeys::postProcessingModel, "llama-3.3-70b-versatile");
    put(settingskeys::hotKey, QByteArray(R"({"keyCode":49,"modifiers":256})"));
    const UserSettings s = loaded();
    EXPECT_EQ(s.postProcessingSystemPrompt, "");
    EXPECT_EQ(s.language, LanguageOption::hawaiian);
    EXPECT_EQ(s.recentLanguages, (QList<LanguageOption>{LanguageOption::french, LanguageOption::german}));
    EXPECT_EQ(s.transcriptionModel, TranscriptionModel::whisperV3);
    EXPECT_EQ(s.postProcessingModel, PostProcessingModel::llama33Versatile);
    EXPECT_EQ(s.hotKey, (HotKey{49, 0x100, false, false}));
}

TEST_F(UserSettingsTest, BooleanReadings) {
    struct Case {
        QVariant stored;
        bool expected;
    };
    const Case cases[] = {
        {true, true},
        {false, false},
        {1, true},
        {0, false},
        {-3, true},
        {QString("true"), true},
        {QString("TRUE"), true},
        {QString("false"), false},
        {QString("1"), true},
        {QString("0"), false},
        {QString("2.5"), true},
        {QString("yes"), false},
        {QString(""), false},
        {QStringList{"a", "b"}, false},
    };
    for (const auto& c : cases) {
        put(settingskeys::postProcessingEnabled, c.stored);
        put(settingskeys::useGemini, c.stored);
        const UserSettings s = loaded();
        EXPECT_EQ(s.postProcessingEnabled, c.expected) << c.stored.toString().toStdString();
        EXPECT_EQ(s.useGemini, c.expected) << c.stored.toString().toStdString();
    }
}

TEST_F(UserSettingsTest, UnusableValuesLeaveDefaults) {
    put(settingskeys::hotKey, QString(R"({"keyCode":49,"modifiers":256})")); // text, not data
    put(settingskeys::language, QStringList{"de", "fr"});
    put(settingskeys::transcriptionModel, QString(1 << 20, QChar('x')));
    put(settingskeys::postProcessingModel, 42);
    put(settingskeys::recentLanguages, QVariant());
    UserSettings s = loaded();
    EXPECT_EQ(s.hotKey, HotKey::controlSuper());
    EXPECT_EQ(s.language, LanguageOption::english);
    EXPECT_EQ(s.transcriptionModel, TranscriptionModel::whisperTurbo);
    EXPECT_EQ(s.postProcessingModel, PostProcessingModel::gptOss120b);

    for (const QByteArray& garbage :
         {QByteArray("{"), QByteArray(R"({"keyCode":49})"), QByteArray(R"({"keyCode":1e99,"modifiers":0})"),
          QByteArray(1 << 20, '['), QByteArray("\xff\xfe\x00", 3)}) {
        put(settingskeys::hotKey, garbage);
        EXPECT_EQ(loaded().hotKey, HotKey::controlSuper());
    }

    // Garbage in the INI file itself.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(
        "[General\n\x01\x02=\xff\nlanguage=@Variant(\\0\\0\\0\\x7f)\ndictation.language=@ByteArray(zz\n");
    file.close();
    EXPECT_EQ(loaded().language, LanguageOption::english);
}

TEST_F(UserSettingsTest, SaveThenLoadGivesBackEveryField) {
    UserSettings s(store(), keyring);
    s.apiKey = "gsk_groq";
    s.geminiApiKey = "AIza gemini";
    s.hotKey = HotKey{0, 0x1800, false, true};
    s.language = LanguageOption::german;
    s.recentLanguages = {LanguageOption::english, LanguageOption::hawaiian, LanguageOption::french};
    s.transcriptionModel = TranscriptionModel::whisperV3;
    s.postProcessingEnabled = false;
    s.postProcessingModel = PostProcessingModel::gptOss20b;
    s.postProcessingSystemPrompt = defaultSystemPrompt + ", with \"quotes\"; and = signs\nand lines";
    s.useGemini = true;
    s.save();

    const UserSettings back = loaded();
    EXPECT_EQ(back.apiKey, s.apiKey);
    EXPECT_EQ(back.geminiApiKey, s.geminiApiKey);
    EXPECT_EQ(back.hotKey, s.hotKey);
    EXPECT_EQ(back.language, s.language);
    EXPECT_EQ(back.recentLanguages, s.recentLanguages);
    EXPECT_EQ(back.transcriptionModel, s.transcriptionModel);
    EXPECT_EQ(back.postProcessingEnabled, s.postProcessingEnabled);
    EXPECT_EQ(back.postProcessingModel, s.postProcessingModel);
    EXPECT_EQ(back.postProcessingSystemPrompt, s.postProcessingSystemPrompt);
    EXPECT_EQ(back.useGemini, s.useGemini);

    // Keys live only in the credential store; the INI file holds the stored forms.
    const QByteArray text = fileText();
    EXPECT_FALSE(text.contains("gsk_groq"));
    EXPECT_FALSE(text.contains("gemini"));
    EXPECT_EQ(keyring->items.value("groq.apiKey"), "gsk_groq");
    QSettings ini(path, QSettings::IniFormat);
    EXPECT_EQ(ini.value("app.hotKey").typeId(), QMetaType::QByteArray);
    EXPECT_EQ(ini.value("dictation.language").toString(), "de");
    EXPECT_EQ(ini.value("groq.transcriptionModel").toString(), "whisper-large-v3");
}

TEST_F(UserSettingsTest, SingleRecentLanguageAndEmptyListSurvive) {
    for (const QList<LanguageOption>& recent :
         {QList<LanguageOption>{LanguageOption::french}, QList<LanguageOption>{}}) {
        UserSettings s(store(), keyring);
        s.recentLanguages = recent;
        s.save();
        EXPECT_EQ(loaded().recentLanguages, recent);
    }
}

TEST_F(UserSettingsTest, KeyInUserDefaultsMovesToCredentialStore) {
    put(settingskeys::groqApiKey, "gsk_legacy");
    const UserSettings s = loaded();
    EXPECT_EQ(s.apiKey, "gsk_legacy");
    EXPECT_EQ(keyring->items.value("groq.apiKey"), "gsk_legacy");
    EXPECT_FALSE(QSettings(path, QSettings::IniFormat).contains("groq.apiKey"));
    EXPECT_EQ(loaded().apiKey, "gsk_legacy");
}

TEST_F(UserSettingsTest, CredentialStoreItemWinsOverUserDefaults) {
    keyring->items.insert("gemini.apiKey", "from-keyring");
    put(settingskeys::geminiApiKey, "from-ini");
    EXPECT_EQ(loaded().geminiApiKey, "from-keyring");
}

TEST_F(UserSettingsTest, UnavailableCredentialStoreKeepsValuesInMemoryOnly) {
    put(settingskeys::groqApiKey, "gsk_legacy");
    keyring->failing = true;
    UserSettings s = loaded();
    // The legacy key is still used, and stays where it was since it could not be moved.
    EXPECT_EQ(s.apiKey, "gsk_legacy");
    EXPECT_TRUE(QSettings(path, QSettings::IniFormat).contains("groq.apiKey"));
    EXPECT_FALSE(s.credentialStoreError().isEmpty());

    s.apiKey = "gsk_new";
    s.geminiApiKey = "gem_new";
    s.save();
    EXPECT_EQ(s.apiKey, "gsk_new");
    EXPECT_FALSE(s.credentialStoreError().isEmpty());
    EXPECT_FALSE(fileText().contains("gsk_new"));
    EXPECT_FALSE(fileText().contains("gem_new"));
    EXPECT_FALSE(s.credentialStoreError().contains("gsk_new"));

    keyring->failing = false;
    s.save();
    EXPECT_TRUE(s.credentialStoreError().isEmpty());
}

// A keyring that could not be read at start (locked, daemon not up yet) must never lose the stored keys:
// neither the saves while it refuses nor the first save after it was unlocked write the empty values
// that memory held meanwhile.
TEST_F(UserSettingsTest, KeysUnreadableAtStartAreNeverOverwritten) {
    keyring->items.insert("groq.apiKey", "gsk_stored");
    keyring->items.insert("gemini.apiKey", "gem_stored");
    keyring->failing = true;
    UserSettings s = loaded();
    EXPECT_TRUE(s.apiKeyUnreadable());
    EXPECT_TRUE(s.geminiApiKeyUnreadable());
    EXPECT_EQ(s.apiKey, "");

    s.language = LanguageOption::german; // a popover switch while the keyring refuses
    s.save();
    keyring->failing = false;
    const int writesBefore = keyring->writes;
    s.postProcessingEnabled = false; // the first switch after the unlock
    s.save();
    EXPECT_EQ(keyring->writes, writesBefore);
    EXPECT_EQ(keyring->removals, 0);
    EXPECT_EQ(keyring->items.value("groq.apiKey"), "gsk_stored");
    EXPECT_EQ(keyring->items.value("gemini.apiKey"), "gem_stored");
    // The save read them again on the way.
    EXPECT_EQ(s.apiKey, "gsk_stored");
    EXPECT_EQ(s.geminiApiKey, "gem_stored");
    EXPECT_FALSE(s.keysNeedAttention());
}

TEST_F(UserSettingsTest, RetryAfterUnlockReadsTheKeysAndKeepsWhatTheUserTyped) {
    keyring->items.insert("groq.apiKey", "gsk_stored");
    keyring->items.insert("gemini.apiKey", "gem_stored");
    keyring->failing = true;
    UserSettings s = loaded();
    EXPECT_FALSE(s.retryKeys());

    // The user enters a new Gemini key while the keyring still refuses it.
    s.geminiApiKey = "gem_typed";
    s.save();
    EXPECT_TRUE(s.lastKeyWriteFailed());
    EXPECT_EQ(keyring->items.value("gemini.apiKey"), "gem_stored");

    keyring->failing = false;
    EXPECT_TRUE(s.retryKeys());
    EXPECT_EQ(s.apiKey, "gsk_stored");
    EXPECT_EQ(s.geminiApiKey, "gem_typed");
    EXPECT_EQ(keyring->items.value("groq.apiKey"), "gsk_stored");
    EXPECT_EQ(keyring->items.value("gemini.apiKey"), "gem_typed");
    EXPECT_TRUE(s.credentialStoreError().isEmpty());
}

TEST_F(UserSettingsTest, OnlyChangedKeysAreWrittenAndAnEmptyKeyStoresNoItem) {
    UserSettings s = loaded();
    s.apiKey = "gsk_new";
    s.save();
    EXPECT_EQ(keyring->items.value("groq.apiKey"), "gsk_new");
    EXPECT_FALSE(keyring->items.contains("gemini.apiKey"));
    EXPECT_EQ(keyring->writes, 1);

    s.language = LanguageOption::french;
    s.save();
    EXPECT_EQ(keyring->writes, 1);

    s.geminiApiKey = "gem";
    s.save();
    s.geminiApiKey.clear();
    s.save();
    EXPECT_FALSE(keyring->items.contains("gemini.apiKey"));
    EXPECT_EQ(loaded().geminiApiKey, "");
}

// A clear-text key that could not be moved at start moves at the first moment the keyring answers.
TEST_F(UserSettingsTest, LegacyKeyMovesOnceTheKeyringAnswers) {
    put(settingskeys::groqApiKey, "gsk_legacy");
    keyring->failing = true;
    UserSettings s = loaded();
    EXPECT_TRUE(s.keysNeedAttention());
    s.save();
    EXPECT_TRUE(QSettings(path, QSettings::IniFormat).contains("groq.apiKey"));

    keyring->failing = false;
    EXPECT_TRUE(s.retryKeys());
    EXPECT_EQ(keyring->items.value("groq.apiKey"), "gsk_legacy");
    EXPECT_FALSE(QSettings(path, QSettings::IniFormat).contains("groq.apiKey"));
    EXPECT_FALSE(fileText().contains("gsk_legacy"));
}

TEST_F(UserSettingsTest, FileIsPrivateAndHoldsNoInvalidValues) {
    UserSettings s(store(), keyring);
    s.save();
    EXPECT_FALSE(fileText().contains("@Invalid"));
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                      QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    EXPECT_EQ(QFile::permissions(path) & others, QFile::Permissions());
}

// Reading the keyboards directly and posting keys through uinput are only ever the user's choice: a file
// that never had one stays without it, a choice made survives, and the hand-written backend override is
// read but never written.
TEST_F(UserSettingsTest, KeyboardReadingIsStoredOnlyOnceChosen) {
    struct OptIn {
        const char* name;
        bool SettingsValues::*field;
        bool (*reading)(const QSettings&);
    };
    const OptIn optIns[] = {
        {"readKeyboardsDirectly", &SettingsValues::readKeyboardsDirectly,
         &UserSettings::readsKeyboardsDirectly},
        {"postKeysThroughUinput", &SettingsValues::postKeysThroughUinput,
         &UserSettings::postsKeysThroughUinput},
    };
    for (const OptIn& optIn : optIns) {
        SCOPED_TRACE(optIn.name);
        UserSettings s(store(), keyring);
        s.save();
        EXPECT_FALSE(fileText().contains(optIn.name));
        EXPECT_FALSE(loaded().*optIn.field);

        s.*optIn.field = true;
        s.save();
        EXPECT_TRUE(loaded().*optIn.field);
        EXPECT_TRUE(optIn.reading(*store()));
        s.*optIn.field = false;
        s.save();
        EXPECT_FALSE(loaded().*optIn.field);
        EXPECT_FALSE(optIn.reading(*store()));
    }

    UserSettings s(store(), keyring);

    put(settingskeys::keyBackend, "portal");
    EXPECT_EQ(loaded().keyBackendOverride(), "portal");
    UserSettings again = loaded();
    again.save();
    EXPECT_EQ(loaded().keyBackendOverride(), "portal");
}

// The later options change nothing for a user who never touches them: a save with their defaults writes
// the same file as before they existed, and each chosen value comes back.
TEST_F(UserSettingsTest, LaterOptionsAreWrittenOnlyOnceChanged) {
    UserSettings untouched(store(), keyring);
    untouched.save();
    const QByteArray before = fileText();
    for (const char* name : {"pressToToggle", "toggleLimitMinutes", "microphone", "vocabulary",
                             "historyEnabled", "apiBaseUrl", "uploadFormat", "replacements"}) {
        EXPECT_FALSE(before.contains(name)) << name;
    }

    UserSettings s(store(), keyring);
    s.pressToToggle = true;
    s.toggleLimitMinutes = 40;
    s.microphone = "alsa_input.usb-Mic_1234-00.mono-fallback";
    s.vocabulary = "Talvex, Kubernetes, Nguyễn";
    s.historyEnabled = false;
    s.apiBaseUrl = "http://127.0.0.1:8080/v1";
    s.uploadFormat = UploadFormat::flac;
    s.replacements = {{"kubernetes", "Kubernetes"}, {"Сергей", "Sergei"}, {"e.g.", "for example"}};
    s.save();
    const UserSettings back = loaded();
    EXPECT_EQ(back.uploadFormat, UploadFormat::flac);
    EXPECT_EQ(back.replacements, s.replacements);
    EXPECT_TRUE(back.pressToToggle);
    EXPECT_EQ(back.toggleLimitMinutes, 40);
    EXPECT_EQ(back.microphone, s.microphone);
    EXPECT_EQ(back.vocabulary, s.vocabulary);
    EXPECT_FALSE(back.historyEnabled);
    EXPECT_EQ(back.apiBaseUrl, s.apiBaseUrl);

    // Values written by hand that are not the program's: the defaults, or the entries that can be used.
    for (const char* format : {"mp3", "FLAC", ""}) {
        put(settingskeys::uploadFormat, format);
        EXPECT_EQ(loaded().uploadFormat, UploadFormat::wav) << format;
    }
    put(settingskeys::uploadFormat, " flac ");
    EXPECT_EQ(loaded().uploadFormat, UploadFormat::flac);
    put(settingskeys::replacements,
        R"([{"from":" teh ","to":"the"},{"from":"","to":"x"},{"to":"y"},7,{"from":"a","to":3},{"from":"gonna"}])");
    EXPECT_EQ(loaded().replacements, (QList<WordReplacement>{{"teh", "the"}, {"gonna", ""}}));
    put(settingskeys::replacements, "not json");
    EXPECT_TRUE(loaded().replacements.isEmpty());

    // A limit outside what the settings offer is not taken.
    for (const char* limit : {"0", "-5", "100000", "soon"}) {
        put(settingskeys::toggleLimitMinutes, limit);
        EXPECT_EQ(loaded().toggleLimitMinutes, SettingsValues::defaultToggleLimitMinutes) << limit;
    }
}
