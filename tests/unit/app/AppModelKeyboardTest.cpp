// The model driven through the real keyboard monitors, over an in-memory key source.

#include "app/InputMonitorAdapters.h"
#include "support/AppModelRig.h"
#include "support/WaitUntil.h"
#include "support/fakes/FakeKeyEventSource.h"

#include <gtest/gtest.h>

using namespace talvex;
using namespace talvex::fakes;
using talvex::testsupport::settle;
using talvex::testsupport::waitUntil;

namespace {

// Key codes passed as the first argument of flagsChanged(); the second argument is the modifier
// state once that key has changed.
constexpr std::uint32_t leftControl = 59;
constexpr std::uint32_t leftOption = 58;

class KeyboardWiringTest : public ::testing::Test {
protected:
    Rig rig;
    std::shared_ptr<fakes::FakeKeyEventSource> keys = std::make_shared<fakes::FakeKeyEventSource>();
    std::unique_ptr<AppModel> model;

    void SetUp() override {
        rig.seedApiKey(QStringLiteral("gsk_good"));
        rig.store->setValue(QStringLiteral("app.hotKey"),
                            HotKey{0, carbon::control | carbon::option, false, true}.toJson());
        // With post-processing off, the transcript itself is what gets inserted, and the first
        // test compares exactly that.
        rig.store->setValue(QStringLiteral("llm.postProcessingEnabled"), false);
        AppModelDependencies d = rig.dependencies();
        // One fake source feeds the model and both monitors, so a key sent by a test reaches the
        // shortcut and the Escape handling alike.
        d.keyEventSource = keys;
        d.hotKeyMonitor = std::make_shared<HotKeyMonitorAdapter>(keys);
        d.escapeKeyMonitor = std::make_shared<EscapeKeyMonitorAdapter>(keys);
        model = std::make_unique<AppModel>(std::move(d));
    }

    // The flags add up as the keys go down: control, then control and option. The result of the
    // wait is dropped here, so a test has to check isDictating() itself.
    void holdChord() {
        keys->flagsChanged(leftControl, eventflags::control);
        keys->flagsChanged(leftOption, eventflags::control | eventflags::option);
        waitUntil([&] { return model->isDictating(); });
    }
    void releaseChord() {
        keys->flagsChanged(leftOption, eventflags::control);
        keys->flagsChanged(leftControl, 0);
        settle();
    }
};

TEST_F(KeyboardWiringTest, ChordStartsAndStopsADictation) {
    holdChord();
    ASSERT_TRUE(model->isDictating());
    rig.capture->deliver(QByteArray(3200, '\x02'));
    releaseChord();
    EXPECT_FALSE(model->isDictating());
    ASSERT_TRUE(waitUntil([&] { return !model->isTranscribing() && !rig.island->visible; }));
    EXPECT_EQ(rig.inserter->inserted, QStringList{QStringLiteral("hello world")});
}

TEST_F(KeyboardWiringTest, EscapeWhileHoldingCancelsAndTheReleaseUploadsNothing) {
    holdChord();
    ASSERT_TRUE(model->isDictating());
    rig.capture->deliver(QByteArray(3200, '\x02'));
    keys->keyDown(keycodes::escape, eventflags::control | eventflags::option);
    settle();
    EXPECT_FALSE(model->isDictating());
    releaseChord();
    // An upload started by the release would need time to show up, so the check for none waits
    // first.
    settle(100);
    EXPECT_TRUE(rig.transcriber->calls.isEmpty());
    EXPECT_FALSE(model->isTranscribing());
}

TEST_F(KeyboardWiringTest, InputMonitoringGrantedLaterRegistersThroughThePoll) {
    keys->listenAccess = false;
    // The first model goes before SetUp() builds another on the same keys, this time with
    // listening refused from the start; hence no live tap.
    model.reset();
    SetUp();
    EXPECT_EQ(keys->liveTaps(), 0);
    model->startPermissionPolling();
    keys->listenAccess = true;
    ASSERT_TRUE(waitUntil([&] { return !model->isPermissionPollRunning(); }));
    holdChord();
    EXPECT_TRUE(model->isDictating());
}

} // namespace
