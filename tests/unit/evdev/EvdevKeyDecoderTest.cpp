/*
 * Feeds scripted Linux input events to the key decoder and compares the key events it returns,
 * written out as text, with those the script expects. Each script line goes through one decoder in
 * order, so a line's result depends on the keys that earlier lines left down on each device. A
 * separate test starts with keys already held when the device is added. The last group puts fake
 * device nodes through the filter that tells keyboards from other input devices.
 */
#include "platform/linux/evdev/EvdevKeyDecoder.h"
#include "FakeEvdevDevices.h"
#include "InputEventScript.h"
#include "models/HotKey.h"

#include <gtest/gtest.h>

#include <map>

namespace talvex::evdev {
namespace {

using testing::describe;
using testing::parseScript;

// Each line's `=>` is the key events it must give, in order (virtual key codes: A 0, F1 122, Space 49,
// Shift 56 / right 60, Control 59 / right 62, Option 58 / right 61, Command 55 / right 54, Caps Lock 57,
// fn 63).
struct DecodingCase {
    // Becomes part of the test's name in googletest, so it must be unique and made of letters,
    // digits or underscores.
    std::string name;
    // A line without `=>` expects no key event at all.
    std::string script;
};

// Flags are those after the change: pressing Control gives "flags 59 ctrl", releasing it a bare
// "flags 59". A flag lasts while any key that sets it is down, on either side or on any keyboard,
// so releasing left Command keeps cmd while right Command is held. Caps Lock reports its key but
// sets no flag. Key state is kept per device: kbd1 releasing a Space that only kbd0 pressed gives
// nothing. Unplugging releases ordinary keys first, with the flags still complete, then the
// modifiers one by one, leaving what another keyboard holds.
const DecodingCase decodingCases[] = {
    {"ModifierThenLetterAsRecorded", R"(
        kbd0 EV_MSC MSC_SCAN 458976
        kbd0 EV_KEY KEY_LEFTCTRL 1   => flags 59 ctrl
        kbd0 EV_SYN SYN_REPORT 0
        kbd0 EV_MSC MSC_SCAN 458756
        kbd0 EV_KEY KEY_A 1          => down 0 ctrl
        kbd0 EV_SYN SYN_REPORT 0
        kbd0 EV_KEY KEY_A 2
        kbd0 EV_SYN SYN_REPORT 1
        kbd0 EV_KEY KEY_A 0          => up 0 ctrl
        kbd0 EV_KEY KEY_LEFTCTRL 0   => flags 59
    )"},
    {"FnIsAModifierWithItsOwnFlag", R"(
        kbd0 EV_KEY KEY_FN 1         => flags 63 fn
        kbd0 EV_KEY KEY_F1 1         => down 122 fn
        kbd0 EV_KEY KEY_F1 0         => up 122 fn
        kbd0 EV_KEY KEY_FN 2
        kbd0 EV_KEY KEY_FN 0         => flags 63
    )"},
    {"EveryModifierKey", R"(
        kbd0 EV_KEY KEY_RIGHTSHIFT 1 => flags 60 shift
        kbd0 EV_KEY KEY_RIGHTCTRL 1  => flags 62 ctrl+shift
        kbd0 EV_KEY KEY_RIGHTALT 1   => flags 61 ctrl+opt+shift
        kbd0 EV_KEY KEY_LEFTMETA 1   => flags 55 ctrl+opt+shift+cmd
        kbd0 EV_KEY KEY_RIGHTMETA 1  => flags 54 ctrl+opt+shift+cmd
        kbd0 EV_KEY KEY_LEFTMETA 0   => flags 55 ctrl+opt+shift+cmd
        kbd0 EV_KEY KEY_RIGHTMETA 0  => flags 54 ctrl+opt+shift
        kbd0 EV_KEY KEY_LEFTALT 1    => flags 58 ctrl+opt+shift
        kbd0 EV_KEY KEY_RIGHTALT 0   => flags 61 ctrl+opt+shift
        kbd0 EV_KEY KEY_LEFTALT 0    => flags 58 ctrl+shift
        kbd0 EV_KEY KEY_CAPSLOCK 1   => flags 57 ctrl+shift
        kbd0 EV_KEY KEY_CAPSLOCK 0   => flags 57 ctrl+shift
    )"},
    {"ModifiersOfTwoKeyboardsAreMerged", R"(
        kbd0 EV_KEY KEY_LEFTSHIFT 1  => flags 56 shift
        kbd1 EV_KEY KEY_LEFTSHIFT 1  => flags 56 shift
        kbd1 EV_KEY KEY_LEFTCTRL 1   => flags 59 ctrl+shift
        kbd0 EV_KEY KEY_SPACE 1      => down 49 ctrl+shift
        kbd0 EV_KEY KEY_LEFTSHIFT 0  => flags 56 ctrl+shift
        kbd1 EV_KEY KEY_LEFTSHIFT 0  => flags 56 ctrl
        kbd1 EV_KEY KEY_SPACE 0
        kbd0 EV_KEY KEY_SPACE 0      => up 49 ctrl
    )"},
    // What a resync after dropped events replays, and what nobody saw go down.
    {"OnlyChangesOfAKeysStateCount", R"(
        kbd0 EV_KEY KEY_LEFTCTRL 1   => flags 59 ctrl
        kbd0 EV_SYN SYN_DROPPED 0
        kbd0 EV_KEY KEY_LEFTCTRL 1
        kbd0 EV_KEY KEY_B 0
        kbd0 EV_KEY KEY_LEFTCTRL 0   => flags 59
        kbd0 EV_KEY KEY_LEFTCTRL 0
    )"},
    {"WhatIsNoKeyGivesNothing", R"(
        kbd0 EV_REL REL_X 5
        kbd0 EV_KEY BTN_LEFT 1
        kbd0 EV_KEY KEY_BRIGHTNESSUP 1
        kbd0 EV_KEY KEY_POWER 1
        kbd0 EV_LED LED_CAPSL 1
        kbd0 EV_KEY KEY_A 7
        kbd0 EV_KEY KEY_A -1
        kbd0 EV_KEY KEY_A 2
        kbd0 EV_KEY KEY_PLAYPAUSE 1
    )"},
    {"AKeyboardThatGoesAwayReleasesWhatItHeld", R"(
        kbd0 EV_KEY KEY_LEFTCTRL 1   => flags 59 ctrl
        kbd0 EV_KEY KEY_LEFTALT 1    => flags 58 ctrl+opt
        kbd1 EV_KEY KEY_LEFTSHIFT 1  => flags 56 ctrl+opt+shift
        kbd0 EV_KEY KEY_A 1          => down 0 ctrl+opt+shift
        kbd0 EV_KEY KEY_FN 1         => flags 63 ctrl+opt+shift+fn
        kbd0 unplug                  => up 0 ctrl+opt+shift+fn, flags 59 opt+shift+fn, flags 58 shift+fn, flags 63 shift
        kbd0 EV_KEY KEY_A 0
        kbd0 EV_KEY KEY_LEFTCTRL 0
        kbd0 unplug
        kbd1 EV_KEY KEY_LEFTSHIFT 0  => flags 56
    )"},
};

// googletest finds this through the type's namespace, so it must stay beside the struct. Without
// it a failure would print the case as raw bytes.
void PrintTo(const DecodingCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class DecodingTest : public ::testing::TestWithParam<DecodingCase> {};

// The decoder lives for the whole script, and EXPECT goes on after a mismatch, so one wrong line
// can make later ones fail too; read the first failure first.
TEST_P(DecodingTest, EachLineGivesItsKeyEvents) {
    EvdevKeyDecoder decoder;
    std::map<std::string, EvdevKeyDecoder::DeviceId> ids;
    for (const auto& line : parseScript(GetParam().script)) {
        // Numbers devices in order of appearance, kbd0 as 0 and the next as 1; emplace keeps the
        // number of a name it already knows. An unplugged keyboard therefore keeps its id, which
        // lets a script send it late releases and a second unplug.
        const auto id =
            ids.emplace(line.device, static_cast<EvdevKeyDecoder::DeviceId>(ids.size())).first->second;
        // No script calls addDevice, so decode() has to accept an id it has not met before.
        const auto events = line.unplug ? decoder.removeDevice(id) : decoder.decode(id, line.event);
        EXPECT_EQ(describe(events), line.expected) << line.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, DecodingTest, ::testing::ValuesIn(decodingCases),
                         [](const auto& info) { return info.param.name; });

// Control counts in flags() as soon as the device is added, though no event is returned for it.
// The brightness key is held too, but has no key event of its own, so it is absent from what the
// removal reports.
TEST(EvdevKeyDecoderTest, KeysDownAsADeviceIsAddedCountSilentlyAndTheirReleaseIsReported) {
    EvdevKeyDecoder decoder;
    const std::uint16_t held[] = {KEY_LEFTCTRL, KEY_SPACE, KEY_BRIGHTNESSUP};
    decoder.addDevice(3, held);
    EXPECT_EQ(decoder.flags(), eventflags::control);

    input_event press{};
    press.type = EV_KEY;
    press.code = KEY_SPACE;
    press.value = 1;
    // Space already counts as down, so a second press is no change of state and gives nothing.
    EXPECT_EQ(describe(decoder.decode(3, press)), "");
    // Space goes up while ctrl is still set, then Control is released and the flags are empty.
    EXPECT_EQ(describe(decoder.removeDevice(3)), "up 49 ctrl, flags 59");
    EXPECT_EQ(decoder.flags(), 0u);
}

// Only devices with every letter key are read.
struct FilterCase {
    std::string name;
    testing::FakeNode node;
    bool keyboard;
};

// Takes the node by value, so the key is removed from a copy and the caller's node keeps it.
testing::FakeNode without(testing::FakeNode node, std::uint16_t key) {
    node.keys.erase(key);
    return node;
}

// The keypad row has a Control key and is still refused: modifiers do not make a keyboard. The
// last row lacks only Q, which shows that a single missing letter is enough.
const FilterCase filterCases[] = {
    {"Keyboard", testing::keyboardNode(), true},
    {"LaptopKeyboardWithFn", testing::keyboardNode(true), true},
    {"Mouse", testing::mouseNode(), false},
    {"PowerButton", testing::powerButtonNode(), false},
    {"VolumeKnob",
     {"consumer control", {KEY_VOLUMEUP, KEY_VOLUMEDOWN, KEY_MUTE, KEY_PLAYPAUSE}, {}, 0},
     false},
    {"KeypadWithoutLetters",
     {"keypad", {KEY_KP0, KEY_KP1, KEY_KPENTER, KEY_NUMLOCK, KEY_LEFTCTRL}, {}, 0},
     false},
    {"KeyboardLackingOneLetter", without(testing::keyboardNode(), KEY_Q), false},
};

void PrintTo(const FilterCase& testCase, std::ostream* out) {
    *out << testCase.name;
}

class KeyboardFilterTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(KeyboardFilterTest, OnlyDevicesWithEveryLetterAreKeyboards) {
    testing::FakeEvdevDevices devices;
    devices.plug("/dev/input/event0", GetParam().node);
    const auto opened = devices.open("/dev/input/event0");
    // The next line dereferences the device, so the test must stop here if opening failed.
    ASSERT_TRUE(opened.device);
    EXPECT_EQ(isKeyboard(*opened.device), GetParam().keyboard);
}

INSTANTIATE_TEST_SUITE_P(Devices, KeyboardFilterTest, ::testing::ValuesIn(filterCases),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace talvex::evdev
