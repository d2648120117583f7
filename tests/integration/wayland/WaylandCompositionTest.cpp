// The program as built for the Linux desktop, started in the headless sway session (Qt on its Wayland
// platform): which shortcut backend it picks, and whether what it then says about input monitoring is
// true. Each test gets a settings file of its own; the portal, when there is one, is the stand-in.

#include "integration/portal/MockPortal.h"
#include "main/LinuxComposition.h"
#include "models/HotKey.h"
#include "models/UserSettings.h"
#include "platform/linux/evdev/EvdevKeyEventSource.h"
#include "platform/linux/keyring/SecretServiceCredentialStore.h"
#include "platform/linux/portal/PortalListenAccess.h"
#include "platform/linux/portal/PortalShortcutSource.h"
#include "support/ScopedEnv.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <optional>

namespace talvex {
namespace {

using testsupport::ScopedEnv;
using testsupport::settle;
using testsupport::waitUntil;

const HotKey ctrlAltSpace{keycodes::space, carbon::control | carbon::option, false, false};
// Nothing listens there: a dictation that gets as far as uploading fails at once.
const QString noServer = QStringLiteral("http://127.0.0.1:9");

QString backendOf(const AppModelDependencies& d) {
    if (std::dynamic_pointer_cast<PortalListenAccess>(d.keyEventSource)) {
        return QStringLiteral("portal");
    }
    if (std::dynamic_pointer_cast<evdev::EvdevKeyEventSource>(d.keyEventSource)) {
        return QStringLiteral("evdev");
    }
    return QStringLiteral("x11");
}

bool hasEventNodes() {
    return !QDir(QStringLiteral("/dev/input")).entryList({QStringLiteral("event*")}, QDir::System).isEmpty();
}

class WaylandComposition : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("wayland"));
        ASSERT_EQ(qEnvironmentVariable("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
        ASSERT_TRUE(home_.isValid());
        ASSERT_FALSE(portalOwned()) << "another program owns " << portalName.toStdString();
        keyring_.remove(QString::fromLatin1(settingskeys::groqApiKey));
    }

    void TearDown() override {
        model_.reset();
        portalSource_.reset();
        portal_.reset();
        keyring_.remove(QString::fromLatin1(settingskeys::groqApiKey));
    }

    // The settings file as the user left it: an API key (moved into the keyring at start), no
    // post-processing, and the given values.
    void seedSettings(const QVariantMap& values) {
        const auto store = UserSettings::openStandardStore();
        ASSERT_TRUE(store->fileName().startsWith(home_.path())) << store->fileName().toStdString();
        store->setValue(QString::fromLatin1(settingskeys::groqApiKey), QStringLiteral("gsk_wayland_key"));
        store->setValue(QString::fromLatin1(settingskeys::postProcessingEnabled), false);
        for (auto it = values.begin(); it != values.end(); ++it) {
            store->setValue(it.key(), it.value());
        }
        store->sync();
    }

    void startPortal(const QStringList& options = {}) {
        if (!mockPortalCanRun()) {
            GTEST_SKIP() << "the stand-in portal needs " TALVEX_SYSTEM_PYTHON
                            " with python3-dbus and python3-gi";
        }
        portal_ = std::make_unique<MockPortal>(options);
        ASSERT_TRUE(portal_->ready());
    }

    // The program's own construction, as main() does it.
    void startProgram() {
        AppModelDependencies d = makeLinuxDependencies(CloudEndpoints{noServer, noServer});
        backend_ = backendOf(d);
        portalSource_ = std::dynamic_pointer_cast<PortalShortcutSource>(d.hotKeyMonitor);
        model_ = std::make_unique<AppModel>(std::move(d));
        settle(100); // whatever the start posted to the event loop
    }

    QTemporaryDir home_;
    ScopedEnv homeEnv_{"HOME", home_.path()};
    ScopedEnv configEnv_{"XDG_CONFIG_HOME", home_.filePath(QStringLiteral(".config"))};
    SecretServiceCredentialStore keyring_;
    std::unique_ptr<MockPortal> portal_;
    QString backend_;
    std::shared_ptr<PortalShortcutSource> portalSource_;
    std::unique_ptr<AppModel> model_;
};

// Starts where input monitoring cannot be had; what the program then says.
struct RefusedCase {
    const char* name;
    QVariantMap settings;
    QStringList portalOptions; // the stand-in portal runs with these; none runs when empty
    QString backend;
    // Each must be in the guidance shown for input monitoring.
    QStringList guidance;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.name;
}

class WaylandRefused : public WaylandComposition, public ::testing::WithParamInterface<RefusedCase> {};

const QString hotKeyKey = QString::fromLatin1(settingskeys::hotKey);
const QString directKey = QString::fromLatin1(settingskeys::readKeyboardsDirectly);

const RefusedCase refusedCases[] = {
    {"NoPortalOnTheBus",
     {{hotKeyKey, ctrlAltSpace.toJson()}},
     {},
     QStringLiteral("portal"),
     {QStringLiteral("No desktop portal is running"), QStringLiteral("reading the keyboards directly")}},
    {"PortalWithoutGlobalShortcuts",
     {{hotKeyKey, ctrlAltSpace.toJson()}},
     {QStringLiteral("--without-shortcuts")},
     QStringLiteral("portal"),
     {QStringLiteral("does not offer global shortcuts"), QStringLiteral("reading the keyboards directly")}},
    // The keyboards read directly: as root every node opens, so what is missing here is a keyboard.
    {"KeyboardsReadDirectly",
     {{directKey, true}, {hotKeyKey, ctrlAltSpace.toJson()}},
     {},
     QStringLiteral("evdev"),
     {hasEventNodes() ? QStringLiteral("input group")
                      : QStringLiteral("No keyboard was found under /dev/input")}},
};

TEST_P(WaylandRefused, InputMonitoringIsNotGrantedAndTheGuidanceSaysWhatToDo) {
    const RefusedCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(seedSettings(c.settings));
    if (!c.portalOptions.isEmpty()) {
        ASSERT_NO_FATAL_FAILURE(startPortal(c.portalOptions));
        if (IsSkipped()) {
            return;
        }
    }
    startProgram();
    ASSERT_EQ(backend_, c.backend);
    if (c.backend == QLatin1String("evdev") && hasEventNodes() && model_->hasInputMonitoringPermission()) {
        GTEST_SKIP() << "a keyboard under /dev/input is readable here";
    }

    EXPECT_FALSE(model_->hasInputMonitoringPermission())
        << "input monitoring reads as granted; guidance: " << model_->inputMonitoringGuidance().toStdString();
    model_->refreshPermissions();
    EXPECT_FALSE(model_->hasInputMonitoringPermission());
    const QString guidance = model_->inputMonitoringGuidance();
    for (const QString& part : c.guidance) {
        EXPECT_TRUE(guidance.contains(part))
            << "\"" << part.toStdString() << "\" is not in: " << guidance.toStdString();
    }
    // The others are there: the sound server's microphone and the X server's keystrokes.
    EXPECT_TRUE(model_->hasMicrophonePermission());
    EXPECT_TRUE(model_->hasAccessibilityPermission());
}

INSTANTIATE_TEST_SUITE_P(Sway, WaylandRefused, ::testing::ValuesIn(refusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Shortcut shapes the portal cannot bind are refused before it is asked, in the portal client's own words:
// the shortcut is not usable and the popover says why, while input monitoring has nothing to ask for.
TEST_F(WaylandComposition, ShapesThePortalCannotBindAreNamedAsTheShortcutsProblem) {
    struct Shape {
        const char* name;
        QVariantMap settings;
        QStringList problem; // each must be in what the popover says
    };
    const Shape shapes[] = {
        // Kept from an X11 session: a new installation gets a shortcut with a key here.
        {"StoredCtrlSuper",
         {{hotKeyKey, HotKey::controlSuper().toJson()}},
         {QStringLiteral("cannot use modifier keys alone"), QStringLiteral("the evdev backend")}},
        {"StoredFn", {{hotKeyKey, HotKey{63, 0, true, false}.toJson()}}, {QStringLiteral("fn key")}},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        ASSERT_NO_FATAL_FAILURE(seedSettings(shape.settings));
        startProgram();
        ASSERT_EQ(backend_, QStringLiteral("portal"));
        ASSERT_TRUE(waitUntil([&] { return !model_->shortcutProblem().isEmpty(); }, 5000));
        EXPECT_FALSE(model_->hasUsableShortcut());
        for (const QString& part : shape.problem) {
            EXPECT_TRUE(model_->shortcutProblem().contains(part)) << model_->shortcutProblem().toStdString();
        }
        model_.reset();
        portalSource_.reset();
    }
}

TEST_F(WaylandComposition, ThePortalBindsTheShortcutAndItsPressesRecord) {
    ASSERT_NO_FATAL_FAILURE(seedSettings({{hotKeyKey, ctrlAltSpace.toJson()}}));
    ASSERT_NO_FATAL_FAILURE(startPortal());
    if (IsSkipped()) {
        return;
    }
    startProgram();
    ASSERT_EQ(backend_, QStringLiteral("portal"));
    ASSERT_TRUE(portalSource_);
    ASSERT_TRUE(
        waitUntil([&] { return portalSource_->status() == PortalShortcutSource::Status::Bound; }, 5000))
        << portalSource_->lastError().toStdString();
    EXPECT_EQ(portal_->calls(QStringLiteral("BindShortcuts")).size(), 1);
    model_->refreshPermissions();
    EXPECT_TRUE(model_->hasInputMonitoringPermission());
    EXPECT_TRUE(model_->inputMonitoringGuidance().isEmpty())
        << model_->inputMonitoringGuidance().toStdString();
    EXPECT_TRUE(model_->errorMessage().isEmpty()) << model_->errorMessage().toStdString();

    portal_->press(QStringLiteral("dictate"));
    ASSERT_TRUE(waitUntil([&] { return model_->isDictating(); }, 5000))
        << model_->errorMessage().toStdString();
    portal_->release(QStringLiteral("dictate"));
    EXPECT_TRUE(waitUntil([&] { return !model_->isDictating(); }, 5000));
}

} // namespace
} // namespace talvex
