// The settings window in the running program, on a real X server: a second launch brings it up, a key is
// typed on the keyboard, a shortcut is recorded by pressing it, the save is checked against a loopback
// stand-in of the Groq service, and a dictation then runs with what was saved.

#include "integration/insertion/InsertionSession.h"
#include "support/LoopbackHttpServer.h"
#include "support/WaitUntil.h"

#include "main/LinuxComposition.h"
#include "models/UserSettings.h"
#include "platform/linux/keyring/SecretServiceCredentialStore.h"
#include "ui/settings/AppRelaunch.h"
#include "ui/settings/HotKeyRecorderField.h"
#include "ui/settings/SettingsView.h"
#include "ui/settings/SettingsWidgets.h"
#include "ui/tray/AppDelegate.h"
#include "ui/tray/SingleInstance.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QDir>
#include <QGuiApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QTemporaryDir>

#include <iostream>

// X11 headers come last: their macros (Status, CursorShape...) clash with the names above.
#include "integration/keyboard/XTestKeyboards.h"

#include <X11/Xlib.h>

using namespace talvex;
using talvex::testing::PhysicalKeyboard;
using talvex::testing::TargetProgram;
using talvex::testsupport::LoopbackHttpServer;
using talvex::testsupport::settle;
using talvex::testsupport::waitUntil;
namespace xkey = talvex::testing::xkey;

namespace {

const QString typedKey = QStringLiteral("gsksettings42");
const QByteArray transcript = "hello from the settings window";

SettingsView* openSettingsWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* view = qobject_cast<SettingsView*>(widget); view && view->isVisible()) {
            return view;
        }
    }
    return nullptr;
}

template <typename T> T* part(QWidget* root, const char* name) {
    return root->findChild<T*>(QString::fromLatin1(name));
}

QString artefactsFolder() {
    const QString folder =
        qEnvironmentVariable("TALVEX_ARTEFACTS_DIR", QStringLiteral(TALVEX_DEFAULT_ARTEFACTS_DIR)) +
        QStringLiteral("/ui_settings");
    QDir().mkpath(folder);
    return folder;
}

// What the screen shows of the window, frame and all.
void keepScreenshot(QWidget* window, const char* name) {
    QScreen* screen = window->screen();
    const QString path =
        artefactsFolder() + QLatin1Char('/') + QString::fromLatin1(name) + QStringLiteral(".png");
    if (screen && screen
                      ->grabWindow(0, window->frameGeometry().x(), window->frameGeometry().y(),
                                   window->frameGeometry().width(), window->frameGeometry().height())
                      .save(path)) {
        std::cout << "screenshot: " << path.toStdString() << std::endl;
    }
}

// Types letters and digits on the server's own keyboard device.
class Typist {
public:
    Typist() : display_(XOpenDisplay(nullptr)) {}
    ~Typist() {
        if (display_) {
            XCloseDisplay(display_);
        }
    }
    void type(PhysicalKeyboard& keyboard, const QString& text) {
        for (const QChar c : text) {
            tap(keyboard, QString(c).toLatin1().constData());
        }
    }
    void tap(PhysicalKeyboard& keyboard, const char* keysymName) {
        keyboard.tap(XKeysymToKeycode(display_, XStringToKeysym(keysymName)));
    }

private:
    Display* display_;
};

class SettingsSession : public ::testing::Test {
protected:
    QTemporaryDir config;
    LoopbackHttpServer server;

    void SetUp() override {
        if (QGuiApplication::platformName() != QLatin1String("xcb")) {
            GTEST_SKIP() << "needs the X11 test session";
        }
        // A settings file and autostart folder of this test's own.
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
        QApplication::setQuitOnLastWindowClosed(false);
        server.setHandler("/openai/v1/models", [](const LoopbackHttpServer::Request& request) {
            const bool good = request.header("Authorization") == "Bearer " + typedKey.toUtf8();
            return good ? LoopbackHttpServer::Response::json(200, R"({"object":"list","data":[]})")
                        : LoopbackHttpServer::Response::json(401,
                                                             R"({"error":{"message":"Invalid API Key"}})");
        });
        server.setResponse("/openai/v1/audio/transcriptions",
                           LoopbackHttpServer::Response::json(200, R"({"text":")" + transcript + R"("})"));
    }
    void TearDown() override {
        // The instance name this process may hold goes with the test, so the next one can claim it.
        if (QDBusConnection::sessionBus().isConnected()) {
            QDBusConnection::sessionBus().interface()->unregisterService(
                QString::fromLatin1(SingleInstance::serviceName));
        }
    }
};

// The process that holds the single-instance name; 0 when nobody does.
uint instanceOwner() {
    const QDBusReply<uint> pid = QDBusConnection::sessionBus().interface()->servicePid(
        QString::fromLatin1(SingleInstance::serviceName));
    return pid.isValid() ? pid.value() : 0;
}

// Ends a program started by the test, at most a few seconds.
void end(QProcess& process) {
    if (process.state() != QProcess::NotRunning) {
        process.terminate();
        if (!waitUntil([&] { return process.state() == QProcess::NotRunning; }, 5000)) {
            process.kill();
            process.waitForFinished(2000);
        }
    }
}

TEST_F(SettingsSession, SecondLaunchOpensTheWindowAndWhatIsSavedThereDictates) {
    SingleInstance instance;
    ASSERT_EQ(instance.claim(), SingleInstance::Role::primary) << "another TalvexVoice runs in this session";
    AppDelegate delegate(makeLinuxDependencies({server.baseUrl(), server.baseUrl()}),
                         std::chrono::milliseconds(200));
    QObject::connect(&instance, &SingleInstance::reopenRequested, &delegate, &AppDelegate::reopen);
    delegate.applicationDidFinishLaunching();
    AppModel& model = *delegate.model();
    ASSERT_TRUE(model.allPermissionsGranted())
        << "microphone " << model.hasMicrophonePermission() << ", accessibility "
        << model.hasAccessibilityPermission() << ", input monitoring "
        << model.hasInputMonitoringPermission();

    // A window opened at launch (no key stored yet) goes away first, so the reopen path has to bring it.
    settle(300);
    if (SettingsView* atLaunch = openSettingsWindow()) {
        atLaunch->close();
        ASSERT_TRUE(waitUntil([] { return openSettingsWindow() == nullptr; }, 3000));
    }

    // --- A second launch of the program: it hands over to this instance and ends.
    QProcess second;
    second.start(QStringLiteral(TALVEX_APP_EXECUTABLE), {});
    ASSERT_TRUE(second.waitForStarted(5000));
    ASSERT_TRUE(waitUntil([&] { return second.state() == QProcess::NotRunning; }, 15000))
        << "the second launch did not end";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    SettingsView* view = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (view = openSettingsWindow()) != nullptr; }, 5000));
    EXPECT_EQ(view->windowTitle(), QStringLiteral("TalvexVoice Settings"));
    EXPECT_TRUE(model.isPermissionPollRunning() || model.allPermissionsGranted());
    ASSERT_TRUE(waitUntil(
        [&] {
            view->activateWindow();
            return QApplication::activeWindow() == view;
        },
        5000))
        << "the settings window never became active";

    // --- The key, typed on the keyboard into the password field.
    PhysicalKeyboard keyboard;
    ASSERT_TRUE(keyboard.isReady());
    Typist typist;
    auto* keyField = part<settingsui::SecureKeyField>(view, "apiKeyField");
    keyField->setFocus();
    keyField->selectAll();
    typist.tap(keyboard, "BackSpace");
    typist.type(keyboard, typedKey);
    ASSERT_TRUE(waitUntil([&] { return keyField->text() == typedKey; }, 5000)) << keyField->text().size();
    EXPECT_TRUE(keyField->displayText() != typedKey);

    // --- The shortcut, recorded by pressing Control and Alt and letting go.
    auto* recorder = part<HotKeyRecorderField>(view, "hotKeyRecorder");
    recorder->click();
    keyboard.press(xkey::controlL);
    keyboard.press(xkey::altL);
    settle(100);
    keyboard.release(xkey::altL);
    keyboard.release(xkey::controlL);
    const HotKey controlOption{0, carbon::control | carbon::option, false, true};
    ASSERT_TRUE(waitUntil([&] { return view->form().hotKey == controlOption; }, 5000));
    EXPECT_EQ(recorder->text(), QStringLiteral("Ctrl+Alt"));
    EXPECT_FALSE(part<QWidget>(view, "fnWarningRow")->isVisible());
    keepScreenshot(view, "session-general-before-save");

    // --- Transcripts go straight in: post-processing off.
    part<QAbstractButton>(view, "tab_postProcessing")->click();
    part<QAbstractButton>(view, "postProcessingCheck")->click();
    settle(300);
    keepScreenshot(view, "session-post-processing-off");

    // --- Save & Close: the key is checked by the loopback service, everything is stored, the window goes.
    part<QAbstractButton>(view, "saveAndCloseButton")->click();
    ASSERT_TRUE(waitUntil([] { return openSettingsWindow() == nullptr; }, 10000))
        << "the window stayed open: " << model.errorMessage().toStdString();
    const QList<LoopbackHttpServer::Request> checks = server.takeRequests();
    ASSERT_EQ(checks.size(), 1);
    EXPECT_EQ(checks[0].method, "GET");
    EXPECT_EQ(checks[0].path, "/openai/v1/models");
    EXPECT_EQ(checks[0].header("Authorization"), "Bearer " + typedKey.toUtf8());

    UserSettings stored(UserSettings::openStandardStore(), std::make_shared<SecretServiceCredentialStore>());
    stored.load();
    EXPECT_EQ(stored.apiKey, typedKey);
    EXPECT_EQ(stored.hotKey, controlOption);
    EXPECT_FALSE(stored.postProcessingEnabled);

    // --- A dictation with the saved shortcut and key, into another program's text field.
    TargetProgram target(QStringLiteral(TALVEX_QT_TARGET));
    ASSERT_TRUE(target.isReady());
    target.focus("plain");
    ASSERT_TRUE(target.activate());

    keyboard.press(xkey::controlL);
    keyboard.press(xkey::altL);
    ASSERT_TRUE(waitUntil([&] { return model.isDictating(); }, 5000)) << model.errorMessage().toStdString();
    QProcess speech;
    speech.start(QStringLiteral("sh"),
                 {QStringLiteral("-c"), QStringLiteral("espeak-ng -v en-us --stdout 'hello from the settings "
                                                       "window' | paplay -d vmic_sink")});
    waitUntil([&] { return speech.state() == QProcess::NotRunning; }, 8000);
    settle(200);
    keyboard.release(xkey::altL);
    keyboard.release(xkey::controlL);
    ASSERT_TRUE(waitUntil([&] { return !model.isDictating() && !model.isTranscribing(); }, 20000));

    QList<LoopbackHttpServer::Request> dictation = server.takeRequests();
    // The HEADs that warmed the connections while the shortcut was held carry nothing of the dictation.
    dictation.removeIf([](const LoopbackHttpServer::Request& request) { return request.method == "HEAD"; });
    ASSERT_EQ(dictation.size(), 1) << model.errorMessage().toStdString();
    EXPECT_EQ(dictation[0].path, "/openai/v1/audio/transcriptions");
    EXPECT_EQ(dictation[0].header("Authorization"), "Bearer " + typedKey.toUtf8());
    EXPECT_TRUE(dictation[0].body.contains("RIFF"));
    EXPECT_TRUE(
        dictation[0].body.contains(transcriptionModels::identifier(stored.transcriptionModel).toUtf8()));
    EXPECT_TRUE(waitUntil([&] { return target.text("plain") == QString::fromUtf8(transcript); }, 5000))
        << "target holds: " << target.text("plain").toStdString()
        << ", message: " << model.errorMessage().toStdString();
}

TEST_F(SettingsSession, ARestartedCopyWaitsForItsPredecessorInsteadOfHandingOver) {
    QProcess first;
    first.start(QStringLiteral(TALVEX_APP_EXECUTABLE), {});
    ASSERT_TRUE(waitUntil([&] { return instanceOwner() == uint(first.processId()); }, 10000))
        << "the first instance never took the name";

    // What "Restart App" starts: a copy told which process it replaces.
    QProcess restarted;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(relaunch::predecessorVariable),
                       QString::number(first.processId()));
    restarted.setProcessEnvironment(environment);
    restarted.start(QStringLiteral(TALVEX_APP_EXECUTABLE), {});
    ASSERT_TRUE(restarted.waitForStarted(5000));
    settle(1000);
    EXPECT_EQ(restarted.state(), QProcess::Running) << "the copy handed over to its predecessor and ended";
    EXPECT_EQ(instanceOwner(), uint(first.processId()));

    // The predecessor quits: the copy becomes the one instance.
    end(first);
    EXPECT_TRUE(waitUntil([&] { return instanceOwner() == uint(restarted.processId()); }, 10000));

    // An ordinary later launch still hands over to it and ends.
    QProcess later;
    later.start(QStringLiteral(TALVEX_APP_EXECUTABLE), {});
    EXPECT_TRUE(waitUntil([&] { return later.state() == QProcess::NotRunning; }, 10000));
    EXPECT_EQ(later.exitCode(), 0);
    EXPECT_EQ(instanceOwner(), uint(restarted.processId()));
    end(later);
    end(restarted);
}

} // namespace
