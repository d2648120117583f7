#include "platform/linux/keyboard/ModifierKeys.h"
#include "models/HotKey.h"

#include <gtest/gtest.h>

#include <X11/X.h>
#include <X11/keysym.h>

namespace talvex::x11 {
namespace {

struct RoleCase {
    const char* name;
    int slot;
    unsigned long keysym;
    std::optional<std::uint64_t> flag;
};

class ModifierRoleTest : public ::testing::TestWithParam<RoleCase> {};

TEST_P(ModifierRoleTest, ClassifiesBySlotAndSymbol) {
    EXPECT_EQ(ModifierKeys::classify(GetParam().slot, GetParam().keysym), GetParam().flag);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ModifierRoleTest,
    ::testing::Values(RoleCase{"Shift", ShiftMapIndex, XK_Shift_L, eventflags::shift},
                      RoleCase{"ControlSlotRulesOverSymbol", ControlMapIndex, XK_Caps_Lock,
                               eventflags::control},
                      RoleCase{"CapsLockSetsNoFlag", LockMapIndex, XK_Caps_Lock, 0},
                      RoleCase{"OtherLockKeyIsNoModifier", LockMapIndex, XK_a, std::nullopt},
                      RoleCase{"AltInMod1", Mod1MapIndex, XK_Alt_L, eventflags::option},
                      RoleCase{"MetaInMod1", Mod1MapIndex, XK_Meta_R, eventflags::option},
                      RoleCase{"AltGrInMod5", Mod5MapIndex, XK_ISO_Level3_Shift, eventflags::option},
                      RoleCase{"ModeSwitch", Mod5MapIndex, XK_Mode_switch, eventflags::option},
                      RoleCase{"SuperInMod4", Mod4MapIndex, XK_Super_R, eventflags::command},
                      RoleCase{"HyperInMod3", Mod3MapIndex, XK_Hyper_L, eventflags::command},
                      RoleCase{"AltMovedToMod4", Mod4MapIndex, XK_Alt_R, eventflags::option},
                      RoleCase{"NumLockIsAnOrdinaryKey", Mod2MapIndex, XK_Num_Lock, std::nullopt},
                      RoleCase{"ScrollLockIsAnOrdinaryKey", Mod3MapIndex, XK_Scroll_Lock, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

class ModifierTrackerTest : public ::testing::Test {
protected:
    static constexpr std::uint32_t controlL = 37, controlR = 105, altL = 64, superL = 133, capsLock = 66,
                                   letterA = 38;
    ModifierTracker tracker;

    void SetUp() override {
        ModifierKeys keys;
        keys.add(controlL, eventflags::control);
        keys.add(controlR, eventflags::control);
        keys.add(altL, eventflags::option);
        keys.add(superL, eventflags::command);
        keys.add(capsLock, 0);
        tracker.setKeys(keys);
    }
};

TEST_F(ModifierTrackerTest, FollowsPressesAndReleasesIdempotently) {
    EXPECT_TRUE(tracker.isModifier(controlL));
    EXPECT_TRUE(tracker.isModifier(capsLock));
    EXPECT_FALSE(tracker.isModifier(letterA));
    EXPECT_FALSE(tracker.isModifier(300));

    tracker.update(controlL, true);
    tracker.update(controlL, true);
    tracker.update(controlR, true);
    tracker.update(altL, true);
    EXPECT_EQ(tracker.flags(), eventflags::control | eventflags::option);
    tracker.update(controlL, false);
    EXPECT_EQ(tracker.flags(), eventflags::control | eventflags::option); // the right one still holds it
    tracker.update(controlR, false);
    tracker.update(controlR, false); // a release of a key that is up
    tracker.update(superL, false);
    EXPECT_EQ(tracker.flags(), eventflags::option);
    tracker.update(letterA, true);
    tracker.update(capsLock, true);
    EXPECT_EQ(tracker.flags(), eventflags::option);
    tracker.update(altL, false);
    EXPECT_EQ(tracker.flags(), 0u);
}

TEST_F(ModifierTrackerTest, SeedsFromTheServerKeyBitmap) {
    tracker.update(altL, true);
    char keymap[32] = {};
    keymap[superL / 8] = static_cast<char>(1 << (superL % 8));
    keymap[letterA / 8] |= static_cast<char>(1 << (letterA % 8));
    keymap[capsLock / 8] |= static_cast<char>(1 << (capsLock % 8));
    tracker.seed(keymap);
    EXPECT_EQ(tracker.flags(), eventflags::command);
    const auto held = tracker.heldKeys();
    EXPECT_TRUE(held[superL]);
    EXPECT_FALSE(held[capsLock]) << "caps lock holds no flag";
    EXPECT_EQ(held.count(), 1u);
}

TEST_F(ModifierTrackerTest, ANewMappingAppliesToKeysAlreadyHeld) {
    tracker.update(letterA, true); // an ordinary key, until the mapping makes it a Control
    tracker.update(altL, true);
    ModifierKeys remapped;
    remapped.add(letterA, eventflags::control);
    tracker.setKeys(remapped);
    EXPECT_EQ(tracker.flags(), eventflags::control); // Alt is no modifier any more
    tracker.update(letterA, false);
    EXPECT_EQ(tracker.flags(), 0u);
}

} // namespace
} // namespace talvex::x11
