// Press once to start, again to stop: the model's side. How the monitor turns keys into presses is in
// tests/unit/input; here the presses, releases, Escape, the limit and a change of the setting meet a
// recording.

#include "app/InputMonitorAdapters.h"
#include "support/AppModelRig.h"
#include "support/WaitUntil.h"
#include "support/fakes/FakeKeyEventSource.h"

#include <gtest/gtest.h>

#include <QMetaObject>

#include <string>
#include <vector>

using namespace talvex;
using namespace talvex::fakes;
using talvex::testsupport::settle;
using talvex::testsupport::waitUntil;

namespace {

const QByteArray someAudio(3200, '\x02');

// What can happen to a recording from outside. Most actions call a fake's callback; the limit and
// the two saves act on the model itself.
enum class Do {
    press,
    release,
    tap,   // a press and its release before the model has run either
    audio, // the microphone delivers a little
    escape,
    limit, // the limit of a toggled recording is reached
    saveHold,
    saveToggle,
};

// One action and the state expected once it has settled. The upload count is a running total: the
// same number as in the step before means that nothing was sent.
struct Step {
    Do action;
    bool recording;
    int uploads; // transcriptions sent so far
};

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. The toggle flag is the setting stored before the model is built.
struct Script {
    std::string name;
    bool toggle;
    std::vector<Step> steps;
};

std::vector<Script> scripts() {
    using enum Do;
    // In the quick tap script, the first tap queues press and release together: the press starts
    // the recording and the release is ignored, giving true and 0. The second tap's press stops it
    // and sends the audio, giving false and 1.
    return {
        {"PressStartsReleaseIsIgnoredSecondPressStopsAndTranscribes",
         true,
         {{press, true, 0}, {audio, true, 0}, {release, true, 0}, {press, false, 1}, {release, false, 1}}},
        {"QuickTapStartsAndKeepsRecording", true, {{tap, true, 0}, {audio, true, 0}, {tap, false, 1}}},
        {"EscapeCancelsAndTheNextPressStartsAnew",
         true,
         {{press, true, 0},
          {audio, true, 0},
          {escape, false, 0},
          {press, true, 0},
          {audio, true, 0},
          {press, false, 1}}},
        {"LimitStopsAndTranscribes",
         true,
         {{press, true, 0}, {audio, true, 0}, {limit, false, 1}, {release, false, 1}, {press, true, 1}}},
        {"HoldModeKeepsHoldingToTalk",
         false,
         {{press, true, 0}, {audio, true, 0}, {press, true, 0}, {release, false, 1}, {release, false, 1}}},
        // A recording keeps the mode it started in: switched to holding, the toggled one still ends at
        // the next press (its release then finds nothing); the next one is held.
        {"SwitchedToHoldMidRecordingEndsAtTheNextPress",
         true,
         {{press, true, 0},
          {audio, true, 0},
          {saveHold, true, 0},
          {release, true, 0},
          {press, false, 1},
          {release, false, 1},
          {press, true, 1},
          {audio, true, 1},
          {release, false, 2}}},
        // Switched to presses while held, the monitor reports no release of it: the next press ends it.
        {"SwitchedToTogglingWhileHeldEndsAtTheNextPress",
         false,
         {{press, true, 0}, {audio, true, 0}, {saveToggle, true, 0}, {press, false, 1}, {press, true, 1}}},
    };
}

class ToggleScriptTest : public ::testing::TestWithParam<Script> {
protected:
    Rig rig;
    std::unique_ptr<AppModel> model;

    // The fake's list is shared with the thread that transcribes, so it is read under the fake's
    // mutex.
    int uploads() {
        QMutexLocker lock(&rig.transcriber->mutex);
        return int(rig.transcriber->calls.size());
    }
    // The limit lasts minutes, so its signal is raised by hand. QTimer's timeout signal is private
    // and cannot be emitted directly, hence the call by name. The timer itself does not expire
    // through this; the model has to stop it, which the script's check on isActive proves.
    void fireLimit() {
        ASSERT_TRUE(model->toggleLimitTimer().isActive());
        ASSERT_TRUE(QMetaObject::invokeMethod(const_cast<QTimer*>(&model->toggleLimitTimer()), "timeout"));
    }
    // The new mode is expected on the monitor without settling, so saveSettings must pass it on
    // before it returns.
    void save(bool toggle) {
        model->settings().pressToToggle = toggle;
        model->saveSettings();
        EXPECT_EQ(rig.hotKeys->toggleMode, toggle) << "the monitor is told at once";
    }
};

TEST_P(ToggleScriptTest, RecordingFollowsTheScript) {
    rig.seedApiKey(QStringLiteral("gsk_good"));
    rig.store->setValue(QString::fromLatin1(settingskeys::pressToToggle), GetParam().toggle);
    rig.store->setValue(QStringLiteral("llm.postProcessingEnabled"), false);
    model = std::make_unique<AppModel>(rig.dependencies());
    // The stored mode must have reached the monitor during construction, before the first press.
    ASSERT_EQ(rig.hotKeys->toggleMode, GetParam().toggle);

    int index = 0;
    // The mode the current recording started in, which may differ from the setting. When a toggled
    // recording is switched to holding, this stays true, so the limit must keep running until that
    // recording ends; the next press sets it to false.
    bool toggledRecording = false;
    for (const Step& step : GetParam().steps) {
        const bool wasRecording = model->isDictating();
        switch (step.action) {
        case Do::press:
            rig.hotKeys->keyDown();
            break;
        case Do::release:
            rig.hotKeys->keyUp();
            break;
        case Do::tap:
            rig.hotKeys->keyDown();
            rig.hotKeys->keyUp();
            break;
        case Do::audio:
            rig.capture->deliver(someAudio);
            break;
        case Do::escape:
            rig.escape->escape();
            break;
        case Do::limit:
            fireLimit();
            break;
        case Do::saveHold:
        case Do::saveToggle:
            save(step.action == Do::saveToggle);
            break;
        }
        // The result is not checked, as the expectations below report a miss with the step's
        // number. A step that changes nothing passes this wait at once, so the settle after it
        // gives a wrong reaction time to appear.
        waitUntil([&] { return model->isDictating() == step.recording && uploads() == step.uploads; }, 2000);
        settle();
        EXPECT_EQ(model->isDictating(), step.recording) << "step " << index;
        EXPECT_EQ(uploads(), step.uploads) << "step " << index;
        // Recording now but not before means this step started it, so the setting read here is the
        // one it started with.
        if (step.recording && !wasRecording) {
            toggledRecording = model->settings().pressToToggle;
            EXPECT_EQ(rig.island->elapsedTime, toggledRecording) << "the island's time, step " << index;
        }
        EXPECT_EQ(model->toggleLimitTimer().isActive(), step.recording && toggledRecording)
            << "the limit runs exactly while a toggled recording does, step " << index;
        ++index;
    }
    // A script may end just after an upload began; this lets it finish before the model and the
    // rig go away.
    waitUntil([&] { return !model->isTranscribing(); });
}

INSTANTIATE_TEST_SUITE_P(Toggle, ToggleScriptTest, ::testing::ValuesIn(scripts()),
                         [](const auto& info) { return info.param.name; });

// A missing value and the out-of-range values 0 and 500 all fall back to 15 minutes, while 3 and
// 120 are taken as stored. An invalid QVariant stands for a setting that was not written.
TEST(ToggleLimit, IsTheStoredMinutesAndArmedOnlyWhileRecording) {
    struct Case {
        QVariant stored;
        int expectedMinutes;
    };
    const Case cases[] = {{QVariant(), 15}, {3, 3}, {120, 120}, {0, 15}, {500, 15}};
    for (const Case& c : cases) {
        // A fresh rig for each case, so that no stored limit carries over to the next.
        Rig rig;
        rig.seedApiKey(QStringLiteral("gsk_good"));
        rig.store->setValue(QString::fromLatin1(settingskeys::pressToToggle), true);
        if (c.stored.isValid()) {
            rig.store->setValue(QString::fromLatin1(settingskeys::toggleLimitMinutes), c.stored);
        }
        AppModel model(rig.dependencies());
        EXPECT_FALSE(model.toggleLimitTimer().isActive()) << "nothing runs at idle";
        rig.hotKeys->keyDown();
        ASSERT_TRUE(waitUntil([&] { return model.isDictating(); }));
        EXPECT_TRUE(model.toggleLimitTimer().isActive());
        EXPECT_TRUE(model.toggleLimitTimer().isSingleShot());
        // The interval is in milliseconds: 3 stored minutes give 180'000, the fallback of 15 gives
        // 900'000.
        EXPECT_EQ(model.toggleLimitTimer().interval(), c.expectedMinutes * 60'000)
            << c.stored.toString().toStdString();
        rig.escape->escape();
        ASSERT_TRUE(waitUntil([&] { return !model.isDictating(); }));
        EXPECT_FALSE(model.toggleLimitTimer().isActive());
    }
}

// Through the real monitor over an in-memory keyboard: the default shortcut Ctrl+Super tapped starts and
// stops; typing a shortcut that begins with it (Ctrl+Super+L) does neither.
class ToggleKeyboardTest : public ::testing::Test {
protected:
    static constexpr std::uint32_t leftControl = 59, leftSuper = 55, letterL = 37;
    static constexpr std::uint64_t ctl = eventflags::control, cmd = eventflags::command;
    Rig rig;
    // One source feeds both monitors, so a key event reaches the shortcut and the Escape handling
    // as it would from one keyboard.
    std::shared_ptr<FakeKeyEventSource> keys = std::make_shared<FakeKeyEventSource>();
    std::unique_ptr<AppModel> model;

    // Replaces the rig's fake monitors with the real adapters, so presses must come through the
    // key source here and not through rig.hotKeys. No shortcut is stored, which leaves the default
    // one in force.
    void SetUp() override {
        rig.seedApiKey(QStringLiteral("gsk_good"));
        rig.store->setValue(QString::fromLatin1(settingskeys::pressToToggle), true);
        rig.store->setValue(QStringLiteral("llm.postProcessingEnabled"), false);
        AppModelDependencies d = rig.dependencies();
        d.keyEventSource = keys;
        d.hotKeyMonitor = std::make_shared<HotKeyMonitorAdapter>(keys);
        d.escapeKeyMonitor = std::make_shared<EscapeKeyMonitorAdapter>(keys);
        model = std::make_unique<AppModel>(std::move(d));
    }
    // Each event carries the modifiers still held after it: Control down gives ctl, Super down
    // adds cmd, Super up leaves ctl, Control up leaves 0.
    void tapChord() {
        keys->flagsChanged(leftControl, ctl);
        keys->flagsChanged(leftSuper, ctl | cmd);
        keys->flagsChanged(leftSuper, ctl);
        keys->flagsChanged(leftControl, 0);
        settle();
    }
    // The same modifier events as in tapChord with L pressed and released in the middle, so that
    // key is the whole difference between a tap and another program's shortcut.
    void typeControlSuperL() {
        keys->flagsChanged(leftControl, ctl);
        keys->flagsChanged(leftSuper, ctl | cmd);
        keys->keyDown(letterL, ctl | cmd);
        keys->keyUp(letterL, ctl | cmd);
        keys->flagsChanged(leftSuper, ctl);
        keys->flagsChanged(leftControl, 0);
        settle();
    }
};

TEST_F(ToggleKeyboardTest, TapsStartAndStopAndAChordTypedWithTheShortcutDoesNeither) {
    // Typed once while idle and once while recording, because a chord mistaken for a tap would
    // start a recording in the first case and stop it in the second.
    typeControlSuperL();
    EXPECT_FALSE(model->isDictating()) << "Ctrl+Super+L started a recording";

    tapChord();
    ASSERT_TRUE(model->isDictating());
    rig.capture->deliver(someAudio);
    typeControlSuperL();
    EXPECT_TRUE(model->isDictating()) << "Ctrl+Super+L stopped the recording";

    tapChord();
    EXPECT_FALSE(model->isDictating());
    ASSERT_TRUE(waitUntil([&] { return !model->isTranscribing() && !rig.island->visible; }));
    EXPECT_EQ(rig.inserter->inserted, QStringList{QStringLiteral("hello world")});
}

TEST_F(ToggleKeyboardTest, EscapeCancelsAToggledRecording) {
    tapChord();
    ASSERT_TRUE(model->isDictating());
    rig.capture->deliver(someAudio);
    keys->keyDown(keycodes::escape);
    settle();
    EXPECT_FALSE(model->isDictating());
    EXPECT_FALSE(model->toggleLimitTimer().isActive());
    // Extra time for an upload started by mistake to show up.
    settle(50);
    QMutexLocker lock(&rig.transcriber->mutex);
    EXPECT_TRUE(rig.transcriber->calls.isEmpty());
}

TEST_F(ToggleKeyboardTest, HoldingAppliesAgainAfterTheSettingIsTurnedOffWithoutRestart) {
    model->settings().pressToToggle = false;
    model->saveSettings();
    // The keys go down and stay down: with holding in force this alone must start the recording.
    keys->flagsChanged(leftControl, ctl);
    keys->flagsChanged(leftSuper, ctl | cmd);
    ASSERT_TRUE(waitUntil([&] { return model->isDictating(); })) << "holding no longer starts";
    rig.capture->deliver(someAudio);
    // Letting go of Super is enough to end it, although Control is still held, because the
    // shortcut is no longer complete.
    keys->flagsChanged(leftSuper, ctl);
    settle();
    EXPECT_FALSE(model->isDictating()) << "letting go no longer stops";
    waitUntil([&] { return !model->isTranscribing(); });
}

} // namespace
