#pragma once

// The whole program in the desktop session, in this process: the real adapters (X11 keys, PulseAudio, the
// Secret Service, AT-SPI, the clipboard), the cloud services played by a loopback server, and a Qt text
// field of another program to dictate into. Shared by the end-to-end tests and the fault matrix.
//
// Include it after every other header: it ends with the X11 headers, whose macros clash with Qt names.

#include "integration/insertion/InsertionSession.h"
#include "integration/settings/SessionSupport.h"
#include "main/LinuxComposition.h"
#include "models/HotKey.h"
#include "models/UserSettings.h"
#include "platform/linux/keyring/SecretServiceCredentialStore.h"
#include "support/LoopbackHttpServer.h"
#include "support/WaitUntil.h"
#include "ui/tray/AppDelegate.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QStandardPaths>

#include <functional>
#include <memory>

#include "integration/keyboard/XTestKeyboards.h"
#undef Status
#undef None
#undef Bool

namespace talvex::testing {

namespace appsession {
inline constexpr const char* transcriptionPath = "/openai/v1/audio/transcriptions";
inline constexpr const char* chatPath = "/openai/v1/chat/completions";
inline constexpr const char* modelsPath = "/openai/v1/models";

inline const QString seededKey = QStringLiteral("gsk_loopback_key");
inline const QString transcript = QStringLiteral(" The quick brown fox jumps over the lazy dog.");
inline const QString cleanedText = QStringLiteral("The quick brown fox jumps over the lazy dog.");

// What the transcription service answers a request with the seeded key.
inline testsupport::LoopbackHttpServer::Response
transcriptionAnswer(const testsupport::LoopbackHttpServer::Request& request) {
    using Response = testsupport::LoopbackHttpServer::Response;
    if (request.header("Authorization") != QByteArray("Bearer ") + seededKey.toUtf8()) {
        return Response::json(401, R"({"error":{"message":"Invalid API Key"}})");
    }
    return Response::json(200, QJsonDocument(QJsonObject{{QStringLiteral("text"), transcript}}).toJson());
}
} // namespace appsession

// Base is ::testing::Test or a ::testing::TestWithParam.
template <typename Base = ::testing::Test> class AppSessionFixture : public Base {
protected:
    using Server = testsupport::LoopbackHttpServer;

    // A user who has set the program up: a modifier-only shortcut (Control+Option) and the key, which
    // an older version left in clear text in the settings file (`keyInSettingsFile`) or which is in the
    // keyring already.
    void seedSettings(bool keyInSettingsFile, bool postProcessing = true) {
        const QString account = QString::fromLatin1(settingskeys::groqApiKey);
        keyring_.remove(account);
        const auto store = UserSettings::openStandardStore();
        store->clear();
        if (keyInSettingsFile) {
            store->setValue(account, appsession::seededKey);
        } else {
            keyring_.write(account, appsession::seededKey);
        }
        store->setValue(QString::fromLatin1(settingskeys::hotKey),
                        HotKey{0, carbon::control | carbon::option, false, true}.toJson());
        store->setValue(QString::fromLatin1(settingskeys::postProcessingEnabled), postProcessing);
        store->sync();
        settingsFile_ = store->fileName();
    }

    // The services' answers: the transcript, the cleaned text, and a models list for the key
    // "gsk_accepted" only.
    void answerAsTheServices() {
        server_.setHandler(appsession::transcriptionPath, appsession::transcriptionAnswer);
        server_.setHandler(appsession::chatPath, [](const Server::Request&) {
            const QJsonObject message{{QStringLiteral("role"), QStringLiteral("assistant")},
                                      {QStringLiteral("content"), appsession::cleanedText}};
            const QJsonObject answer{
                {QStringLiteral("choices"), QJsonArray{QJsonObject{{QStringLiteral("message"), message}}}}};
            return Server::Response::json(200, QJsonDocument(answer).toJson());
        });
        server_.setHandler(appsession::modelsPath, [](const Server::Request& request) {
            return request.header("Authorization") == QByteArray("Bearer gsk_accepted")
                       ? Server::Response::json(200, R"({"data":[]})")
                       : Server::Response::json(401, R"({"error":"invalid"})");
        });
    }

    // The Qt target program with its plain field focused and its window active.
    void openTarget() {
        target_ = std::make_unique<TargetProgram>(QString::fromUtf8(TALVEX_QT_TARGET));
        ASSERT_TRUE(target_->isReady());
        target_->focus("plain");
        ASSERT_TRUE(target_->activate());
    }

    // A desktop entry that names the Qt target "Notes", which takes its text by paste; removed at TearDown.
    void nameTheTargetNotes() {
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                               QStringLiteral("/applications");
        QDir().mkpath(folder);
        desktopEntry_ = folder + QStringLiteral("/talvex-session-notes.desktop");
        QFile entry(desktopEntry_);
        ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
        entry.write("[Desktop Entry]\nType=Application\nName=Notes\nExec=talvex-qt-target\n"
                    "StartupWMClass=talvex-qt-target\n");
    }

    // The user copies `text` in the target program.
    ::testing::AssertionResult userCopies(const QString& text) {
        const QList<QByteArray> answer =
            target_->command({"copy", encodeField(QStringLiteral("text/plain")), encodeField(text)});
        if (answer != QList<QByteArray>{"ok"}) {
            return ::testing::AssertionFailure()
                   << "the target did not copy: " << answer.join(' ').toStdString();
        }
        return ::testing::AssertionSuccess();
    }

    // The plain text on the clipboard, as the target program reads it.
    QString clipboardText() {
        const QList<QByteArray> answer =
            target_->command({"clipboard-data", encodeField(QStringLiteral("text/plain"))}, 12000);
        return QString::fromUtf8(QByteArray::fromPercentEncoding(answer.value(1)));
    }

    // Starts the program with the real adapters; `adjust` may replace some of them first.
    void launch(const std::function<void(AppModelDependencies&)>& adjust = {}) {
        AppModelDependencies dependencies =
            makeLinuxDependencies(CloudEndpoints{server_.baseUrl(), server_.baseUrl()});
        // The virtual microphone records silence unless a test speaks into it; the uploads most tests look
        // at must not be held back as recordings without speech.
        if (!detectSpeech_) {
            dependencies.pipeline.hasSpeech = nullptr;
        }
        if (adjust) {
            adjust(dependencies);
        }
        delegate_ = std::make_unique<AppDelegate>(std::move(dependencies));
        delegate_->applicationDidFinishLaunching();
    }

    void TearDown() override {
        keyboard_.release(xkey::altL);
        keyboard_.release(xkey::controlL);
        delegate_.reset();
        target_.reset();
        if (!desktopEntry_.isEmpty()) {
            QFile::remove(desktopEntry_);
            desktopEntry_.clear();
        }
    }

    AppModel& model() { return *delegate_->model(); }
    // Whether the program launched next holds back recordings without speech, as it does for the user.
    bool detectSpeech_ = false;

    void holdShortcut() {
        keyboard_.press(xkey::controlL);
        keyboard_.press(xkey::altL);
        ASSERT_TRUE(testsupport::waitUntil([&] { return model().isDictating(); }, 5000))
            << "the shortcut did not start; message: " << model().errorMessage().toStdString();
    }
    void releaseShortcut() {
        keyboard_.release(xkey::altL);
        keyboard_.release(xkey::controlL);
    }
    // Some audio of the recording has arrived (silence is a recording too), and a little more.
    void waitForAudio() {
        bool heard = false;
        QObject connection;
        QObject::connect(&model(), &AppModel::audioLevelChanged, &connection, [&] { heard = true; });
        EXPECT_TRUE(testsupport::waitUntil([&] { return heard; }, 3000)) << "no audio from the sound server";
        testsupport::settle(200);
    }
    // Waits, bounded, until the dictation's run is over: the recording ended and its text went out (or
    // failed).
    void waitForTheRunToEnd() {
        ASSERT_TRUE(testsupport::waitUntil([&] { return !model().isDictating(); }, 5000));
        ASSERT_TRUE(testsupport::waitUntil([&] { return !model().isTranscribing(); }, 15000))
            << "the run never ended";
    }

    QList<Server::Request> requestsFor(const QByteArray& path) {
        QList<Server::Request> found;
        for (const auto& request : server_.requests()) {
            // The HEADs that warm the connections while the shortcut is held are not requests of the run.
            if (request.path == path && request.method != "HEAD") {
                found.append(request);
            }
        }
        return found;
    }

    PhysicalKeyboard keyboard_;
    SecretServiceCredentialStore keyring_;
    Server server_;
    std::unique_ptr<TargetProgram> target_;
    std::unique_ptr<AppDelegate> delegate_;
    QString settingsFile_;
    QString desktopEntry_;
};

} // namespace talvex::testing
