// The whole shortcut path of a Wayland session through the stand-in portal: the application model with the
// portal as its shortcut, cancel and input-monitoring source, the rest of the pipeline faked. Pressing the
// bound shortcut records, letting go inserts the text, the cancel shortcut cancels, and a refused dialog
// reaches the user in the portal's words while input monitoring reads as not granted.

#include "MockPortal.h"
#include "app/AppModel.h"
#include "platform/linux/portal/PortalListenAccess.h"
#include "platform/linux/portal/PortalShortcutSource.h"
#include "support/AppModelRig.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

namespace talvex {
namespace {

using testsupport::waitUntil;

const HotKey ctrlAltSpace{keycodes::space, carbon::control | carbon::option, false, false};

class PortalDictationTest : public MockPortalTest {
protected:
    void startModel(const QString& bindAnswer, bool storedShortcut = true) {
        portal_ = std::make_unique<MockPortal>();
        ASSERT_TRUE(portal_->ready());
        portal_->setBindAnswer(bindAnswer);
        rig_.seedApiKey(QStringLiteral("gsk_good"));
        rig_.store->setValue(QStringLiteral("llm.postProcessingEnabled"), false);
        if (storedShortcut) {
            rig_.store->setValue(QStringLiteral("app.hotKey"), ctrlAltSpace.toJson());
        }
        source_ = std::make_shared<PortalShortcutSource>();
        AppModelDependencies d = rig_.dependencies();
        d.hotKeyMonitor = source_;
        d.escapeKeyMonitor = source_->cancelMonitor();
        d.keyEventSource = std::make_shared<PortalListenAccess>(source_);
        model_ = std::make_unique<AppModel>(d);
    }

    void TearDown() override {
        model_.reset();
        source_.reset();
        portal_.reset();
    }

    fakes::Rig rig_;
    std::unique_ptr<MockPortal> portal_;
    std::shared_ptr<PortalShortcutSource> source_;
    std::unique_ptr<AppModel> model_;
};

} // namespace

TEST_F(PortalDictationTest, TheBoundShortcutDictatesAndTheCancelShortcutCancels) {
    ASSERT_NO_FATAL_FAILURE(startModel(QStringLiteral("accept")));
    ASSERT_TRUE(waitUntil([&] { return source_->status() == PortalShortcutSource::Status::Bound; }, 5000))
        << source_->lastError().toStdString();
    EXPECT_TRUE(model_->hasInputMonitoringPermission());

    portal_->press(QStringLiteral("dictate"));
    ASSERT_TRUE(waitUntil([&] { return model_->isDictating(); }, 5000))
        << model_->errorMessage().toStdString();
    rig_.capture->deliver(QByteArray(32000, '\x01'));
    portal_->release(QStringLiteral("dictate"));
    ASSERT_TRUE(waitUntil([&] { return !rig_.inserter->inserted.isEmpty(); }, 5000))
        << model_->errorMessage().toStdString();
    EXPECT_TRUE(waitUntil([&] { return !model_->isTranscribing(); }, 5000));

    portal_->press(QStringLiteral("dictate"));
    ASSERT_TRUE(waitUntil([&] { return model_->isDictating(); }, 5000));
    portal_->press(QStringLiteral("cancel"));
    ASSERT_TRUE(waitUntil([&] { return !model_->isDictating(); }, 5000));
    portal_->release(QStringLiteral("dictate"));
    testsupport::settle(200);
    EXPECT_EQ(rig_.transcriber->calls.size(), 1) << "a cancelled recording uploads nothing";
}

// A new installation gets a shortcut the portal can bind (no desktop binds a chord of modifiers alone), and
// the views name it in the desktop's words. A Ctrl+Super kept from an X11 session is refused with the
// choices; this is no refusal of access, so a shortcut with a key saved next binds at once.
TEST_F(PortalDictationTest,
       ANewInstallationGetsABindableShortcutAndAStoredModifierPairIsRefusedWithTheChoices) {
    ASSERT_NO_FATAL_FAILURE(startModel(QStringLiteral("accept"), false));
    EXPECT_EQ(model_->settings().hotKey, PortalShortcutSource::defaultPortalHotKey());
    ASSERT_TRUE(waitUntil([&] { return source_->status() == PortalShortcutSource::Status::Bound; }, 5000))
        << source_->lastError().toStdString();
    EXPECT_TRUE(model_->hasUsableShortcut());
    EXPECT_EQ(model_->shortcutKeyNames(), QStringLiteral("CTRL+LOGO+space")); // the stand-in's description
    EXPECT_EQ(model_->cancelHint(), QStringLiteral("CTRL+LOGO+BackSpace"));
    TearDown();

    ASSERT_NO_FATAL_FAILURE(startModel(QStringLiteral("accept"), false));
    model_->settings().hotKey = HotKey::controlSuper();
    model_->saveSettings();
    EXPECT_FALSE(model_->hasUsableShortcut());
    EXPECT_TRUE(model_->shortcutProblem().contains(QLatin1String("modifier keys alone")))
        << model_->shortcutProblem().toStdString();
    EXPECT_TRUE(model_->shortcutProblem().contains(QLatin1String("evdev")));
    EXPECT_TRUE(model_->hasInputMonitoringPermission());

    model_->settings().hotKey = ctrlAltSpace;
    model_->saveSettings();
    ASSERT_TRUE(waitUntil([&] { return source_->status() == PortalShortcutSource::Status::Bound; }, 5000))
        << source_->lastError().toStdString();
    EXPECT_TRUE(model_->hasUsableShortcut());
    portal_->press(QStringLiteral("dictate"));
    ASSERT_TRUE(waitUntil([&] { return model_->isDictating(); }, 5000))
        << model_->errorMessage().toStdString();
    portal_->release(QStringLiteral("dictate"));
    EXPECT_TRUE(waitUntil([&] { return !model_->isDictating(); }, 5000));
}

// KWin: Escape pressed over the held chord ends the chord a millisecond before the cancel chord arrives.
TEST_F(PortalDictationTest, ACancelJustAfterTheReleaseStillCancelsTheRecording) {
    ASSERT_NO_FATAL_FAILURE(startModel(QStringLiteral("accept")));
    ASSERT_TRUE(waitUntil([&] { return source_->status() == PortalShortcutSource::Status::Bound; }, 5000));
    portal_->press(QStringLiteral("dictate"));
    ASSERT_TRUE(waitUntil([&] { return model_->isDictating(); }, 5000));
    rig_.capture->deliver(QByteArray(32000, '\x01'));
    portal_->release(QStringLiteral("dictate"));
    portal_->press(QStringLiteral("cancel"));
    ASSERT_TRUE(waitUntil([&] { return !model_->isDictating(); }, 5000));
    testsupport::settle(300);
    EXPECT_TRUE(rig_.transcriber->calls.empty()) << "a cancelled recording uploads nothing";
    EXPECT_TRUE(rig_.inserter->inserted.isEmpty());
}

TEST_F(PortalDictationTest, ARefusedDialogIsShownInThePortalsWordsAndInputMonitoringIsNotGranted) {
    ASSERT_NO_FATAL_FAILURE(startModel(QStringLiteral("cancel")));
    ASSERT_TRUE(waitUntil([&] { return source_->status() == PortalShortcutSource::Status::Failed; }, 5000));
    EXPECT_TRUE(model_->errorMessage().contains(QLatin1String("dialog was cancelled")))
        << model_->errorMessage().toStdString();
    model_->refreshPermissions();
    EXPECT_FALSE(model_->hasInputMonitoringPermission());
    EXPECT_TRUE(model_->inputMonitoringGuidance().contains(QLatin1String("KDE Plasma 5.27")));

    // Asking for the permission shows the desktop's dialog again; this time the user accepts.
    portal_->setBindAnswer(QStringLiteral("accept"));
    model_->requestPermissions();
    ASSERT_TRUE(waitUntil([&] { return source_->status() == PortalShortcutSource::Status::Bound; }, 5000));
    model_->refreshPermissions();
    EXPECT_TRUE(model_->hasInputMonitoringPermission());
}

} // namespace talvex
