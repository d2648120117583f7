/*
 * Tests the evdev key event source against a fake set of devices, first through the shortcut
 * monitor and then directly. The fixture plugs the fake nodes in and builds the source on top of
 * them. A test then enables a tap, writes input events into a node's pipe, and waits until the
 * source has read them before it checks anything. What a tap received is compared as one short
 * text made by describe. The shortcut cases run scripts line by line and check the monitor's
 * reaction after every line. The access cases build their own small systems instead, to check when
 * listening is granted at all.
 */
#include "platform/linux/evdev/EvdevKeyEventSource.h"
#include "FakeEvdevDevices.h"
#include "InputEventScript.h"
#include "input/GlobalHotKeyMonitor.h"
#include "models/HotKey.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <map>

namespace talvex::evdev {
namespace {

using testing::describe;
using testing::FakeEvdevDevices;
using testing::FakeNode;
using testing::parseScript;
using testing::ScriptLine;
using testsupport::waitUntil;

// The three event types a tap is given here unless the test is about masks.
constexpr std::uint64_t allKeyEvents = keymask::keyDown | keymask::keyUp | keymask::flagsChanged;

// Value 1 is a press, 0 a release and 2 the kernel's autorepeat. The braces zero the timestamp,
// which these tests do not look at.
input_event keyEvent(std::uint16_t code, int value) {
    input_event event{};
    event.type = EV_KEY;
    event.code = code;
    event.value = value;
    return event;
}

// A laptop keyboard that reports fn (kbd0), an external one that does not (kbd1), a mouse and a power
// button, as the system shows them; the source reads them through pipes and its socket notifiers.
class EvdevSourceTest : public ::testing::Test {
protected:
    // The fake lists its nodes sorted by path as text, so kbd0 (event3) comes before kbd1 (event7)
    // and kbd2 (event9). The expected lists below follow that order.
    const std::map<std::string, std::string> nodeOf{{"kbd0", "/dev/input/event3"},
                                                    {"kbd1", "/dev/input/event7"},
                                                    {"kbd2", "/dev/input/event9"},
                                                    {"mouse", "/dev/input/event5"},
                                                    {"power", "/dev/input/event0"}};
    // Shared with the source, so a test can go on plugging, sending and looking at nodes while the
    // source uses them, and after the source is gone.
    std::shared_ptr<FakeEvdevDevices> devices = std::make_shared<FakeEvdevDevices>();
    // A shared pointer because one test drops it from inside a callback and watches through a weak
    // pointer that the source really goes away.
    std::shared_ptr<EvdevKeyEventSource> source;
    // What the fixture's taps delivered, in order. Tests clear it after their setup steps so that
    // the final comparison covers just the part they are about.
    std::vector<KeyEvent> seen;

    // The nodes are there before the source exists, so no watcher hears of them and the source has
    // to find them by listing. Of the two keyboards only kbd0 has fn.
    void SetUp() override {
        devices->plug(nodeOf.at("power"), testing::powerButtonNode());
        devices->plug(nodeOf.at("kbd0"), testing::keyboardNode(true));
        devices->plug(nodeOf.at("mouse"), testing::mouseNode());
        devices->plug(nodeOf.at("kbd1"), testing::keyboardNode());
        source = std::make_shared<EvdevKeyEventSource>(devices);
    }

    // Null when the source refuses to make a tap. The caller must hold on to the result:
    // destroying the tap ends its delivery, and the source closes its keyboards once no enabled
    // tap is left.
    std::unique_ptr<KeyEventTap> enabledTap(std::uint64_t mask = allKeyEvents) {
        auto tap = source->createTap(mask, [this](const KeyEvent& event) { seen.push_back(event); });
        if (tap) {
            tap->setEnabled(true);
        }
        return tap;
    }

    // Sends one event to the device and waits until the source has read it (it hands what it read on at
    // once, so its effect is there too). False when the device is not open.
    bool send(const std::string& device, const input_event& event) {
        // The node is fetched before sending and kept through the wait, so its counters stay
        // readable even if a callback causes the node to be closed or removed.
        const auto node = devices->node(nodeOf.at(device));
        if (!node || !devices->send(nodeOf.at(device), event)) {
            return false;
        }
        // The counters are running totals for the node, so this also waits for events queued
        // earlier by a plain devices->send: after one of those and one press, it waits until 2 of
        // 2 are read.
        return waitUntil([&] { return node->consumed == node->sent; });
    }
    bool press(const std::string& device, std::uint16_t code, int value = 1) {
        return send(device, keyEvent(code, value));
    }

    // An unplug needs no wait, because the fake calls the watcher before it returns.
    void play(const ScriptLine& line) {
        if (line.unplug) {
            devices->unplug(nodeOf.at(line.device));
        } else {
            // A failed assertion leaves just this function, so the caller's loop goes on with the
            // next script line.
            ASSERT_TRUE(send(line.device, line.event)) << line.text;
        }
    }

    // Keeps the order of the names given, which matters because the lists are compared element by
    // element.
    std::vector<std::string> nodes(std::initializer_list<const char*> names) const {
        std::vector<std::string> result;
        for (const char* name : names) {
            result.push_back(nodeOf.at(name));
        }
        return result;
    }
};

// The shapes a shortcut takes, from key events of the two keyboards to the monitor's press and release.
// Each line's `=>` is what the monitor reports for it.
struct ShapeCase {
    // Becomes part of the test's name, where GoogleTest accepts letters, digits and underscores
    // but no spaces.
    std::string name;
    HotKey hotKey;
    std::string script;
};

// The fields are key code, modifiers, a flag set for fn on its own, and a flag set for a shortcut
// of modifiers alone.
const HotKey fnKey{keycodes::fn, 0, true, false};
const HotKey optionSpace{keycodes::space, carbon::option, false, false};
const HotKey controlSpace{keycodes::space, carbon::control, false, false};
// Key code 0 is also what KEY_A is reported as further down, so the last flag is what sets this
// chord apart from Control+Option+A.
const HotKey controlOption{0, carbon::control | carbon::option, false, true};

// A line without an arrow expects silence, which is as much a check as the others. In
// SameModifierHeldOnBothKeyboards, letting go of the left Control on kbd0 reports nothing, since
// the right one on kbd1 still holds the modifier; the shortcut ends when that one is released too.
// In RepeatAfterTheModifierWasLetGoIsNoNewPress, Space stays down while Option is released and
// pressed again, and the value 2 that follows must not count as a second press.
const ShapeCase shapeCases[] = {
    {"FnAlone", fnKey, R"(
        kbd0 EV_MSC MSC_SCAN 3
        kbd0 EV_KEY KEY_FN 1          => down
        kbd0 EV_SYN SYN_REPORT 0
        kbd0 EV_KEY KEY_FN 2
        kbd0 EV_KEY KEY_A 1
        kbd0 EV_KEY KEY_A 0
        kbd0 EV_KEY KEY_FN 0          => up
        kbd0 EV_KEY KEY_FN 1          => down
        kbd0 unplug                   => up
    )"},
    {"ModifierOnlyChord", controlOption, R"(
        kbd0 EV_KEY KEY_LEFTCTRL 1
        kbd0 EV_KEY KEY_LEFTALT 1     => down
        kbd0 EV_KEY KEY_LEFTALT 2
        kbd0 EV_KEY KEY_LEFTMETA 1
        kbd0 EV_KEY KEY_K 1
        kbd0 EV_KEY KEY_K 0
        kbd0 EV_KEY KEY_LEFTMETA 0
        kbd0 EV_KEY KEY_LEFTCTRL 0    => up
        kbd0 EV_KEY KEY_LEFTALT 0
    )"},
    {"ModifierChordAcrossTwoKeyboards", controlOption, R"(
        kbd0 EV_KEY KEY_LEFTCTRL 1
        kbd1 EV_KEY KEY_RIGHTALT 1    => down
        kbd1 EV_KEY KEY_RIGHTALT 0    => up
        kbd1 EV_KEY KEY_LEFTALT 1     => down
        kbd1 unplug                   => up
        kbd0 EV_KEY KEY_LEFTCTRL 0
        kbd0 EV_KEY KEY_LEFTALT 1
        kbd0 EV_KEY KEY_LEFTCTRL 1    => down
    )"},
    {"KeyWithModifier", optionSpace, R"(
        kbd0 EV_KEY KEY_SPACE 1
        kbd0 EV_KEY KEY_SPACE 0
        kbd0 EV_KEY KEY_LEFTALT 1
        kbd0 EV_KEY KEY_SPACE 1       => down
        kbd0 EV_KEY KEY_SPACE 2
        kbd0 EV_KEY KEY_SPACE 2
        kbd0 EV_KEY KEY_SPACE 0       => up
        kbd0 EV_KEY KEY_LEFTALT 0
    )"},
    {"RepeatAfterTheModifierWasLetGoIsNoNewPress", optionSpace, R"(
        kbd0 EV_KEY KEY_LEFTALT 1
        kbd0 EV_KEY KEY_SPACE 1       => down
        kbd0 EV_KEY KEY_LEFTALT 0     => up
        kbd0 EV_KEY KEY_SPACE 2
        kbd0 EV_KEY KEY_LEFTALT 1
        kbd0 EV_KEY KEY_SPACE 2
        kbd0 EV_KEY KEY_SPACE 0
    )"},
    {"ModifierOnOneKeyboardKeyOnTheOther", optionSpace, R"(
        kbd0 EV_KEY KEY_LEFTALT 1
        kbd1 EV_KEY KEY_SPACE 1       => down
        kbd1 EV_KEY KEY_SPACE 0       => up
        kbd1 EV_KEY KEY_SPACE 1       => down
        kbd0 EV_KEY KEY_LEFTALT 0     => up
        kbd1 EV_KEY KEY_SPACE 0
    )"},
    {"SameModifierHeldOnBothKeyboards", controlSpace, R"(
        kbd0 EV_KEY KEY_LEFTCTRL 1
        kbd1 EV_KEY KEY_RIGHTCTRL 1
        kbd1 EV_KEY KEY_SPACE 1       => down
        kbd0 EV_KEY KEY_LEFTCTRL 0
        kbd1 EV_KEY KEY_RIGHTCTRL 0   => up
        kbd1 EV_KEY KEY_SPACE 0
    )"},
    {"KeyboardUnpluggedMidShortcut", optionSpace, R"(
        kbd1 EV_KEY KEY_LEFTALT 1
        kbd1 EV_KEY KEY_SPACE 1       => down
        kbd1 unplug                   => up
        kbd0 EV_KEY KEY_SPACE 1
        kbd0 EV_KEY KEY_SPACE 0
    )"},
    {"ModifierOfAnUnpluggedKeyboardIsNotStuck", controlSpace, R"(
        kbd1 EV_KEY KEY_LEFTCTRL 1
        kbd1 unplug
        kbd0 EV_KEY KEY_SPACE 1
        kbd0 EV_KEY KEY_SPACE 0
        kbd0 EV_KEY KEY_RIGHTCTRL 1
        kbd0 EV_KEY KEY_SPACE 1       => down
    )"},
};

// GoogleTest finds this by argument lookup when it prints a parameter; without it a failure would
// show the raw bytes of the struct.
void PrintTo(const ShapeCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

// The fixture already derives from Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second Test base.
class ShortcutShapeTest : public EvdevSourceTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(ShortcutShapeTest, TheMonitorReportsOnePressAndOneRelease) {
    GlobalHotKeyMonitor monitor(source);
    std::string reported;
    monitor.onKeyDown = [&] { reported += "down"; };
    monitor.onKeyUp = [&] { reported += "up"; };
    // An empty result means the shortcut was registered; a value here would be the reason it was
    // not.
    ASSERT_FALSE(monitor.registerHotKey(GetParam().hotKey).has_value());

    for (const ScriptLine& line : parseScript(GetParam().script)) {
        // Cleared for every line, so each is judged alone. The callbacks append rather than
        // assign, so a press reported twice shows up as "downdown" and fails.
        reported.clear();
        play(line);
        EXPECT_EQ(reported, line.expected) << line.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ShortcutShapeTest, ::testing::ValuesIn(shapeCases),
                         [](const auto& info) { return info.param.name; });

// Follows one tap through off, on, off and on again, checking that nodes are open and watched just
// while it is on.
TEST_F(EvdevSourceTest, OnlyKeyboardsAreReadAndOnlyWhileATapIsEnabled) {
    auto tap = source->createTap(allKeyEvents, [this](const KeyEvent& event) { seen.push_back(event); });
    ASSERT_TRUE(tap);
    EXPECT_FALSE(tap->isEnabled());
    EXPECT_TRUE(source->keyboardNodes().empty());
    EXPECT_FALSE(devices->watching());

    tap->setEnabled(true);
    EXPECT_TRUE(tap->isEnabled());
    EXPECT_EQ(source->keyboardNodes(), nodes({"kbd0", "kbd1"}));
    EXPECT_TRUE(devices->watching());
    // The mouse and the power button may be looked at to find out what they are, but must not stay
    // open.
    EXPECT_FALSE(devices->node(nodeOf.at("mouse"))->isOpen());
    EXPECT_FALSE(devices->node(nodeOf.at("power"))->isOpen());
    ASSERT_TRUE(press("kbd1", KEY_LEFTSHIFT));
    EXPECT_EQ(describe(seen), "flags 56 shift");

    tap->setEnabled(false);
    EXPECT_TRUE(source->keyboardNodes().empty());
    EXPECT_FALSE(devices->node(nodeOf.at("kbd0"))->isOpen());
    EXPECT_FALSE(devices->watching());

    // Read afresh: the Shift still held on kbd1 is taken from the device as it is opened.
    devices->node(nodeOf.at("kbd1"))->keysDown = {KEY_LEFTSHIFT};
    seen.clear();
    tap->setEnabled(true);
    ASSERT_TRUE(press("kbd0", KEY_A));
    ASSERT_TRUE(press("kbd1", KEY_LEFTSHIFT, 0));
    // The Shift found held on opening causes no event of its own, yet it colours the A pressed on
    // the other keyboard ("down 0 shift"). Its later release is then reported as a change to no
    // modifiers ("flags 56").
    EXPECT_EQ(describe(seen), "down 0 shift, flags 56");
}

// Two taps share one stream of four events. The release of Escape is in neither mask and reaches
// neither tap.
TEST_F(EvdevSourceTest, EachTapGetsTheTypesOfItsMask) {
    std::vector<KeyEvent> downs;
    auto downTap =
        source->createTap(keymask::keyDown, [&](const KeyEvent& event) { downs.push_back(event); });
    ASSERT_TRUE(downTap);
    downTap->setEnabled(true);
    auto flagsTap = enabledTap(keymask::flagsChanged);
    ASSERT_TRUE(flagsTap);

    // Only the first entry spells out std::pair: the list takes its type from it, and the bare
    // braces are converted to that type.
    for (const auto& [code, value] :
         {std::pair{KEY_LEFTMETA, 1}, {KEY_ESC, 1}, {KEY_ESC, 0}, {KEY_LEFTMETA, 0}}) {
        ASSERT_TRUE(press("kbd0", static_cast<std::uint16_t>(code), value));
    }
    // The Command flag is there although this tap never asked for modifier changes: the mask
    // selects events, not the state they carry.
    EXPECT_EQ(describe(downs), "down 53 cmd");
    EXPECT_EQ(describe(seen), "flags 55 cmd, flags 55");
}

// Covers a callback that destroys its own tap, and then one that drops the last reference to the
// source, each with a second event still to come.
TEST_F(EvdevSourceTest, CallbacksMayDestroyTheirTapOrTheSourceMidBatch) {
    // Declared ahead of its creation so that the callback can capture it and reset it while it is
    // being called.
    std::unique_ptr<KeyEventTap> tap;
    int calls = 0;
    tap = source->createTap(allKeyEvents, [&](const KeyEvent&) {
        ++calls;
        tap.reset();
    });
    ASSERT_TRUE(tap);
    tap->setEnabled(true);
    // Two events in one read: the second must not reach the tap destroyed by the first.
    ASSERT_TRUE(devices->send(nodeOf.at("kbd0"), keyEvent(KEY_A, 1)));
    // The fake counts an event as consumed when it is read, not when it is delivered, so the wait
    // ends even though the second event has no tap to go to. The call count shows that it was
    // dropped.
    ASSERT_TRUE(press("kbd0", KEY_A, 0));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(source->keyboardNodes().empty()); // nobody listens any more

    // The weak pointer shows when the source is really destroyed, which a reset of the fixture's
    // pointer alone would not prove.
    std::weak_ptr<EvdevKeyEventSource> weak = source;
    auto last = source->createTap(allKeyEvents, [&](const KeyEvent&) { source.reset(); });
    ASSERT_TRUE(last);
    last->setEnabled(true);
    // Fetched while the node is certain to be there, to check afterwards that the dying source
    // closed its device.
    const auto kbd0 = devices->node(nodeOf.at("kbd0"));
    devices->send(nodeOf.at("kbd0"), keyEvent(KEY_B, 1));
    devices->send(nodeOf.at("kbd0"), keyEvent(KEY_B, 0));
    EXPECT_TRUE(waitUntil([&] { return weak.expired(); }));
    EXPECT_FALSE(kbd0->isOpen());
    last.reset(); // the tap outlives its source harmlessly
}

TEST_F(EvdevSourceTest, KeyboardsPluggedInLaterAreReadOnceAndOtherDevicesNot) {
    auto tap = enabledTap();
    ASSERT_TRUE(tap);
    devices->plug(nodeOf.at("kbd2"), testing::keyboardNode());
    devices->plug("/dev/input/event11", testing::mouseNode());
    FakeNode locked = testing::keyboardNode();
    // The open fails as it does for a user without rights to the node; the keyboards that can be
    // read must carry on regardless.
    locked.openError = EACCES;
    devices->plug("/dev/input/event12", locked);
    devices->announce(nodeOf.at("kbd2"), true); // told twice
    EXPECT_EQ(source->keyboardNodes(), nodes({"kbd0", "kbd1", "kbd2"}));
    // The fake closes a node's earlier pipe whenever it is opened again, so a second open after
    // the repeated notice would cut off the first device.
    EXPECT_EQ(devices->node(nodeOf.at("kbd2"))->opens, 1);
    EXPECT_FALSE(devices->node("/dev/input/event11")->isOpen());

    ASSERT_TRUE(press("kbd2", KEY_RIGHTCTRL));
    ASSERT_TRUE(press("kbd0", KEY_V));
    // Control is held on the new keyboard and V pressed on the old one: modifiers count across all
    // keyboards being read.
    EXPECT_EQ(describe(seen), "flags 62 ctrl, down 9 ctrl");
}

// The source learns of the loss twice, from the end of the pipe and from the late notice, and must
// release the held keys on the first alone.
TEST_F(EvdevSourceTest, AKeyboardGoneBeforeItsNoticeReleasesItsKeysOnce) {
    auto tap = enabledTap();
    ASSERT_TRUE(tap);
    ASSERT_TRUE(press("kbd1", KEY_LEFTALT));
    ASSERT_TRUE(press("kbd1", KEY_SPACE));
    seen.clear();

    devices->unplug(nodeOf.at("kbd1"), /*quietly=*/true); // the device reads its end first
    EXPECT_TRUE(waitUntil([&] { return source->keyboardNodes() == nodes({"kbd0"}); }));
    devices->announce(nodeOf.at("kbd1"), false);
    // Space goes up before Option does, so its release still carries the modifier it was pressed
    // with.
    EXPECT_EQ(describe(seen), "up 49 opt, flags 58");
    EXPECT_TRUE(tap->isEnabled());
}

// The tap has to hear the held Control released before it is told that it was switched off.
TEST_F(EvdevSourceTest, LosingTheLastKeyboardSwitchesTapsOffUntilOneIsBack) {
    auto tap = enabledTap();
    ASSERT_TRUE(tap);
    ASSERT_TRUE(press("kbd0", KEY_LEFTCTRL));
    seen.clear();
    devices->unplug(nodeOf.at("kbd1"));
    devices->unplug(nodeOf.at("kbd0"));
    // Stops the test here if an event is missing, since the next lines index into the list.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(describe(seen[0]), "flags 59");
    EXPECT_EQ(seen[1].type, KeyEvent::tapDisabledByTimeout);
    EXPECT_FALSE(tap->isEnabled());
    EXPECT_FALSE(devices->watching());

    // Enabling fails quietly with nothing to read, which is why the state is checked afterwards.
    tap->setEnabled(true);
    EXPECT_FALSE(tap->isEnabled());
    EXPECT_FALSE(source->hasListenAccess());
    EXPECT_FALSE(source->createTap(allKeyEvents, [](const KeyEvent&) {}));

    devices->plug(nodeOf.at("kbd2"), testing::keyboardNode());
    // Enabled again by hand once a keyboard is back; the test does not check whether the tap would
    // return by itself.
    tap->setEnabled(true);
    EXPECT_TRUE(tap->isEnabled());
    EXPECT_EQ(source->keyboardNodes(), nodes({"kbd2"}));
}

TEST_F(EvdevSourceTest, WithoutHotPlugThePresentKeyboardsAreStillRead) {
    // Makes the fake refuse to watch. Enabling the tap must not depend on that.
    devices->canWatch = false;
    auto tap = enabledTap();
    ASSERT_TRUE(tap && tap->isEnabled());
    ASSERT_TRUE(press("kbd0", KEY_LEFTSHIFT));
    EXPECT_EQ(describe(seen), "flags 56 shift");
}

TEST_F(EvdevSourceTest, FnIsObservableWhileAKeyboardReportsIt) {
    EXPECT_TRUE(source->canObserveFnKey()); // kbd0, looked at without reading
    auto tap = enabledTap();
    ASSERT_TRUE(tap);
    EXPECT_TRUE(source->canObserveFnKey());
    // This was the one keyboard with fn; kbd1 is still read but does not count.
    devices->unplug(nodeOf.at("kbd0"));
    EXPECT_FALSE(source->canObserveFnKey());
    FakeNode fnOnly = testing::powerButtonNode(); // fn on a device that is no keyboard does not count
    fnOnly.keys.insert(KEY_FN);
    devices->plug("/dev/input/event20", fnOnly);
    EXPECT_FALSE(source->canObserveFnKey());
    devices->plug(nodeOf.at("kbd2"), testing::keyboardNode(true));
    EXPECT_TRUE(source->canObserveFnKey());
}

// Access is granted only when a keyboard can really be read.
struct AccessCase {
    std::string name;
    // Plugged in list order as event0, event1 and so on.
    std::vector<FakeNode> nodes;
    EvdevKeyEventSource::Access access;
    // Whether fn should be observable. It is false for a keyboard with fn that cannot be opened.
    bool fn;
};

// Takes its node by value, so the profile passed in is a copy that can be changed freely.
FakeNode refused(FakeNode node) {
    node.openError = EACCES;
    return node;
}

// A refused node might be a keyboard, so with no readable keyboard it leads to notPermitted rather
// than noKeyboard, even when another device opens. One readable keyboard is enough for granted,
// whatever else is refused.
const AccessCase accessCases[] = {
    {"NoDevices", {}, EvdevKeyEventSource::Access::noKeyboard, false},
    {"OnlyAMouseAndAPowerButton",
     {testing::mouseNode(), testing::powerButtonNode()},
     EvdevKeyEventSource::Access::noKeyboard,
     false},
    {"NotInTheInputGroup",
     {refused(testing::keyboardNode(true)), refused(testing::mouseNode())},
     EvdevKeyEventSource::Access::notPermitted,
     false},
    {"PowerButtonReadableKeyboardNot",
     {testing::powerButtonNode(), refused(testing::keyboardNode())},
     EvdevKeyEventSource::Access::notPermitted,
     false},
    {"OneKeyboardReadable",
     {refused(testing::mouseNode()), testing::keyboardNode()},
     EvdevKeyEventSource::Access::granted,
     false},
    {"LaptopKeyboard", {testing::keyboardNode(true)}, EvdevKeyEventSource::Access::granted, true},
};

void PrintTo(const AccessCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

// Does not use the fixture above, whose four devices would already decide the outcome.
class AccessTest : public ::testing::TestWithParam<AccessCase> {};

TEST_P(AccessTest, ListenAccessMeansAKeyboardCanBeRead) {
    auto devices = std::make_shared<FakeEvdevDevices>();
    int index = 0;
    for (const FakeNode& node : GetParam().nodes) {
        devices->plug("/dev/input/event" + std::to_string(index++), node);
    }
    EvdevKeyEventSource source(devices);
    const bool granted = GetParam().access == EvdevKeyEventSource::Access::granted;
    EXPECT_EQ(source.access(), GetParam().access);
    EXPECT_EQ(source.hasListenAccess(), granted);
    EXPECT_EQ(source.canObserveFnKey(), GetParam().fn);
    auto tap = source.createTap(allKeyEvents, [](const KeyEvent&) {});
    // A tap must be handed out exactly when access is granted, so callers can rely on either
    // answer.
    EXPECT_EQ(tap != nullptr, granted);
    if (tap) {
        tap->setEnabled(true);
        EXPECT_TRUE(tap->isEnabled());
    }
}

INSTANTIATE_TEST_SUITE_P(Systems, AccessTest, ::testing::ValuesIn(accessCases),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace talvex::evdev
