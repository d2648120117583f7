// One dictation at a time through the real program: a modifier-only shortcut pressed on the server's own
// keyboard, speech played into the virtual microphone, the cloud services answered by a loopback server,
// and the text arriving in a Qt text field of another program.

#include "integration/insertion/InsertionSession.h"
#include "integration/settings/SessionSupport.h"
#include "main/LinuxComposition.h"
#include "models/DictationError.h"
#include "models/HotKey.h"
#include "models/UserSettings.h"
#include "platform/linux/keyring/SecretServiceCredentialStore.h"
#include "support/LoopbackHttpServer.h"
#include "support/WaitUntil.h"
#include "ui/tray/AppDelegate.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cmath>

// Last: the X11 headers define macros (Status, None, Bool) that clash with names above.
#include "integration/keyboard/XTestKeyboards.h"
#undef Status
#undef None
#undef Bool

using namespace talvex;
using namespace talvex::testing;
using talvex::testsupport::LoopbackHttpServer;
using talvex::testsupport::settle;
using talvex::testsupport::waitUntil;

namespace {

constexpr const char* transcriptionPath = "/openai/v1/audio/transcriptions";
constexpr const char* chatPath = "/openai/v1/chat/completions";
constexpr const char* modelsPath = "/openai/v1/models";

const QString seededKey = QStringLiteral("gsk_loopback_key");
const QString spokenText = QStringLiteral("the quick brown fox jumps over the lazy dog");
const QString transcript = QStringLiteral(" The quick brown fox jumps over the lazy dog.");
const QString cleanedText = QStringLiteral("The quick brown fox jumps over the lazy dog.");

// The PCM samples of the WAV file inside a multipart upload.
QByteArray uploadedPcm(const QByteArray& body) {
    const qsizetype riff = body.indexOf("RIFF");
    const qsizetype data = body.indexOf("data", riff);
    if (riff < 0 || data < 0 || data + 8 > body.size()) {
        return {};
    }
    const auto* size = reinterpret_cast<const unsigned char*>(body.constData() + data + 4);
    const qsizetype length = size[0] | (size[1] << 8) | (size[2] << 16) | (qsizetype(size[3]) << 24);
    return body.mid(data + 8, length);
}

double rms(const QByteArray& pcm) {
    const auto* samples = reinterpret_cast<const qint16*>(pcm.constData());
    const qsizetype count = pcm.size() / 2;
    double sum = 0;
    for (qsizetype i = 0; i < count; ++i) {
        sum += double(samples[i]) * samples[i];
    }
    return count ? std::sqrt(sum / count) : 0;
}

class AppEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        speechFolder_ = new QTemporaryDir;
        speech_ = speechFolder_->filePath(QStringLiteral("speech.wav"));
        runTool(QStringLiteral("espeak-ng"),
                {QStringLiteral("-v"), QStringLiteral("en-us"), QStringLiteral("-w"), speech_, spokenText},
                10000);
    }
    static void TearDownTestSuite() {
        delete speechFolder_;
        speechFolder_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(QFileInfo(speech_).size() > 1000) << "espeak-ng made no speech";
        ASSERT_TRUE(keyboard_.isReady()) << "no Xvfb keyboard device";
        keyring_.remove(QString::fromLatin1(settingskeys::groqApiKey));
        // The settings file as an older version left it: the key still in clear text, to be migrated.
        const auto store = UserSettings::openStandardStore();
        store->clear();
        store->setValue(QString::fromLatin1(settingskeys::groqApiKey), seededKey);
        store->setValue(QString::fromLatin1(settingskeys::hotKey),
                        HotKey{0, carbon::control | carbon::option, false, true}.toJson());
        store->sync();
        settingsFile_ = store->fileName();

        server_.setHandler(transcriptionPath, [](const LoopbackHttpServer::Request& request) {
            if (request.header("Authorization") != QByteArray("Bearer ") + seededKey.toUtf8()) {
                return LoopbackHttpServer::Response::json(401, R"({"error":{"message":"Invalid API Key"}})");
            }
            return LoopbackHttpServer::Response::json(
                200, QJsonDocument(QJsonObject{{QStringLiteral("text"), transcript}}).toJson());
        });
        server_.setHandler(chatPath, [](const LoopbackHttpServer::Request&) {
            const QJsonObject message{{QStringLiteral("role"), QStringLiteral("assistant")},
                                      {QStringLiteral("content"), cleanedText}};
            const QJsonObject answer{
                {QStringLiteral("choices"), QJsonArray{QJsonObject{{QStringLiteral("message"), message}}}}};
            return LoopbackHttpServer::Response::json(200, QJsonDocument(answer).toJson());
        });
        server_.setHandler(modelsPath, [](const LoopbackHttpServer::Request& request) {
            return request.header("Authorization") == QByteArray("Bearer gsk_accepted")
                       ? LoopbackHttpServer::Response::json(200, R"({"data":[]})")
                       : LoopbackHttpServer::Response::json(401, R"({"error":"invalid"})");
        });

        target_ = std::make_unique<TargetProgram>(QString::fromUtf8(TALVEX_QT_TARGET));
        ASSERT_TRUE(target_->isReady());
        target_->focus("plain");
        ASSERT_TRUE(target_->activate());

        delegate_ = std::make_unique<AppDelegate>(
            makeLinuxDependencies(CloudEndpoints{server_.baseUrl(), server_.baseUrl()}));
        delegate_->applicationDidFinishLaunching();
        ASSERT_TRUE(model().hasInputMonitoringPermission());
        ASSERT_TRUE(model().hasAccessibilityPermission());
        ASSERT_TRUE(model().hasMicrophonePermission());
    }

    void TearDown() override {
        keyboard_.release(xkey::altL);
        keyboard_.release(xkey::controlL);
        delegate_.reset();
        target_.reset();
    }

    AppModel& model() { return *delegate_->model(); }

    // The stored settings with another key, post-processing off: what the settings window would send.
    SettingsValues formWithKey(const QString& key) {
        SettingsValues form = model().settings();
        form.apiKey = key;
        form.postProcessingEnabled = false;
        form.postProcessingSystemPrompt.clear();
        return form;
    }

    void holdShortcut() {
        keyboard_.press(xkey::controlL);
        keyboard_.press(xkey::altL);
        ASSERT_TRUE(waitUntil([&] { return model().isDictating(); }, 5000))
            << "the shortcut did not start; message: " << model().errorMessage().toStdString();
    }
    void releaseShortcut() {
        keyboard_.release(xkey::altL);
        keyboard_.release(xkey::controlL);
    }
    // Plays the speech into the virtual microphone while this process keeps serving its events.
    void speak() {
        QProcess player;
        player.start(QStringLiteral("paplay"), {QStringLiteral("-d"), QStringLiteral("vmic_sink"), speech_});
        ASSERT_TRUE(player.waitForStarted(5000));
        ASSERT_TRUE(waitUntil([&] { return player.state() == QProcess::NotRunning; }, 15000));
        EXPECT_EQ(player.exitCode(), 0);
        settle(300); // the tail of the speech still travels through the sound server
    }
    QList<LoopbackHttpServer::Request> requestsFor(const QByteArray& path) {
        QList<LoopbackHttpServer::Request> found;
        for (const auto& request : server_.requests()) {
            if (request.path == path) {
                found.append(request);
            }
        }
        return found;
    }

    static QTemporaryDir* speechFolder_;
    static QString speech_;
    PhysicalKeyboard keyboard_;
    SecretServiceCredentialStore keyring_;
    LoopbackHttpServer server_;
    std::unique_ptr<TargetProgram> target_;
    std::unique_ptr<AppDelegate> delegate_;
    QString settingsFile_;
};

QTemporaryDir* AppEndToEnd::speechFolder_ = nullptr;
QString AppEndToEnd::speech_;

TEST_F(AppEndToEnd, SpeechTypesIntoTheFocusedTextField) {
    // The clear-text key moved into the keyring at launch.
    EXPECT_EQ(model().settings().apiKey, seededKey);
    EXPECT_FALSE(QSettings(settingsFile_, QSettings::IniFormat)
                     .contains(QString::fromLatin1(settingskeys::groqApiKey)));
    const auto stored = keyring_.read(QString::fromLatin1(settingskeys::groqApiKey));
    EXPECT_EQ(readOutcome(stored), QStringLiteral("found"));
    EXPECT_EQ(storedSecret(stored), seededKey);

    float loudest = 0;
    QObject levels; // ends the connection with this test
    QObject::connect(&model(), &AppModel::audioLevelChanged, &levels,
                     [&](float level) { loudest = std::max(loudest, level); });
    holdShortcut();
    EXPECT_TRUE(delegate_->isAnimating());
    speak();
    EXPECT_GT(loudest, 0.1f) << "the levels never showed the speech";
    releaseShortcut();

    ASSERT_TRUE(waitUntil([&] { return target_->text("plain") == cleanedText; }, 20000))
        << "field holds: " << target_->text("plain").toStdString()
        << ", message: " << model().errorMessage().toStdString();
    EXPECT_TRUE(waitUntil([&] { return !model().isTranscribing(); }, 5000));
    EXPECT_FALSE(model().hasErrorMessage());
    EXPECT_FALSE(delegate_->isAnimating());

    const auto uploads = requestsFor(transcriptionPath);
    ASSERT_EQ(uploads.size(), 1);
    const QByteArray pcm = uploadedPcm(uploads.first().body);
    EXPECT_GT(pcm.size(), 32000); // more than a second at 16 kHz, 16 bits
    EXPECT_GT(rms(pcm), 300) << "the upload holds no speech";
    const auto chats = requestsFor(chatPath);
    ASSERT_EQ(chats.size(), 1);
    EXPECT_TRUE(chats.first().body.contains(transcript.toUtf8()));
}

TEST_F(AppEndToEnd, EscapeDuringTheRecordingUploadsNothing) {
    const QString before = target_->text("plain");
    holdShortcut();
    speak();
    keyboard_.tap(xkey::escape);
    ASSERT_TRUE(waitUntil([&] { return !model().isDictating(); }, 5000));
    releaseShortcut();
    settle(1500);
    EXPECT_TRUE(requestsFor(transcriptionPath).isEmpty());
    EXPECT_FALSE(model().isTranscribing());
    EXPECT_FALSE(model().hasErrorMessage());
    EXPECT_EQ(target_->text("plain"), before);
}

TEST_F(AppEndToEnd, ARejectedKeyShowsTheMessages) {
    // At dictation: the service refuses the stored key.
    model().settings().apiKey = QStringLiteral("gsk_revoked");
    holdShortcut();
    speak();
    releaseShortcut();
    ASSERT_TRUE(waitUntil([&] { return model().hasErrorMessage(); }, 20000));
    EXPECT_EQ(model().errorMessage(), DictationError::invalidAPIKey().message());
    EXPECT_TRUE(requestsFor(chatPath).isEmpty());

    // At saving: the key check refuses it, and nothing is stored.
    std::optional<bool> saved;
    model().validateAndSaveAPIKey(formWithKey(QStringLiteral("gsk_wrong")), [&](bool ok) { saved = ok; });
    ASSERT_TRUE(waitUntil([&] { return saved.has_value(); }, 10000));
    EXPECT_FALSE(*saved);
    EXPECT_EQ(model().errorMessage(), QStringLiteral("Invalid Groq API key. Please check and try again."));
    EXPECT_EQ(storedSecret(keyring_.read(QString::fromLatin1(settingskeys::groqApiKey))), seededKey);
}

TEST_F(AppEndToEnd, ALockedKeyringAtSavingSaysSoAndTheKeyIsStoredOnceItIsUnlocked) {
    std::optional<bool> saved;
    {
        ScopedKeyringState locked(QStringLiteral("keyring-lock"), QStringLiteral("keyring-unlock"));
        ASSERT_TRUE(locked.entered());
        model().validateAndSaveAPIKey(formWithKey(QStringLiteral("gsk_accepted")),
                                      [&](bool ok) { saved = ok; });
        ASSERT_TRUE(waitUntil([&] { return saved.has_value(); }, 15000));
        EXPECT_FALSE(*saved);
        settle(5500); // longer than the dismissal of passing messages
        EXPECT_EQ(model().errorMessage(),
                  QStringLiteral("Could not save the API key in the system keyring."));
        // The accepted key works from memory meanwhile.
        EXPECT_EQ(model().settings().apiKey, QStringLiteral("gsk_accepted"));
    }
    // The unlock is announced on the bus: the key the keyring refused is stored, the message goes.
    EXPECT_TRUE(waitUntil([&] { return !model().hasErrorMessage(); }, 5000))
        << model().errorMessage().toStdString();
    EXPECT_EQ(storedSecret(keyring_.read(QString::fromLatin1(settingskeys::groqApiKey))),
              QStringLiteral("gsk_accepted"));
}

} // namespace
