#include "models/EvdevKeyStrokes.h"
#include "models/HotKey.h"

#include <gtest/gtest.h>

#include <vector>

namespace talvex {
namespace {

constexpr std::uint16_t ctrl = 29, shift = 42, alt = 56, super = 125, v = 47;

struct Step {
    std::uint32_t keyCode;
    std::uint64_t flags;
    bool down;
    std::vector<EvdevKeyEvent> expected;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

// Modifier keys go down before the key in a fixed order and up after it in the reverse one; a key down
// with other modifiers than those held changes only the difference; modifier flags without a key of
// their own (Caps Lock, fn) press nothing.
TEST(EvdevKeyStrokesTest, ModifierKeysSurroundTheKey) {
    const std::vector<Case> cases = {
        {"plain key", {{keycodes::v, 0, true, {{v, true}}}, {keycodes::v, 0, false, {{v, false}}}}},
        {"all four",
         {{keycodes::v,
           eventflags::command | eventflags::option | eventflags::shift | eventflags::control,
           true,
           {{ctrl, true}, {shift, true}, {alt, true}, {super, true}, {v, true}}},
          {keycodes::v,
           0,
           false,
           {{v, false}, {super, false}, {alt, false}, {shift, false}, {ctrl, false}}}}},
        {"changed modifiers between downs",
         {{keycodes::v, eventflags::control, true, {{ctrl, true}, {v, true}}},
          {keycodes::v,
           eventflags::shift | eventflags::option,
           true,
           {{ctrl, false}, {shift, true}, {alt, true}, {v, true}}},
          {keycodes::v, 0, false, {{v, false}, {alt, false}, {shift, false}}}}},
        {"flags without keys",
         {{keycodes::v,
           eventflags::capsLock | eventflags::secondaryFn | eventflags::numericPad,
           true,
           {{v, true}}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EvdevKeyStrokes strokes;
        for (const Step& step : c.steps) {
            const auto events = strokes.post(step.keyCode, step.flags, step.down);
            ASSERT_TRUE(events.has_value());
            EXPECT_EQ(*events, step.expected);
        }
        if (!c.steps.back().down) {
            EXPECT_FALSE(strokes.holdsModifiers());
        }
    }
}

TEST(EvdevKeyStrokesTest, HeldModifiersAreReleasedOrForgotten) {
    EvdevKeyStrokes strokes;
    ASSERT_TRUE(strokes.post(keycodes::v, eventflags::control | eventflags::shift, true));
    EXPECT_TRUE(strokes.holdsModifiers());
    EXPECT_EQ(strokes.releaseModifiers(), (std::vector<EvdevKeyEvent>{{shift, false}, {ctrl, false}}));
    EXPECT_TRUE(strokes.releaseModifiers().empty());

    // A device that went away took its keys with it: nothing to let go of, nothing held for the next key.
    ASSERT_TRUE(strokes.post(keycodes::v, eventflags::control, true));
    strokes.forget();
    EXPECT_FALSE(strokes.holdsModifiers());
    EXPECT_EQ(*strokes.post(keycodes::v, eventflags::control, true),
              (std::vector<EvdevKeyEvent>{{ctrl, true}, {v, true}}));
}

TEST(EvdevKeyStrokesTest, KeyWithoutEvdevCodeSendsNothing) {
    EvdevKeyStrokes strokes;
    EXPECT_FALSE(strokes.post(0xFFFF, eventflags::control, true).has_value());
    EXPECT_FALSE(strokes.holdsModifiers());
}

} // namespace
} // namespace talvex
