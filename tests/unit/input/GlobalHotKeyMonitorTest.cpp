/*
 * Tests the shortcut monitor on a fake event source, in hold mode, which reports press and
 * release, and in toggle mode, which reports presses only. Two parameterized suites replay tables
 * of events and compare the report after every single event. The fixture tests cover what
 * surrounds this: registering and replacing shortcuts, taps that get switched off, the watchdog
 * timer and callbacks that change the registration. An event goes from the source through the tap
 * to the monitor and on to the callbacks within one call, so results are read right after
 * delivery. Nothing is reported before a shortcut is registered.
 */
#include "input/GlobalHotKeyMonitor.h"
#include "support/fakes/FakeKeyEventSource.h"

#include <gtest/gtest.h>

#include <QMetaObject>
#include <QTimer>

#include <string>
#include <vector>

namespace talvex {
namespace {

using fakes::FakeKeyEventSource;

// Virtual key codes of the keys the cases press.
constexpr std::uint32_t kA = 0, kK = 40, kSpace = 49, kCommand = 55, kShift = 56, kOption = 58, kControl = 59,
                        kFn = 63;
// These are flag bits carried by events, not key codes: fn is the flag and kFn the key. An event
// can have one without the other, as down(kFn), which has no flags at all.
constexpr std::uint64_t fn = eventflags::secondaryFn, opt = eventflags::option, ctl = eventflags::control,
                        cmd = eventflags::command, sft = eventflags::shift;

// One event and what the monitor must report for it: "" (nothing), "down" or "up".
struct Step {
    KeyEvent event;
    std::string reported;
};

KeyEvent down(std::uint32_t code, std::uint64_t flags = 0) {
    return {KeyEvent::keyDown, code, flags};
}
KeyEvent up(std::uint32_t code, std::uint64_t flags = 0) {
    return {KeyEvent::keyUp, code, flags};
}
// The code names the key that moved and the flags are what is held after the move, so only the
// flags tell press from release: flags(kShift, fn | sft) is shift going down, flags(kShift, fn) is
// shift coming up.
KeyEvent flags(std::uint32_t code, std::uint64_t flags) {
    return {KeyEvent::flagsChanged, code, flags};
}

// One shortcut and the events played to it from a fresh monitor. The name becomes the suffix of
// the test, so it must be unique within its table and hold only letters, digits and underscores.
struct Script {
    std::string name;
    HotKey hotKey;
    std::vector<Step> steps;
};

// The third field marks fn on its own, the fourth a chord of modifiers alone, whose key code 0
// then does not mean the A key. Shortcuts hold carbon modifier bits while events carry eventflags
// bits, so the two must be converted before they are compared.
const HotKey fnKey{kFn, 0, true, false};
const HotKey optionSpace{kSpace, carbon::option, false, false};
const HotKey controlOption{0, carbon::control | carbon::option, false, true};

// Hold mode. A regular shortcut goes down when its key is pressed with the modifiers already held,
// and up when either is let go. A modifier chord follows the flags: control gives ctl, no report;
// option makes ctl | opt, "down"; letting go of control leaves opt, "up". Extra modifiers neither
// prevent nor end a press. The empty chord needs its own rule, since every set of flags contains
// an empty set of modifiers.
std::vector<Script> scripts() {
    return {
        {"FnHeldThenOtherModifiersThenLetGo",
         fnKey,
         {{flags(kFn, fn), "down"},
          {flags(kShift, fn | sft), ""},
          {flags(kShift, fn), ""},
          {down(kA, fn), ""},
          {flags(kFn, 0), "up"},
          {flags(kShift, sft), ""}}},
        {"FnAsKeyDownAndUp",
         fnKey,
         {{down(kFn), "down"}, {down(kFn), ""}, {flags(kFn, fn), ""}, {up(kFn), "up"}, {up(kFn), ""}}},
        {"FnFlagSetOnOtherKeysAloneDoesNotPress", fnKey, {{down(kA, fn), ""}, {up(kA, fn), ""}}},
        {"OptionSpacePressRepeatRelease",
         optionSpace,
         {{down(kSpace), ""},
          {up(kSpace), ""},
          {flags(kOption, opt), ""},
          {down(kA, opt), ""},
          {down(kSpace, opt), "down"},
          {down(kSpace, opt), ""},
          {down(kSpace, opt), ""},
          {up(kA, opt), ""},
          {up(kSpace, opt), "up"},
          {flags(kOption, 0), ""}}},
        {"OptionLetGoBeforeSpace",
         optionSpace,
         {{flags(kOption, opt), ""},
          {down(kSpace, opt), "down"},
          {flags(kOption, 0), "up"},
          {down(kSpace), ""},
          {up(kSpace), ""}}},
        {"CommandOptionSpaceAlsoPresses",
         optionSpace,
         {{flags(kCommand, cmd), ""},
          {flags(kOption, cmd | opt), ""},
          {down(kSpace, cmd | opt), "down"},
          {flags(kCommand, opt), ""},
          {up(kSpace, opt), "up"}}},
        {"SpaceHeldBeforeOptionDoesNotPress",
         optionSpace,
         {{down(kSpace), ""}, {flags(kOption, opt), ""}, {up(kSpace, opt), ""}}},
        {"ControlOptionPressOnSecondModifier",
         controlOption,
         {{flags(kControl, ctl), ""},
          {flags(kOption, ctl | opt), "down"},
          {flags(kCommand, ctl | opt | cmd), ""},
          {down(kK, ctl | opt | cmd), ""},
          {up(kK, ctl | opt | cmd), ""},
          {flags(kCommand, ctl | opt), ""},
          {flags(kControl, opt), "up"},
          {flags(kOption, 0), ""}}},
        {"ControlOptionLetGoOfOption",
         controlOption,
         {{flags(kOption, opt), ""},
          {flags(kControl, ctl | opt), "down"},
          {down(kA, ctl | opt), ""},
          {flags(kOption, ctl), "up"},
          {flags(kOption, ctl | opt), "down"},
          {flags(kControl, opt), "up"}}},
        {"ControlSuperEitherOrder",
         HotKey::controlSuper(),
         {{flags(kCommand, cmd), ""},
          {flags(kControl, cmd | ctl), "down"},
          {flags(kShift, cmd | ctl | sft), ""},
          {flags(kCommand, ctl | sft), "up"},
          {flags(kShift, ctl), ""},
          {flags(kCommand, ctl | cmd), "down"},
          {flags(kControl, cmd), "up"},
          {down(kA, cmd), ""}}},
        {"EmptyModifierChordNeverPresses",
         HotKey{0, 0, false, true},
         {{flags(kControl, ctl), ""}, {down(kA, ctl), ""}, {flags(kControl, 0), ""}}},
    };
}

class HotKeyScriptTest : public ::testing::TestWithParam<Script> {};

TEST_P(HotKeyScriptTest, ReportsExactlyOnePressAndOneRelease) {
    auto source = std::make_shared<FakeKeyEventSource>();
    // Needed before registering: with fn out of sight the scripts for fnKey would fail at
    // registration.
    source->fnVisible = true; // as evdev on a keyboard that reports fn
    GlobalHotKeyMonitor monitor(source);
    std::string reported;
    // Appends instead of assigning, so two reports for one event show up as "downdown" or "downup"
    // and fail the step.
    monitor.onKeyDown = [&] { reported += "down"; };
    monitor.onKeyUp = [&] { reported += "up"; };
    // registerHotKey returns an error or nothing, so an empty result means success.
    ASSERT_FALSE(monitor.registerHotKey(GetParam().hotKey).has_value());

    int index = 0;
    bool expectedDown = false;
    for (const Step& step : GetParam().steps) {
        reported.clear();
        source->deliver(step.event);
        EXPECT_EQ(reported, step.reported)
            << "step " << index << " (type " << step.event.type << ", key " << step.event.keyCode
            << ", flags 0x" << std::hex << step.event.flags << std::dec << ")";
        // A step without a report leaves the expectation as it was: after "down", "", "" the
        // monitor must still say it is down, and only "up" changes that.
        if (!step.reported.empty()) {
            expectedDown = step.reported == "down";
        }
        EXPECT_EQ(monitor.isDown(), expectedDown) << "step " << index;
        ++index;
    }
}

// ValuesIn copies the scripts, so the returned vector may be a temporary.
INSTANTIATE_TEST_SUITE_P(Shapes, HotKeyScriptTest, ::testing::ValuesIn(scripts()),
                         [](const auto& info) { return info.param.name; });

// Toggle mode: "down" is the one report there is (a press that starts or stops a recording). A regular
// shortcut presses as it goes down; fn or modifiers alone press as they come up, and only after a clean
// tap, since a chord typed with them (Ctrl+Super+L) begins the same way.
std::vector<Script> toggleScripts() {
    // A tap is clean if no key goes down and no other modifier is held while the chord is
    // complete. Control, then ctl | cmd, then back to ctl gives "down" at the third event; with A
    // pressed in between it gives nothing. A letter pressed and released before the chord was
    // complete does no harm, nor does a key-up during it, nor fn repeating its own key-down. Shift
    // spoils the tap even when it was held from before.
    return {
        {"RegularShortcutPressesAsItGoesDownAndNeverReportsTheRelease",
         optionSpace,
         {{flags(kOption, opt), ""},
          {down(kSpace, opt), "down"},
          {down(kSpace, opt), ""},
          {up(kSpace, opt), ""},
          {down(kSpace, opt), "down"},
          {flags(kOption, 0), ""},
          {up(kSpace), ""},
          {down(kSpace), ""}}},
        {"ChordTappedTwicePressesTwiceAtTheRelease",
         HotKey::controlSuper(),
         {{flags(kControl, ctl), ""},
          {flags(kCommand, ctl | cmd), ""},
          {flags(kCommand, ctl), "down"},
          {flags(kControl, 0), ""},
          {flags(kCommand, cmd), ""},
          {flags(kControl, cmd | ctl), ""},
          {flags(kControl, cmd), "down"},
          {flags(kCommand, 0), ""}}},
        {"ChordHeldForLongStillCountsOnceLetGo",
         HotKey::controlSuper(),
         {{flags(kCommand, cmd), ""},
          {flags(kControl, cmd | ctl), ""},
          {flags(kControl, cmd | ctl), ""},
          {up(kA, cmd | ctl), ""},
          {flags(kControl, cmd), "down"},
          {flags(kCommand, 0), ""}}},
        {"ChordTypedWithALetterIsNoPress",
         HotKey::controlSuper(),
         {{flags(kControl, ctl), ""},
          {flags(kCommand, ctl | cmd), ""},
          {down(kA, ctl | cmd), ""},
          {up(kA, ctl | cmd), ""},
          {flags(kCommand, ctl), ""},
          {flags(kControl, 0), ""},
          // The next tap is clean again.
          {flags(kControl, ctl), ""},
          {flags(kCommand, ctl | cmd), ""},
          {flags(kControl, cmd), "down"}}},
        {"ChordWithEscapeIsNoPress",
         HotKey::controlSuper(),
         {{flags(kControl, ctl), ""},
          {flags(kCommand, ctl | cmd), ""},
          {down(keycodes::escape, ctl | cmd), ""},
          {flags(kCommand, ctl), ""}}},
        {"ChordWithAnotherModifierAddedOrHeldBeforeIsNoPress",
         HotKey::controlSuper(),
         {{flags(kControl, ctl), ""},
          {flags(kCommand, ctl | cmd), ""},
          {flags(kShift, ctl | cmd | sft), ""},
          {flags(kShift, ctl | cmd), ""},
          {flags(kCommand, ctl), ""},
          {flags(kShift, ctl | sft), ""},
          {flags(kCommand, ctl | sft | cmd), ""},
          {flags(kCommand, ctl | sft), ""},
          {flags(kShift, ctl), ""},
          {flags(kControl, 0), ""}}},
        {"LetterHeldBeforeTheChordCompletesDoesNotSpoilIt",
         HotKey::controlSuper(),
         {{flags(kControl, ctl), ""},
          {down(kK, ctl), ""},
          {up(kK, ctl), ""},
          {flags(kCommand, ctl | cmd), ""},
          {flags(kCommand, ctl), "down"}}},
        {"FnTappedAloneAndFnWithAKey",
         fnKey,
         {{flags(kFn, fn), ""},
          {flags(kFn, 0), "down"},
          {down(kFn), ""},
          {down(kFn), ""},
          {up(kFn), "down"},
          {flags(kFn, fn), ""},
          {down(kA, fn), ""},
          {up(kA, fn), ""},
          {flags(kFn, 0), ""},
          {flags(kShift, sft), ""},
          {flags(kFn, sft | fn), ""},
          {flags(kFn, sft), ""}}},
        {"EmptyModifierChordNeverPresses",
         HotKey{0, 0, false, true},
         {{flags(kControl, ctl), ""}, {flags(kControl, 0), ""}}},
    };
}

class ToggleScriptTest : public ::testing::TestWithParam<Script> {};

TEST_P(ToggleScriptTest, ReportsOnePressPerToggleAndNoRelease) {
    auto source = std::make_shared<FakeKeyEventSource>();
    source->fnVisible = true;
    GlobalHotKeyMonitor monitor(source);
    std::string reported;
    monitor.onKeyDown = [&] { reported += "down"; };
    // Set although toggle mode has no release: a stray one would put "up" into the report, which
    // no step of the table expects.
    monitor.onKeyUp = [&] { reported += "up"; };
    // Set before registering, so the test also shows that registration does not fall back to hold
    // mode.
    monitor.setToggleMode(true);
    ASSERT_FALSE(monitor.registerHotKey(GetParam().hotKey).has_value());
    ASSERT_TRUE(monitor.isToggleMode()) << "registering keeps the mode";

    int index = 0;
    for (const Step& step : GetParam().steps) {
        reported.clear();
        source->deliver(step.event);
        EXPECT_EQ(reported, step.reported)
            << "step " << index << " (type " << step.event.type << ", key " << step.event.keyCode
            << ", flags 0x" << std::hex << step.event.flags << std::dec << ")";
        ++index;
    }
}

// EmptyModifierChordNeverPresses is in both tables without a clash, because the two suites have
// different names.
INSTANTIATE_TEST_SUITE_P(Shapes, ToggleScriptTest, ::testing::ValuesIn(toggleScripts()),
                         [](const auto& info) { return info.param.name; });

// Gives each test a fresh source, a monitor in hold mode with nothing registered yet, and
// callbacks that count. Tests that need other callbacks replace them.
class HotKeyMonitorTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeKeyEventSource> source = std::make_shared<FakeKeyEventSource>();
    // Must stay below source: members are initialized in the order they are declared, and the
    // monitor takes the source.
    GlobalHotKeyMonitor monitor{source};
    int downs = 0;
    int ups = 0;

    void SetUp() override {
        monitor.onKeyDown = [this] { ++downs; };
        monitor.onKeyUp = [this] { ++ups; };
    }
    // Finds the timer as a child object of the monitor, so the monitor needs no accessor for it.
    // The result is null if there is no such child, and a second QTimer child would make it
    // unclear which one is found.
    QTimer* watchdog() const { return monitor.findChild<QTimer*>(); }
};

TEST_F(HotKeyMonitorTest, RegistrationMakesOneEnabledTapForKeyEventsAndStartsTheWatchdog) {
    ASSERT_FALSE(monitor.registerHotKey(optionSpace).has_value());
    ASSERT_EQ(source->taps.size(), 1u);
    // 0x1C00 is 0x400 + 0x800 + 0x1000, the bits 10 to 12: key down, key up and flags changed. A
    // release or a modifier chord could not be seen without the last two.
    EXPECT_EQ(source->taps[0]->mask, 0x1C00u);
    EXPECT_TRUE(source->taps[0]->enabled);
    EXPECT_EQ(monitor.registeredHotKey(), optionSpace);
    ASSERT_NE(watchdog(), nullptr);
    EXPECT_TRUE(watchdog()->isActive());
    EXPECT_EQ(watchdog()->interval(), 2000);
    // It has to repeat, since a tap can be switched off at any time and more than once.
    EXPECT_FALSE(watchdog()->isSingleShot());
}

TEST_F(HotKeyMonitorTest, FailsWhenNoTapCanBeMadeAndLeavesNothingAttached) {
    // Registers a working shortcut first, so the failure below also shows that the old one does
    // not live on behind the error.
    ASSERT_FALSE(monitor.registerHotKey(optionSpace).has_value());
    source->listenAccess = false;
    EXPECT_EQ(monitor.registerHotKey(controlOption), HotKeyError::registrationFailed);
    EXPECT_EQ(source->liveTaps(), 0);
    EXPECT_FALSE(monitor.registeredHotKey().has_value());
    EXPECT_FALSE(watchdog()->isActive());
}

// fn on X11 never arrives: a registration that succeeded would promise a shortcut that never fires.
TEST_F(HotKeyMonitorTest, FnShortcutFailsWhereTheSourceCannotSeeFnAndWorksWhereItCan) {
    ASSERT_FALSE(monitor.registerHotKey(optionSpace).has_value());
    source->fnVisible = false;
    EXPECT_EQ(monitor.registerHotKey(fnKey), HotKeyError::registrationFailed);
    EXPECT_EQ(source->liveTaps(), 0);
    EXPECT_FALSE(monitor.registeredHotKey().has_value());
    EXPECT_FALSE(watchdog()->isActive());

    // The same monitor can register again after a failure, with nothing to reset in between.
    source->fnVisible = true;
    EXPECT_FALSE(monitor.registerHotKey(fnKey).has_value());
    EXPECT_EQ(source->liveTaps(), 1);
    source->flagsChanged(kFn, fn);
    EXPECT_EQ(downs, 1);
}

TEST_F(HotKeyMonitorTest, UnregisterWhileHeldReportsNoReleaseAndTheNextPressStartsFromUp) {
    ASSERT_FALSE(monitor.registerHotKey(controlOption).has_value());
    // One event with both flags completes the chord: the monitor goes by the flags held and not by
    // the number of modifier events.
    source->flagsChanged(kControl, ctl | opt);
    ASSERT_EQ(downs, 1);

    monitor.unregister();
    EXPECT_EQ(source->liveTaps(), 0);
    EXPECT_FALSE(monitor.isDown());
    EXPECT_FALSE(watchdog()->isActive());
    // The keys come up after the tap is gone, so this release must reach nobody.
    source->flagsChanged(kControl, 0);
    EXPECT_EQ(ups, 0);

    ASSERT_FALSE(monitor.registerHotKey(controlOption).has_value());
    source->flagsChanged(kControl, ctl | opt);
    // Had unregistering kept the held state, this press would look like a repeat and downs would
    // stay at 1.
    EXPECT_EQ(downs, 2);
    source->flagsChanged(kControl, opt);
    EXPECT_EQ(ups, 1);
    monitor.unregister();
    monitor.unregister(); // safe twice
}

TEST_F(HotKeyMonitorTest, RegisteringTwiceKeepsOnlyTheSecondTap) {
    ASSERT_FALSE(monitor.registerHotKey(optionSpace).has_value());
    ASSERT_FALSE(monitor.registerHotKey(controlOption).has_value());
    // The fake keeps detached taps in its list, so the first can still be inspected here; alive
    // tells the two apart.
    ASSERT_EQ(source->taps.size(), 2u);
    EXPECT_FALSE(source->taps[0]->alive);
    EXPECT_TRUE(source->taps[1]->alive);

    source->flagsChanged(kOption, opt);
    source->keyDown(kSpace, opt); // the first shortcut no longer counts
    EXPECT_EQ(downs, 0);
    // Option is still held from above, so adding control completes the second shortcut.
    source->flagsChanged(kControl, opt | ctl);
    EXPECT_EQ(downs, 1);
}

TEST_F(HotKeyMonitorTest, ReRegisteringWhileHeldStartsFromUp) {
    ASSERT_FALSE(monitor.registerHotKey(optionSpace).has_value());
    // No option event comes first: the modifiers are read from the flags of the key-down itself.
    source->keyDown(kSpace, opt);
    ASSERT_TRUE(monitor.isDown());
    ASSERT_FALSE(monitor.registerHotKey(optionSpace).has_value());
    EXPECT_FALSE(monitor.isDown());
    // Space was pressed under the earlier registration, so letting it go must not be reported
    // under the new one.
    source->keyUp(kSpace, opt);
    EXPECT_EQ(ups, 0);
}

TEST_F(HotKeyMonitorTest, SwitchOffNoticeReEnablesTheTapAtOnceWithoutReporting) {
    ASSERT_FALSE(monitor.registerHotKey(controlOption).has_value());
    source->flagsChanged(kControl, ctl | opt);
    for (const std::uint32_t type : {KeyEvent::tapDisabledByTimeout, KeyEvent::tapDisabledByUserInput}) {
        source->switchOff(type);
        EXPECT_TRUE(source->taps[0]->enabled);
        // The notice leaves the held state alone, so one hold across two switch-offs stays one
        // press. Starting over from up would lose the release that is still to come.
        EXPECT_TRUE(monitor.isDown());
    }
    EXPECT_EQ(downs, 1);
    EXPECT_EQ(ups, 0);
}

TEST_F(HotKeyMonitorTest, WatchdogTickReEnablesATapLeftSwitchedOff) {
    ASSERT_FALSE(monitor.registerHotKey(optionSpace).has_value());
    const int enablesBefore = source->taps[0]->enableCalls;

    // Fires the timer's signal by name, so the tick happens now and not after two seconds. timeout
    // is a private signal that code outside QTimer cannot emit directly, and invokeMethod returns
    // false if the call fails, hence the assert.
    ASSERT_TRUE(QMetaObject::invokeMethod(watchdog(), "timeout"));
    EXPECT_EQ(source->taps[0]->enableCalls, enablesBefore); // an enabled tap is left alone

    source->taps[0]->enabled = false; // switched off without a notice
    ASSERT_TRUE(QMetaObject::invokeMethod(watchdog(), "timeout"));
    EXPECT_TRUE(source->taps[0]->enabled);
    source->keyDown(kSpace, opt);
    EXPECT_EQ(downs, 1);
}

TEST_F(HotKeyMonitorTest, ASourceThatAnnouncesSwitchOffsIsPolledOnlyWhileItsTapCannotComeBack) {
    // Set before registering, because registration already decides whether the timer runs: a
    // source that announces switch-offs needs no polling while its tap is enabled.
    source->announces = true;
    ASSERT_FALSE(monitor.registerHotKey(controlOption).has_value());
    // The timer must exist even when idle, or this call would go through a null pointer.
    EXPECT_FALSE(watchdog()->isActive());
    source->switchOff(KeyEvent::tapDisabledByTimeout);
    EXPECT_TRUE(source->taps[0]->enabled);
    EXPECT_FALSE(watchdog()->isActive());

    // The display is gone: the re-enable fails, and the tap is tried again every period until it works.
    source->taps[0]->refuseEnable = true;
    source->switchOff(KeyEvent::tapDisabledByTimeout);
    EXPECT_FALSE(source->taps[0]->enabled);
    ASSERT_TRUE(watchdog()->isActive());
    ASSERT_TRUE(QMetaObject::invokeMethod(watchdog(), "timeout"));
    // A failed attempt must not stop the timer, or the tap would stay off for good.
    EXPECT_TRUE(watchdog()->isActive());
    source->taps[0]->refuseEnable = false;
    ASSERT_TRUE(QMetaObject::invokeMethod(watchdog(), "timeout"));
    EXPECT_TRUE(source->taps[0]->enabled);
    // Once the tap is back the notices are enough again, so polling ends.
    EXPECT_FALSE(watchdog()->isActive());
    source->flagsChanged(kControl, ctl | opt);
    EXPECT_EQ(downs, 1);
}

TEST_F(HotKeyMonitorTest, CallbacksMayUnregisterOrReRegisterFromInsideTheEvent) {
    ASSERT_FALSE(monitor.registerHotKey(optionSpace).has_value());
    monitor.onKeyDown = [this] {
        ++downs;
        // Drops the tap and the registration while the monitor is still handling the event, so
        // after the callback returns it must not rely on either.
        monitor.unregister();
    };
    source->keyDown(kSpace, opt);
    EXPECT_EQ(downs, 1);
    EXPECT_EQ(source->liveTaps(), 0);

    ASSERT_FALSE(monitor.registerHotKey(optionSpace).has_value());
    monitor.onKeyDown = [this] {
        ++downs;
        // The assert returns from the lambda only, so the checks after the delivery run even if it
        // fails.
        ASSERT_FALSE(monitor.registerHotKey(controlOption).has_value());
    };
    source->keyDown(kSpace, opt);
    EXPECT_EQ(downs, 2);
    EXPECT_EQ(monitor.registeredHotKey(), controlOption);
    // The press belonged to option+space. The rest of the outer event's handling must not mark the
    // newly registered chord as down.
    EXPECT_FALSE(monitor.isDown());
}

// The mode can change while the shortcut is held (a save in the settings window): the keys held then
// report nothing in either mode, and the next press is judged by the new one.
TEST_F(HotKeyMonitorTest, SwitchingTheModeWhileHeldStartsFromUp) {
    ASSERT_FALSE(monitor.registerHotKey(HotKey::controlSuper()).has_value());
    source->flagsChanged(kControl, ctl | cmd);
    ASSERT_EQ(downs, 1);
    monitor.setToggleMode(true);
    EXPECT_FALSE(monitor.isDown());
    // Letting go of control would be an "up" in hold mode and a finished tap in toggle mode. Since
    // the chord began before the switch, it is neither.
    source->flagsChanged(kControl, cmd);
    EXPECT_EQ(ups, 0);
    EXPECT_EQ(downs, 1) << "a chord that went down in hold mode is no tap";

    source->flagsChanged(kControl, cmd | ctl);
    // The same in the other direction: the chord was completed in toggle mode and is let go in
    // hold mode, so neither a tap nor a release is reported.
    monitor.setToggleMode(false);
    source->flagsChanged(kControl, cmd);
    EXPECT_EQ(downs, 1);
    EXPECT_EQ(ups, 0);
    source->flagsChanged(kControl, cmd | ctl);
    EXPECT_EQ(downs, 2) << "hold mode again";
}

TEST_F(HotKeyMonitorTest, WorksWithoutCallbacks) {
    monitor.onKeyDown = nullptr;
    monitor.onKeyUp = nullptr;
    ASSERT_FALSE(monitor.registerHotKey(optionSpace).has_value());
    source->keyDown(kSpace, opt);
    // The held state has to follow the keys even when there is nobody to tell.
    EXPECT_TRUE(monitor.isDown());
    source->keyUp(kSpace, opt);
    EXPECT_FALSE(monitor.isDown());
}

TEST_F(HotKeyMonitorTest, DestroyingARegisteredMonitorDetachesItsTap) {
    // A monitor of its own, because the fixture's cannot be destroyed in the middle of a test. The
    // fixture's never registers here, so the count of live taps is this one's alone.
    auto other = std::make_unique<GlobalHotKeyMonitor>(source);
    ASSERT_FALSE(other->registerHotKey(optionSpace).has_value());
    other.reset();
    EXPECT_EQ(source->liveTaps(), 0);
    // A tap left attached would pass this event to a monitor that no longer exists.
    source->keyDown(kSpace, opt); // reaches nothing
}

TEST(HotKeyMonitorModifiers, CarbonMaskTakesOnlyTheFourModifierFlags) {
    EXPECT_EQ(GlobalHotKeyMonitor::carbonModifiers(cmd | eventflags::capsLock | fn), carbon::command);
    // 0x100 command + 0x200 shift + 0x800 option + 0x1000 control = 0x1B00. The gap at 0x400 is
    // Carbon's caps lock bit, which must stay out.
    EXPECT_EQ(GlobalHotKeyMonitor::carbonModifiers(cmd | sft | opt | ctl), 0x1B00u);
    // Flags outside the four modifiers leave nothing, so a keypad key or a stray low bit cannot
    // keep a shortcut from matching.
    EXPECT_EQ(GlobalHotKeyMonitor::carbonModifiers(eventflags::numericPad | 0xFFu), 0u);
}

} // namespace
} // namespace talvex
