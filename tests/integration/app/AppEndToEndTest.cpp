// One dictation at a time through the real program: a modifier-only shortcut pressed on the server's own
// keyboard, speech played into the virtual microphone, the cloud services answered by a loopback server,
// and the text arriving in a Qt text field of another program.

#include "models/DictationError.h"
#include "models/Logging.h"

#include <QDir>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cmath>

// Last: it ends with the X11 headers.
#include "integration/app/AppSession.h"

using namespace talvex;
using namespace talvex::testing;
using talvex::testsupport::LoopbackHttpServer;
using talvex::testsupport::settle;
using talvex::testsupport::waitUntil;

namespace {

using appsession::chatPath;
using appsession::cleanedText;
using appsession::seededKey;
using appsession::transcript;
using appsession::transcriptionPath;

const QString spokenText = QStringLiteral("the quick brown fox jumps over the lazy dog");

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

class AppEndToEnd : public AppSessionFixture<> {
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
        // The settings file as an older version left it: the key still in clear text, to be migrated.
        seedSettings(true);
        answerAsTheServices();
        openTarget();
        detectSpeech_ = true;
        launch();
        ASSERT_TRUE(model().hasInputMonitoringPermission());
        ASSERT_TRUE(model().hasAccessibilityPermission());
        ASSERT_TRUE(model().hasMicrophonePermission());
    }

    // The stored settings with another key, post-processing off: what the settings window would send.
    SettingsValues formWithKey(const QString& key) {
        SettingsValues form = model().settings();
        form.apiKey = key;
        form.postProcessingEnabled = false;
        form.postProcessingSystemPrompt.clear();
        return form;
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
    static QTemporaryDir* speechFolder_;
    static QString speech_;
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

TEST_F(AppEndToEnd, ARecordingWithoutSpeechIsNotSentAndRetrySendsIt) {
    const QString before = target_->text("plain");
    holdShortcut();
    waitForAudio();
    settle(600);
    releaseShortcut();
    ASSERT_TRUE(waitUntil([&] { return model().hasErrorMessage(); }, 10000));
    EXPECT_EQ(model().errorMessage(), QStringLiteral("No speech was detected."));
    EXPECT_TRUE(requestsFor(transcriptionPath).isEmpty());
    EXPECT_EQ(target_->text("plain"), before);
    ASSERT_TRUE(model().canRetry());

    model().retryDictation();
    ASSERT_TRUE(waitUntil([&] { return requestsFor(transcriptionPath).size() == 1; }, 20000));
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

// Everything the program logs with --verbose, from every thread, while the test runs.
class LogCapture {
public:
    LogCapture() {
        instance_ = this;
        previous_ = qInstallMessageHandler(&LogCapture::handle);
        talvex::logging::enableVerbose();
    }
    ~LogCapture() {
        QLoggingCategory::setFilterRules(QString());
        qInstallMessageHandler(previous_);
        instance_ = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QString text() const {
        QMutexLocker lock(&mutex_);
        return lines_.join(QLatin1Char('\n'));
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (LogCapture* self = instance_) {
            QMutexLocker lock(&self->mutex_);
            self->lines_.append(QString::fromLatin1(context.category ? context.category : "") +
                                QStringLiteral(": ") + message);
        }
        if (previous_) {
            previous_(type, context, message);
        }
    }

    static inline LogCapture* instance_ = nullptr;
    static inline QtMessageHandler previous_ = nullptr;
    mutable QMutex mutex_;
    QStringList lines_;
};

// The verbose log of a whole dictation, its start included: it says what was decided and how long each
// stage took, and holds none of the user's secrets or words.
class AppEndToEndVerbose : public AppEndToEnd {
protected:
    void SetUp() override {
        capture_ = std::make_unique<LogCapture>();
        AppEndToEnd::SetUp();
    }
    void TearDown() override {
        AppEndToEnd::TearDown();
        capture_.reset();
    }
    std::unique_ptr<LogCapture> capture_;
};

TEST_F(AppEndToEndVerbose, TheLogOfADictationHoldsNoKeyTextClipboardOrVocabulary) {
    const QString vocabulary = QStringLiteral("Zyxquorble, Plimthwaite");
    const QString clipboard = QStringLiteral("clipboard secret 7f3a9");
    model().settings().vocabulary = vocabulary;
    model().saveSettings();
    ASSERT_TRUE(userCopies(clipboard));
    target_->focus("plain");
    ASSERT_TRUE(target_->activate());

    holdShortcut();
    speak();
    releaseShortcut();
    ASSERT_TRUE(waitUntil([&] { return target_->text("plain") == cleanedText; }, 20000))
        << "field holds: " << target_->text("plain").toStdString();
    waitForTheRunToEnd();
    settle(1000); // the clipboard goes back after the paste
    ASSERT_EQ(requestsFor(transcriptionPath).size(), 1);
    EXPECT_TRUE(requestsFor(transcriptionPath).first().body.contains(vocabulary.toUtf8()))
        << "the vocabulary never went out, so its absence from the log proves nothing";

    const QString log = capture_->text();
    // Not vacuous: the decisions and the stages are there.
    for (const char* expected :
         {"talvex.shortcut: shortcut: x11", "talvex.keys: key posting: XTest",
          "talvex.clipboard: clipboard:", "talvex.dictation: recording", "talvex.dictation: transcription:",
          "talvex.dictation: post-processing (Groq):", "talvex.dictation: insertion:", "talvex.cloud:"}) {
        EXPECT_TRUE(log.contains(QLatin1String(expected))) << expected << "\n" << log.toStdString();
    }
    const QStringList secrets{seededKey,
                              transcript.trimmed(),
                              cleanedText,
                              QStringLiteral("quick brown"),
                              QStringLiteral("lazy dog"),
                              clipboard,
                              QStringLiteral("7f3a9"),
                              vocabulary,
                              QStringLiteral("Zyxquorble"),
                              QStringLiteral("Plimthwaite")};
    for (const QString& secret : secrets) {
        EXPECT_FALSE(log.contains(secret, Qt::CaseInsensitive))
            << "the log holds \"" << secret.toStdString() << "\":\n"
            << log.toStdString();
    }
}

} // namespace
