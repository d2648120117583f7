/*
 * Checks the table that translates evdev key codes to virtual key codes and back, and to and from
 * X11 key codes. One parameterized test takes a hand-written sample of keys through three lookups.
 * The tests after it walk the table's own entries and whole ranges of codes, so a gap or a one-way
 * row shows up even for a key the sample leaves out. The lookups are static calls, so the tests
 * share no fixture and need no order.
 */
#include "models/EvdevKeyMap.h"
#include "models/HotKey.h"

#include <gtest/gtest.h>

#include <set>

namespace talvex {
namespace {

// evdev code, virtual key code: one row for each group of keys, spot-checked against both numbering
// schemes.
struct KnownKey {
    std::uint32_t evdev;
    std::uint32_t mac;
    const char* name;
};

class EvdevKnownKeyTest : public ::testing::TestWithParam<KnownKey> {};

TEST_P(EvdevKnownKeyTest, MapsBothWays) {
    // A missing mapping comes back empty, which equals no number, so it cannot pass for A, whose
    // virtual code is 0.
    EXPECT_EQ(EvdevKeyMap::macKeyCode(GetParam().evdev), GetParam().mac);
    EXPECT_EQ(EvdevKeyMap::evdevCode(GetParam().mac), GetParam().evdev);
    // X11 key codes are evdev codes plus 8: A is evdev 30, so 38 must give virtual code 0.
    EXPECT_EQ(EvdevKeyMap::macKeyCodeFromX11(GetParam().evdev + 8), GetParam().mac);
}

// The last argument makes each row's name the suffix of its test, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Keys, EvdevKnownKeyTest,
    ::testing::Values(KnownKey{30, 0, "A"}, KnownKey{47, 9, "V"}, KnownKey{44, 6, "Z"},
                      KnownKey{57, 49, "Space"}, KnownKey{1, 53, "Escape"}, KnownKey{28, 36, "Return"},
                      KnownKey{15, 48, "Tab"}, KnownKey{14, 51, "Backspace"}, KnownKey{41, 50, "Grave"},
                      KnownKey{86, 10, "IsoSection"}, KnownKey{125, 55, "LeftSuper"},
                      KnownKey{126, 54, "RightSuper"}, KnownKey{56, 58, "LeftAlt"},
                      KnownKey{100, 61, "RightAlt"}, KnownKey{29, 59, "LeftCtrl"},
                      KnownKey{97, 62, "RightCtrl"}, KnownKey{42, 56, "LeftShift"},
                      KnownKey{54, 60, "RightShift"}, KnownKey{58, 57, "CapsLock"}, KnownKey{59, 122, "F1"},
                      KnownKey{88, 111, "F12"}, KnownKey{183, 105, "F13"}, KnownKey{190, 90, "F20"},
                      KnownKey{110, 114, "Insert"}, KnownKey{111, 117, "Delete"}, KnownKey{102, 115, "Home"},
                      KnownKey{103, 126, "Up"}, KnownKey{108, 125, "Down"}, KnownKey{105, 123, "Left"},
                      KnownKey{106, 124, "Right"}, KnownKey{82, 82, "Keypad0"}, KnownKey{73, 92, "Keypad9"},
                      KnownKey{96, 76, "KeypadEnter"}, KnownKey{69, 71, "NumLock"},
                      KnownKey{127, 110, "Menu"}, KnownKey{464, 63, "Fn"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EvdevKeyMapTest, EveryNamedKeyOfTheUsLayoutHasAPlace) {
    // The 47 keys that have a one-character name all come from some evdev key.
    std::set<std::uint32_t> reached;
    for (const auto& entry : EvdevKeyMap::entries()) {
        reached.insert(entry.macKeyCode);
    }
    int named = 0;
    for (std::uint32_t code = 0; code < 128; ++code) {
        if (KeyCodeMap::displayName(code).size() == 1) {
            ++named;
            EXPECT_TRUE(reached.count(code)) << "virtual key " << code;
        }
    }
    // Keeps the loop honest: if no name had one character, nothing above would be checked and the
    // test would still pass.
    EXPECT_EQ(named, 47);
}

TEST(EvdevKeyMapTest, EveryKeyOfAFullKeyboardIsMapped) {
    // evdev 1..111 hold the whole PC keyboard: main block, F1-F12, keypad, navigation block and arrows.
    // Left out: 84 (unassigned), Japanese keys without a Mac counterpart (85 Zenkaku/Hankaku, 90 Katakana,
    // 91 Hiragana, 93 Katakana/Hiragana) and 101 (Linefeed, on no keyboard).
    const std::set<std::uint32_t> withoutMacKey{84, 85, 90, 91, 93, 101};
    for (std::uint32_t code = 1; code <= 111; ++code) {
        // Compares both ways: a listed code that gains a mapping fails just like an unlisted code
        // that loses its own.
        EXPECT_EQ(EvdevKeyMap::macKeyCode(code).has_value(), !withoutMacKey.count(code)) << "evdev " << code;
    }
}

TEST(EvdevKeyMapTest, EveryVirtualKeyTurnsBackIntoAKeyThatGivesIt) {
    for (const auto& entry : EvdevKeyMap::entries()) {
        // The round trip starts and ends at the virtual code. If two evdev keys share one, the way
        // back can return only one of them, so comparing evdev codes would be too strict.
        const auto back = EvdevKeyMap::evdevCode(entry.macKeyCode);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(EvdevKeyMap::macKeyCode(*back), entry.macKeyCode);
    }
}

TEST(EvdevKeyMapTest, OutOfRangeAndUnmappedCodesGiveNothing) {
    EXPECT_FALSE(EvdevKeyMap::macKeyCode(0).has_value());
    EXPECT_FALSE(EvdevKeyMap::macKeyCode(116).has_value()); // power
    EXPECT_FALSE(EvdevKeyMap::macKeyCode(100000).has_value());
    EXPECT_FALSE(EvdevKeyMap::evdevCode(128).has_value());
    EXPECT_FALSE(EvdevKeyMap::evdevCode(0xFFFFFFFF).has_value());
    // X11 codes below 8 have no evdev code; a plain unsigned 3 - 8 would wrap to 4294967291.
    EXPECT_FALSE(EvdevKeyMap::macKeyCodeFromX11(3).has_value());
    EXPECT_FALSE(EvdevKeyMap::x11KeyCode(63).has_value()); // fn lies beyond X11's key codes
    // Virtual 9 is V, evdev 47, and 47 + 8 = 55.
    EXPECT_EQ(EvdevKeyMap::x11KeyCode(9), 55u);
}

} // namespace
} // namespace talvex
