// One dictation through the program as built for the Linux desktop, in the headless sway session: the
// portal's shortcut (the stand-in) starts and stops the recording, speech is played into the virtual
// microphone, the loopback host answers, and the text lands in a native Wayland Qt window of another
// program, by the accessibility bus where the window is on it and by a paste through the virtual keyboard
// where it is not; either way the user's clipboard holds what it held before. Where the program's windows
// go through sway's XWayland, the recording island shows at the top centre meanwhile and leaves the keyboard
// focus with the target.

#include "integration/insertion/InsertionSession.h"
#include "integration/portal/MockPortal.h"
#include "main/LinuxComposition.h"
#include "models/HotKey.h"
#include "models/UserSettings.h"
#include "platform/linux/keyring/SecretServiceCredentialStore.h"
#include "platform/linux/portal/PortalShortcutSource.h"
#include "support/LoopbackHttpServer.h"
#include "support/ScopedEnv.h"
#include "support/WaitUntil.h"
#include "ui/island/RecordingIslandController.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QWidget>

#include <functional>
#include <optional>

namespace talvex {
namespace {

using testing::TargetProgram;
using testsupport::LoopbackHttpServer;
using testsupport::ScopedEnv;
using testsupport::settle;
using testsupport::waitUntil;

const HotKey ctrlAltSpace{keycodes::space, carbon::control | carbon::option, false, false};
const QString spokenText = QStringLiteral("dictation reaches a wayland window");
const QString transcript = QStringLiteral("Dictation reaches a Wayland window.");
const QString usersClipboard = QStringLiteral("what the user copied before");

// Runs a command line tool to its end, keeping this process's events flowing.
QByteArray run(const QString& program, const QStringList& arguments, int timeoutMs = 10000) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(5000) ||
        !waitUntil([&] { return process.state() == QProcess::NotRunning; }, timeoutMs)) {
        process.kill();
        process.waitForFinished(2000);
        return {};
    }
    return process.readAllStandardOutput();
}

// The process id of the window that has sway's keyboard focus; 0 when none has.
qint64 focusedWindowPid() {
    const std::function<qint64(const QJsonObject&)> find = [&](const QJsonObject& node) -> qint64 {
        if (node.value(QStringLiteral("focused")).toBool()) {
            return node.value(QStringLiteral("pid")).toInteger();
        }
        for (const char* children : {"nodes", "floating_nodes"}) {
            for (const QJsonValue child : node.value(QLatin1String(children)).toArray()) {
                if (const qint64 pid = find(child.toObject())) {
                    return pid;
                }
            }
        }
        return 0;
    };
    return find(QJsonDocument::fromJson(
                    run(QStringLiteral("swaymsg"), {QStringLiteral("-t"), QStringLiteral("get_tree")}))
                    .object());
}

struct Case {
    const char* name;
    bool targetOnAccessibilityBus;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class WaylandDictation : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        speechFolder_ = new QTemporaryDir;
        speech_ = speechFolder_->filePath(QStringLiteral("speech.wav"));
        run(QStringLiteral("espeak-ng"),
            {QStringLiteral("-v"), QStringLiteral("en-us"), QStringLiteral("-w"), speech_, spokenText});
    }
    static void TearDownTestSuite() {
        delete speechFolder_;
        speechFolder_ = nullptr;
    }

    void SetUp() override {
        // The program's windows go through the session's X server (standing in for XWayland), or, built
        // with the other main, stay on the Wayland platform as in a session without XWayland.
        ASSERT_TRUE(QGuiApplication::platformName() == QLatin1String("xcb") ||
                    QGuiApplication::platformName() == QLatin1String("wayland"))
            << QGuiApplication::platformName().toStdString();
        ASSERT_TRUE(home_.isValid());
        ASSERT_TRUE(QFileInfo(speech_).size() > 1000) << "espeak-ng made no speech";
        if (!mockPortalCanRun()) {
            GTEST_SKIP() << "the stand-in portal needs " TALVEX_SYSTEM_PYTHON
                            " with python3-dbus and python3-gi";
        }
        ASSERT_FALSE(portalOwned()) << "another program owns " << portalName.toStdString();
        keyring_.remove(QString::fromLatin1(settingskeys::groqApiKey));

        const auto store = UserSettings::openStandardStore();
        ASSERT_TRUE(store->fileName().startsWith(home_.path())) << store->fileName().toStdString();
        store->setValue(QString::fromLatin1(settingskeys::groqApiKey), QStringLiteral("gsk_wayland"));
        store->setValue(QString::fromLatin1(settingskeys::postProcessingEnabled), false);
        store->setValue(QString::fromLatin1(settingskeys::hotKey), ctrlAltSpace.toJson());
        store->sync();

        server_.setHandler("/openai/v1/audio/transcriptions", [](const LoopbackHttpServer::Request&) {
            return LoopbackHttpServer::Response::json(
                200, QJsonDocument(QJsonObject{{QStringLiteral("text"), transcript}}).toJson());
        });
        portal_ = std::make_unique<MockPortal>();
        ASSERT_TRUE(portal_->ready());

        {
            ScopedEnv nativeWayland("QT_QPA_PLATFORM", "wayland");
            std::optional<ScopedEnv> noBus;
            if (!GetParam().targetOnAccessibilityBus) {
                // A bus that is not there: the target's accessibility bridge stays off.
                noBus.emplace("AT_SPI_BUS_ADDRESS", QByteArray("unix:path=/nonexistent/at-spi"));
            }
            target_ = std::make_unique<TargetProgram>(QString::fromUtf8(TALVEX_QT_TARGET));
        }
        ASSERT_TRUE(target_->isReady());
        target_->set("plain", QString());
        target_->focus("plain");

        // The user's clipboard, held by another Wayland client (wl-copy serves it until replaced).
        run(QStringLiteral("wl-copy"), {usersClipboard});
        ASSERT_EQ(QString::fromUtf8(run(QStringLiteral("wl-paste"), {QStringLiteral("--no-newline")})),
                  usersClipboard);

        dependencies_ = makeLinuxDependencies(CloudEndpoints{server_.baseUrl(), server_.baseUrl()});
        portalSource_ = std::dynamic_pointer_cast<PortalShortcutSource>(dependencies_->hotKeyMonitor);
        island_ = std::dynamic_pointer_cast<RecordingIslandController>(dependencies_->recordingIsland);
        ASSERT_TRUE(island_);
        ASSERT_TRUE(portalSource_) << "the portal backend was not chosen";
        model_ = std::make_unique<AppModel>(std::move(*dependencies_));
        ASSERT_TRUE(
            waitUntil([&] { return portalSource_->status() == PortalShortcutSource::Status::Bound; }, 5000))
            << portalSource_->lastError().toStdString();
        model_->refreshPermissions();
        ASSERT_TRUE(model_->hasInputMonitoringPermission());
        ASSERT_TRUE(model_->hasAccessibilityPermission());
        ASSERT_TRUE(model_->hasMicrophonePermission());
    }

    void TearDown() override {
        model_.reset();
        portalSource_.reset();
        island_.reset();
        target_.reset();
        portal_.reset();
        keyring_.remove(QString::fromLatin1(settingskeys::groqApiKey));
    }

    void speak() {
        QProcess player;
        player.start(QStringLiteral("paplay"), {QStringLiteral("-d"), QStringLiteral("vmic_sink"), speech_});
        ASSERT_TRUE(player.waitForStarted(5000));
        ASSERT_TRUE(waitUntil([&] { return player.state() == QProcess::NotRunning; }, 15000));
        settle(300); // the tail of the speech still travels through the sound server
    }

    static QTemporaryDir* speechFolder_;
    static QString speech_;
    QTemporaryDir home_;
    ScopedEnv homeEnv_{"HOME", home_.path()};
    ScopedEnv configEnv_{"XDG_CONFIG_HOME", home_.filePath(QStringLiteral(".config"))};
    SecretServiceCredentialStore keyring_;
    LoopbackHttpServer server_;
    std::unique_ptr<MockPortal> portal_;
    std::unique_ptr<TargetProgram> target_;
    std::optional<AppModelDependencies> dependencies_;
    std::shared_ptr<PortalShortcutSource> portalSource_;
    std::shared_ptr<RecordingIslandController> island_;
    std::unique_ptr<AppModel> model_;
};

QTemporaryDir* WaylandDictation::speechFolder_ = nullptr;
QString WaylandDictation::speech_;

TEST_P(WaylandDictation, TheTextLandsInTheNativeWindowAndTheClipboardIsKept) {
    ASSERT_EQ(focusedWindowPid(), target_->pid()) << "the target does not have the keyboard focus";
    portal_->press(QStringLiteral("dictate"));
    ASSERT_TRUE(waitUntil([&] { return model_->isDictating(); }, 5000))
        << model_->errorMessage().toStdString();
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        ASSERT_TRUE(waitUntil([&] { return island_->panel() && island_->panel()->isVisible(); }, 3000));
        settle(300); // a window manager would have moved and focused a window it manages by now
        const QWidget* panel = island_->panel();
        EXPECT_EQ(panel->geometry(),
                  RecordingIslandController::placement(panel->screen()->availableGeometry()))
            << "the island is not at the top centre";
        EXPECT_EQ(focusedWindowPid(), target_->pid()) << "the island took the keyboard focus";
    }
    speak();
    portal_->release(QStringLiteral("dictate"));

    ASSERT_TRUE(waitUntil([&] { return target_->text("plain") == transcript; }, 20000))
        << "field holds: " << target_->text("plain").toStdString()
        << ", message: " << model_->errorMessage().toStdString() << ", uploads: " << server_.requests().size()
        << ", transcribing: " << model_->isTranscribing();
    EXPECT_TRUE(waitUntil([&] { return !model_->isTranscribing(); }, 5000));
    EXPECT_FALSE(model_->hasErrorMessage()) << model_->errorMessage().toStdString();
    // The paste's restore runs half a second after the keystroke.
    EXPECT_TRUE(waitUntil(
        [&] {
            return QString::fromUtf8(run(QStringLiteral("wl-paste"), {QStringLiteral("--no-newline")})) ==
                   usersClipboard;
        },
        3000))
        << "the clipboard holds: " << run(QStringLiteral("wl-paste"), {}).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Sway, WaylandDictation,
                         ::testing::Values(Case{"OnTheAccessibilityBus", true}, Case{"PastedByKeys", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace talvex
