// The fault matrix: the whole program in the desktop session, one fault a row, the same promises checked
// for every row. While the fault lasts the program stays alive, says what went wrong in words the user
// can act on, and loses nothing of theirs (the recording or the text where there was one, the clipboard,
// the settings and the key); once the fault is gone the next dictation works.

#include "services/cloud/GroqTranscriptionClient.h"
#include "support/PrivateSoundServer.h"
#include "support/ScopedEnv.h"
#include "support/dbus/FakeTrayHost.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <csignal>
#include <optional>

// Last: it ends with the X11 headers.
#include "integration/app/AppSession.h"

using namespace talvex;
using namespace talvex::testing;
using talvex::testsupport::FakeTrayHost;
using talvex::testsupport::LoopbackHttpServer;
using talvex::testsupport::PrivateSoundServer;
using talvex::testsupport::settle;
using talvex::testsupport::waitUntil;

namespace {

using Response = LoopbackHttpServer::Response;

// A service's own words for its refusal reach the user; a front end's error page is told by its status.
const QByteArray rateLimitBody =
    R"({"error":{"message":"Rate limit reached for model whisper-large-v3. )"
    R"(Please try again in 7.5s.","type":"requests","code":"rate_limit_exceeded"}})";
const QByteArray unavailableBody = "<html><body><h1>503 Service Temporarily Unavailable</h1></body></html>";

const QString userClipboard = QStringLiteral("what the user copied before dictating");

// The idle and connect bounds of the uploads here: short, so a stalled server fails the run in moments.
constexpr std::chrono::milliseconds uploadTimeout{1500};

// The real transcription client, aimed at the loopback server or, while `refuse` is set, at a port where
// nothing listens.
class SwitchableTranscriber : public Transcriber {
public:
    explicit SwitchableTranscriber(const QString& base)
        : healthy_(base, options()),
          refusing_(QStringLiteral("http://127.0.0.1:%1").arg(LoopbackHttpServer::unusedPort()), options()) {}
    Result<QString> transcribe(const QString& apiKey, const AudioFile& audio, TranscriptionModel model,
                               const QString& language, const TranscriptionExtras& extras = {}) override {
        return (refuse ? refusing_ : healthy_).transcribe(apiKey, audio, model, language, extras);
    }
    void warmUp(const QString& ownApiBase = {}) override {
        (refuse ? refusing_ : healthy_).warmUp(ownApiBase);
    }
    void stopWarming() override { (refuse ? refusing_ : healthy_).stopWarming(); }
    std::atomic<bool> refuse{false};

private:
    static HttpSession::Options options() {
        HttpSession::Options options;
        options.idleTimeout = uploadTimeout;
        options.connectTimeout = uploadTimeout;
        return options;
    }
    GroqTranscriptionClient healthy_;
    GroqTranscriptionClient refusing_;
};

enum class Fault {
    serverRefuses,
    serverStallsBeforeHead,
    serverStallsMidBody,
    serverDrops,
    serverAnswersGarbage,
    serverRateLimits,
    serverUnavailable,
    soundServerKilled,
    keyringLockedMidRun,
    keyringNotAnswering,
    keyringKilledMidRun,
    keyringGoneAtLaunch,
    targetFrozenDuringAccessibilityWrite,
    targetFrozenDuringPaste,
    clipboardOwnerFrozen,
    settingsCorrupt,
    settingsReadOnly,
    trayHostGone,
    // Set up by the ctest entry integration_faults_no_accessibility_bus: the accessibility bus's address
    // names a socket where nothing listens, for this process and the programs it starts.
    accessibilityBusMissing,
};

// What is left of the dictation that met the fault.
enum class Kept {
    recording,       // the upload failed: the recording is kept for "Retry"
    text,            // the text arrived in the field
    undeliveredText, // the text is in the field once the target runs again, or kept for "Copy Text"
    nothingStarted,  // the shortcut could not start a recording: nothing to lose but the key
};

struct FaultRow {
    const char* name;
    Fault fault;
    // What the user reads after the dictation that met the fault; null: nothing went wrong for them.
    QString message;
    Kept kept;
};

void PrintTo(const FaultRow& row, std::ostream* out) {
    *out << row.name;
}

class FaultMatrix : public AppSessionFixture<::testing::TestWithParam<FaultRow>> {
protected:
    void SetUp() override {
        ASSERT_TRUE(keyboard_.isReady()) << "no Xvfb keyboard device";
        if (fault() == Fault::accessibilityBusMissing && !accessibilityBusIsDead()) {
            GTEST_SKIP()
                << "needs a dead AT_SPI_BUS_ADDRESS: run by ctest integration_faults_no_accessibility_bus";
        }
        seedSettings(false, false);
        answerAsTheServices();
        // A panel's tray host for every row, there before the program: Qt picks the tray protocol once per
        // process, at the first icon.
        trayHost_ = std::make_unique<FakeTrayHost>();
        ASSERT_TRUE(trayHost_->appear()) << "the tray host did not take its name";
        openTarget();
        if (HasFatalFailure()) {
            return;
        }
        target_->set("plain", QString());
        ASSERT_TRUE(userCopies(userClipboard));
        beforeLaunch();
        if (HasFatalFailure()) {
            return;
        }
        launch([&](AppModelDependencies& dependencies) {
            transcriber_ = std::make_shared<SwitchableTranscriber>(server_.baseUrl());
            transcriber_->refuse = fault() == Fault::serverRefuses;
            dependencies.pipeline.transcriber = transcriber_;
        });
    }

    void TearDown() override {
        // Whatever the row broke comes back even when it failed half-way.
        if (target_) {
            target_->resume();
        }
        if (clipboardOwner_) {
            clipboardOwner_->resume();
        }
        if (keyringPaused_) {
            keyringControl(QStringLiteral("keyring-resume"));
        }
        if (keyringKilled_) {
            keyringControl(QStringLiteral("keyring-start"));
        }
        if (keyringLocked_) {
            keyringControl(QStringLiteral("keyring-unlock"));
        }
        if (!immutablePaths_.isEmpty()) {
            runTool(QStringLiteral("chattr"), QStringList{QStringLiteral("-i")} + immutablePaths_);
        }
        AppSessionFixture::TearDown();
        trayHost_.reset();
        clipboardOwner_.reset();
        soundServer_.reset();
        pulseServer_.reset();
    }

    Fault fault() const { return GetParam().fault; }

    static bool accessibilityBusIsDead() {
        const QByteArray address = qgetenv("AT_SPI_BUS_ADDRESS");
        return address.startsWith("unix:path=") && !QFile::exists(QString::fromLocal8Bit(address.mid(10)));
    }

    // The tray icon's registrations with the host so far.
    qsizetype trayRegistrations() const { return trayHost_->watcher().items().size(); }

    void beforeLaunch() {
        switch (fault()) {
        case Fault::soundServerKilled:
            soundServer_ = std::make_unique<PrivateSoundServer>();
            ASSERT_TRUE(soundServer_->start()) << "the private sound server did not start";
            pulseServer_.emplace("PULSE_SERVER", soundServer_->address());
            break;
        case Fault::keyringNotAnswering:
            ASSERT_TRUE(keyringControl(QStringLiteral("keyring-pause")));
            keyringPaused_ = true;
            break;
        case Fault::keyringGoneAtLaunch:
            ASSERT_TRUE(keyringControl(QStringLiteral("keyring-kill")));
            keyringKilled_ = true;
            break;
        case Fault::targetFrozenDuringPaste:
            nameTheTargetNotes();
            break;
        case Fault::clipboardOwnerFrozen: {
            nameTheTargetNotes();
            clipboardOwner_ = std::make_unique<TargetProgram>(QString::fromUtf8(TALVEX_QT_TARGET));
            ASSERT_TRUE(clipboardOwner_->isReady());
            ASSERT_EQ(clipboardOwner_->command(
                          {"copy", encodeField(QStringLiteral("text/plain")), encodeField(userClipboard)}),
                      QList<QByteArray>{"ok"});
            ASSERT_TRUE(target_->activate());
            clipboardOwner_->freeze();
            break;
        }
        case Fault::settingsCorrupt: {
            // A crash in the middle of a write, or a disk error: broken lines and binary bytes among the
            // good ones.
            QFile file(settingsFile_);
            ASSERT_TRUE(file.open(QIODevice::Append));
            file.write(
                QByteArray("\n[General\npostProcessingEnabled=@Variant(\\0\\0\n\xff\xfe\x00\x01garbage", 49));
            break;
        }
        default:
            break;
        }
    }

    // Sets the server's answer to the upload for the row; HEAD (the connection warm-up) still answers.
    void serveUploads(std::function<Response()> answer) {
        server_.setHandler(appsession::transcriptionPath,
                           [answer](const LoopbackHttpServer::Request& request) {
                               if (request.method == "HEAD") {
                                   return Response::text(200, {});
                               }
                               return answer();
                           });
    }

    void armDuringRun() {
        switch (fault()) {
        case Fault::serverStallsBeforeHead:
            serveUploads([] {
                Response stall = Response::json(200, R"({"text":"never sent"})");
                stall.stallAfter = 0;
                return stall;
            });
            break;
        case Fault::serverStallsMidBody:
            serveUploads([] {
                Response stall = Response::json(200, R"({"text":")" + QByteArray(4000, 'x') + R"("})");
                stall.stallAfter = 1000;
                return stall;
            });
            break;
        case Fault::serverDrops:
            serveUploads([] { return Response::hangUp(); });
            break;
        case Fault::serverAnswersGarbage:
            serveUploads([] {
                return Response::verbatim(QByteArray("\x16\x03\x01 not a web server\r\n\r\n\x00\xff", 30));
            });
            break;
        case Fault::serverRateLimits:
            serveUploads([] { return Response::json(429, rateLimitBody); });
            break;
        case Fault::serverUnavailable:
            serveUploads([] { return Response::text(503, unavailableBody); });
            break;
        case Fault::targetFrozenDuringAccessibilityWrite:
        case Fault::targetFrozenDuringPaste: {
            // Frozen the moment the transcript leaves the server: the insertion meets a target that hangs.
            const qint64 pid = target_->pid();
            server_.setHandler(appsession::transcriptionPath,
                               [pid](const LoopbackHttpServer::Request& request) {
                                   if (request.method != "HEAD") {
                                       ::kill(pid_t(pid), SIGSTOP);
                                   }
                                   return appsession::transcriptionAnswer(request);
                               });
            break;
        }
        case Fault::settingsReadOnly: {
            // The file and its folder, as on a read-only file system (root writes anywhere else).
            const QStringList paths{settingsFile_, QFileInfo(settingsFile_).absolutePath()};
            if (runTool(QStringLiteral("chattr"), QStringList{QStringLiteral("+i")} + paths) != 0) {
                GTEST_SKIP()
                    << "chattr +i is refused here (no CAP_LINUX_IMMUTABLE): no read-only file to make";
            }
            immutablePaths_ = paths;
            break;
        }
        default:
            break;
        }
    }

    // Happens while the shortcut is held.
    void duringRecording() {
        switch (fault()) {
        case Fault::soundServerKilled:
            waitForAudio();
            soundServer_->kill();
            break;
        case Fault::keyringLockedMidRun:
            ASSERT_TRUE(keyringControl(QStringLiteral("keyring-lock")));
            keyringLocked_ = true;
            break;
        case Fault::keyringKilledMidRun:
            ASSERT_TRUE(keyringControl(QStringLiteral("keyring-kill")));
            keyringKilled_ = true;
            break;
        case Fault::trayHostGone:
            trayHost_->vanish();
            break;
        default:
            break;
        }
    }

    // The fault goes away.
    void clear() {
        server_.setHandler(appsession::transcriptionPath, appsession::transcriptionAnswer);
        transcriber_->refuse = false;
        target_->resume();
        if (clipboardOwner_) {
            clipboardOwner_->resume();
        }
        if (soundServer_) {
            ASSERT_TRUE(soundServer_->start()) << "the private sound server did not start again";
        }
        if (fault() == Fault::trayHostGone) {
            const qsizetype before = trayRegistrations();
            ASSERT_TRUE(trayHost_->appear()) << "the tray host did not take its name again";
            ASSERT_TRUE(waitUntil([&] { return trayRegistrations() > before; }, 5000))
                << "the icon did not come back to the tray host";
        }
        if (keyringKilled_) {
            ASSERT_TRUE(keyringControl(QStringLiteral("keyring-start")));
            keyringKilled_ = false;
        }
        if (keyringLocked_) {
            ASSERT_TRUE(keyringControl(QStringLiteral("keyring-unlock")));
            keyringLocked_ = false;
        }
        if (keyringPaused_) {
            ASSERT_TRUE(keyringControl(QStringLiteral("keyring-resume")));
            keyringPaused_ = false;
            // The call that was waiting for it ends first; until then every call fails at once.
            ASSERT_TRUE(waitUntil(
                [&] { return keyring_.read(QString::fromLatin1(settingskeys::groqApiKey)).ok(); }, 5000));
        }
        if (!immutablePaths_.isEmpty()) {
            ASSERT_EQ(runTool(QStringLiteral("chattr"), QStringList{QStringLiteral("-i")} + immutablePaths_),
                      0);
            immutablePaths_.clear();
            // The next save reaches the file, and the message goes.
            model().togglePostProcessing();
        }
    }

    // One dictation: the shortcut held a moment (silence is a recording too), then released; waits until
    // the run is over.
    void dictate(bool withFault) {
        if (withFault && GetParam().kept == Kept::nothingStarted) {
            keyboard_.press(xkey::controlL);
            keyboard_.press(xkey::altL);
            settle(1000); // the shortcut's press asks the keyring again, bounded
            releaseShortcut();
            return;
        }
        holdShortcut();
        if (HasFatalFailure()) {
            return;
        }
        if (withFault) {
            duringRecording();
        }
        if (!withFault || fault() != Fault::soundServerKilled) {
            waitForAudio();
        }
        releaseShortcut();
        waitForTheRunToEnd();
    }

    std::shared_ptr<SwitchableTranscriber> transcriber_;
    std::unique_ptr<FakeTrayHost> trayHost_;
    std::unique_ptr<PrivateSoundServer> soundServer_;
    std::optional<testsupport::ScopedEnv> pulseServer_;
    std::unique_ptr<TargetProgram> clipboardOwner_;
    bool keyringPaused_ = false;
    bool keyringLocked_ = false;
    bool keyringKilled_ = false;
    QStringList immutablePaths_;
};

TEST_P(FaultMatrix, TheProgramLivesSaysWhatHappenedLosesNothingAndRecovers) {
    const FaultRow& row = GetParam();
    armDuringRun();
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }

    // --- The dictation that meets the fault.
    QElapsedTimer faultTime;
    faultTime.start();
    dictate(true);
    if (HasFatalFailure()) {
        return;
    }
    if (row.fault == Fault::settingsReadOnly) {
        // The fault shows at a save: the popover's post-processing switch saves at once.
        model().togglePostProcessing();
    }
    settle(700); // the clipboard's restore after a paste; a late message
    if (row.kept == Kept::undeliveredText) {
        // A paste counts as failed once the target has not taken the text for a while after the run.
        waitUntil([&] { return model().errorMessage() == row.message; }, 3000);
    }
    const QString message = model().errorMessage();
    std::printf("[ fault    ] %s: \"%s\" after %lld ms\n", row.name, qPrintable(message),
                static_cast<long long>(faultTime.elapsed()));

    // Alive: the program still answers its event loop and holds its shortcut.
    EXPECT_TRUE(model().hasUsableShortcut()) << model().shortcutProblem().toStdString();
    // The message.
    EXPECT_EQ(message, row.message);
    // Nothing lost.
    switch (row.kept) {
    case Kept::recording:
        EXPECT_TRUE(model().canRetry()) << "the recording is gone";
        break;
    case Kept::text:
        break; // checked below, once a frozen target runs again
    case Kept::undeliveredText:
        break; // checked below, once a frozen target runs again
    case Kept::nothingStarted:
        EXPECT_FALSE(model().isDictating());
        break;
    }

    // --- The fault goes away.
    clear();
    if (HasFatalFailure()) {
        return;
    }
    if (row.kept == Kept::text) {
        EXPECT_TRUE(waitUntil([&] { return target_->text("plain") == appsession::cleanedText; }, 5000))
            << "field holds: " << target_->text("plain").toStdString();
    } else if (row.kept == Kept::undeliveredText) {
        // Either the target took the text once it ran again, or the program kept it: never both, never none.
        // The program hears of a late paste a moment after the target has taken the text.
        const bool arrived =
            waitUntil([&] { return target_->text("plain") == appsession::cleanedText; }, 1000);
        EXPECT_TRUE(waitUntil(
            [&] { return arrived != (model().undeliveredText() == appsession::cleanedText); }, 2000))
            << "field holds: " << target_->text("plain").toStdString()
            << "; kept: " << model().undeliveredText().toStdString();
    }
    // A late paste puts the user's clipboard back the usual moment after the target took the text.
    EXPECT_TRUE(waitUntil([&] { return clipboardText() == userClipboard; }, 2000))
        << "the user's clipboard was lost: it holds " << clipboardText().toStdString();
    const auto stored = keyring_.read(QString::fromLatin1(settingskeys::groqApiKey));
    EXPECT_EQ(storedSecret(stored), appsession::seededKey) << readOutcome(stored).toStdString();

    // --- The next dictation works.
    target_->set("plain", QString());
    target_->focus("plain");
    ASSERT_TRUE(target_->activate());
    dictate(false);
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_TRUE(waitUntil([&] { return target_->text("plain") == appsession::cleanedText; }, 5000))
        << "field holds: " << target_->text("plain").toStdString()
        << ", message: " << model().errorMessage().toStdString();
    // Nothing new to say; a passing message of the fault may still be on its way out.
    EXPECT_TRUE(!model().hasErrorMessage() || model().errorMessage() == row.message)
        << model().errorMessage().toStdString();
    settle(700);
    EXPECT_EQ(clipboardText(), userClipboard) << "the next dictation took the user's clipboard";
    EXPECT_EQ(QSettings(settingsFile_, QSettings::IniFormat).value(QString::fromLatin1(settingskeys::hotKey)),
              QVariant(HotKey{0, carbon::control | carbon::option, false, true}.toJson()))
        << "the shortcut was lost from the settings file";
}

const QString noMessage;

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultMatrix,
    ::testing::Values(
        FaultRow{"ServerRefusesTheConnection", Fault::serverRefuses,
                 QStringLiteral("Could not connect to the server."), Kept::recording},
        FaultRow{"ServerStallsBeforeTheHead", Fault::serverStallsBeforeHead,
                 QStringLiteral("The request timed out."), Kept::recording},
        FaultRow{"ServerStallsMidBody", Fault::serverStallsMidBody, QStringLiteral("The request timed out."),
                 Kept::recording},
        FaultRow{"ServerDropsTheConnection", Fault::serverDrops,
                 QStringLiteral("The network connection was lost."), Kept::recording},
        FaultRow{"ServerAnswersGarbage", Fault::serverAnswersGarbage,
                 QStringLiteral("Invalid network response."), Kept::recording},
        FaultRow{"ServerSays429", Fault::serverRateLimits,
                 QStringLiteral("Rate limit reached for model whisper-large-v3. Please try again in 7.5s."),
                 Kept::recording},
        FaultRow{"ServerSays503", Fault::serverUnavailable,
                 QStringLiteral("The service answered with HTTP 503."), Kept::recording},
        FaultRow{"SoundServerKilledWhileRecording", Fault::soundServerKilled,
                 QStringLiteral("The sound server stopped."), Kept::text},
        FaultRow{"KeyringLockedMidRun", Fault::keyringLockedMidRun, noMessage, Kept::text},
        FaultRow{"KeyringNotAnswering", Fault::keyringNotAnswering,
                 QString::fromLatin1(messages::keyringReadFailed), Kept::nothingStarted},
        FaultRow{"KeyringKilledMidRun", Fault::keyringKilledMidRun, noMessage, Kept::text},
        FaultRow{"KeyringGoneAtLaunch", Fault::keyringGoneAtLaunch,
                 QString::fromLatin1(messages::keyringReadFailed), Kept::nothingStarted},
        FaultRow{"TargetFrozenDuringAccessibilityWrite", Fault::targetFrozenDuringAccessibilityWrite,
                 QString::fromLatin1("Unable to insert text in current app."), Kept::undeliveredText},
        FaultRow{"TargetFrozenDuringPaste", Fault::targetFrozenDuringPaste,
                 QString::fromLatin1("Unable to insert text in current app."), Kept::undeliveredText},
        FaultRow{"ClipboardOwnerFrozenDuringTheSnapshot", Fault::clipboardOwnerFrozen, noMessage, Kept::text},
        FaultRow{"SettingsFileCorrupt", Fault::settingsCorrupt, noMessage, Kept::text},
        FaultRow{"SettingsFolderReadOnly", Fault::settingsReadOnly,
                 QString::fromLatin1(messages::settingsSaveFailed), Kept::text},
        FaultRow{"TrayHostGoneAndBack", Fault::trayHostGone, noMessage, Kept::text}),
    [](const ::testing::TestParamInfo<FaultRow>& info) { return std::string(info.param.name); });

// The text goes in by paste where the accessibility interface cannot be reached.
INSTANTIATE_TEST_SUITE_P(NoAccessibilityBus, FaultMatrix,
                         ::testing::Values(FaultRow{"AccessibilityBusMissing", Fault::accessibilityBusMissing,
                                                    noMessage, Kept::text}),
                         [](const ::testing::TestParamInfo<FaultRow>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
