#include "platform/linux/portal/PortalTriggers.h"
#include "models/EvdevKeyMap.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

namespace talvex {
namespace {

using namespace portaltriggers;

constexpr std::uint32_t ctrl = carbon::control;
constexpr std::uint32_t alt = carbon::option;
constexpr std::uint32_t shift = carbon::shift;
constexpr std::uint32_t logo = carbon::command;

HotKey key(std::uint32_t keyCode, std::uint32_t modifiers) {
    return HotKey{keyCode, modifiers, false, false};
}

struct BindableCase {
    HotKey hotKey;
    const char* dictate;
    const char* cancel; // "" when the dialog is left to choose
};

class BindableShortcut : public ::testing::TestWithParam<BindableCase> {};

TEST_P(BindableShortcut, MapsToTheXdgFormatWithACancelOfTheSameModifiers) {
    const BindableCase& c = GetParam();
    EXPECT_EQ(preferredTrigger(c.hotKey), QString::fromLatin1(c.dictate));
    EXPECT_EQ(cancelTrigger(c.hotKey), QString::fromLatin1(c.cancel));
    EXPECT_TRUE(unbindableMessage(c.hotKey).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BindableShortcut,
    ::testing::Values(
        // Modifier order is fixed whatever the mask; command is LOGO, option is ALT.
        BindableCase{key(keycodes::space, ctrl | logo), "CTRL+LOGO+space", "CTRL+LOGO+BackSpace"},
        BindableCase{key(keycodes::space, logo | shift | alt | ctrl), "CTRL+ALT+SHIFT+LOGO+space",
                     "CTRL+ALT+SHIFT+LOGO+Escape"},
        // GNOME or KWin keeps these modifiers with Escape for itself: BackSpace instead.
        BindableCase{key(keycodes::space, ctrl | alt), "CTRL+ALT+space", "CTRL+ALT+BackSpace"},
        BindableCase{key(0, ctrl | alt | shift), "CTRL+ALT+SHIFT+a", "CTRL+ALT+SHIFT+BackSpace"},
        BindableCase{key(0, logo), "LOGO+a", "LOGO+BackSpace"},
        BindableCase{key(keycodes::v, ctrl | shift), "CTRL+SHIFT+v", "CTRL+SHIFT+Escape"},
        // Keys named by their keysym, not by the character on the cap.
        BindableCase{key(24, ctrl), "CTRL+equal", "CTRL+Escape"},
        BindableCase{key(50, alt), "ALT+grave", "ALT+Escape"},
        BindableCase{key(42, ctrl), "CTRL+backslash", "CTRL+Escape"},
        BindableCase{key(36, ctrl), "CTRL+Return", "CTRL+Escape"},
        BindableCase{key(116, shift), "SHIFT+Page_Up", "SHIFT+Escape"},
        BindableCase{key(82, ctrl), "CTRL+KP_0", "CTRL+Escape"},
        // Keys that do nothing in programs may stand alone; cancel is then the dialog's to choose.
        BindableCase{key(96, 0), "F5", ""}, BindableCase{key(105, 0), "Print", ""},
        BindableCase{key(113, 0), "Pause", ""}, BindableCase{key(90, 0), "F20", ""},
        // Escape as the dictation key: the cancel shortcut would be the same one.
        BindableCase{key(keycodes::escape, ctrl), "CTRL+Escape", ""}));

struct UnbindableCase {
    const char* name;
    HotKey hotKey;
    const char* reason; // a word the message must name
};

class UnbindableShortcut : public ::testing::TestWithParam<UnbindableCase> {};

TEST_P(UnbindableShortcut, IsRefusedWithTheChoicesNamed) {
    const UnbindableCase& c = GetParam();
    EXPECT_EQ(preferredTrigger(c.hotKey), std::nullopt);
    EXPECT_TRUE(cancelTrigger(c.hotKey).isEmpty());
    const QString message = unbindableMessage(c.hotKey);
    EXPECT_TRUE(message.contains(QLatin1String("a shortcut with a key and modifiers, or the evdev backend")))
        << message.toStdString();
    EXPECT_TRUE(message.contains(QLatin1String(c.reason))) << message.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, UnbindableShortcut,
    ::testing::Values(UnbindableCase{"Fn", HotKey::fnKey(), "fn"},
                      UnbindableCase{"FnWithModifiers", HotKey{keycodes::fn, ctrl, true, false}, "fn"},
                      UnbindableCase{"CommandShiftAlone", HotKey{55, logo | shift, false, true},
                                     "modifier keys alone"},
                      UnbindableCase{"OptionAlone", HotKey{58, alt, false, true}, "modifier keys alone"},
                      // A typing key alone would be taken from every program.
                      UnbindableCase{"LetterAlone", key(0, 0), "alone"},
                      UnbindableCase{"SpaceAlone", key(keycodes::space, 0), "alone"},
                      UnbindableCase{"EscapeAlone", key(keycodes::escape, 0), "alone"},
                      UnbindableCase{"ArrowAlone", key(123, 0), "alone"},
                      // Keys without a layout-independent name.
                      UnbindableCase{"JisYen", key(93, ctrl), "no name"},
                      UnbindableCase{"OutOfRange", key(400, ctrl), "no name"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every key the key sources can report and the table names gets a name the shortcuts format allows.
TEST(PortalKeyNames, EveryNamedKeyUsesOnlyTheCharactersTheFormatAllows) {
    const QRegularExpression identifier(QStringLiteral("^[A-Za-z0-9_]+$"));
    int named = 0;
    for (const auto& entry : EvdevKeyMap::entries()) {
        if (const auto name = keyName(entry.macKeyCode)) {
            ++named;
            EXPECT_TRUE(identifier.match(*name).hasMatch()) << name->toStdString();
        }
    }
    EXPECT_GT(named, 100);
    for (std::uint32_t modifierKey = 54; modifierKey <= 63; ++modifierKey) {
        EXPECT_EQ(keyName(modifierKey), std::nullopt) << modifierKey;
    }
}

} // namespace
} // namespace talvex
