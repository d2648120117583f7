/*
 * Checks the translation of key codes, modifier flags and text into X keysyms. Key codes are
 * looked up one at a time and may have no keysym, while a text becomes a list of strokes as a
 * whole or is refused with an error.
 */
#include "platform/linux/portal/PortalKeysyms.h"
#include "models/HotKey.h"

#include <gtest/gtest.h>

#include <xkbcommon/xkbcommon.h>

namespace talvex {
namespace {

using namespace portalkeys;

TEST(PortalKeysyms, KeyCodesBecomeTheSymbolOfTheirKeyOnAUsLayout) {
    struct Case {
        std::uint32_t keyCode;
        std::optional<std::uint32_t> keysym;
    };
    const Case cases[] = {
        {keycodes::v, XKB_KEY_v}, // the paste chords
        {114, XKB_KEY_Insert},    // Insert sits at Help
        {0, XKB_KEY_a},
        {18, XKB_KEY_1},
        {24, XKB_KEY_equal},
        {36, XKB_KEY_Return},
        {keycodes::space, XKB_KEY_space},
        {keycodes::escape, XKB_KEY_Escape},
        {116, XKB_KEY_Page_Up},
        {96, XKB_KEY_F5},
        {76, XKB_KEY_KP_Enter},
        {72, XKB_KEY_XF86AudioRaiseVolume},
        {keycodes::fn, std::nullopt}, // no symbol for fn, nor for modifiers
        {56, std::nullopt},
        {93, std::nullopt}, // JIS Yen has no portable symbol
        {500, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(keysymForKeyCode(c.keyCode), c.keysym) << "key code " << c.keyCode;
    }
}

TEST(PortalKeysyms, ModifierKeysFollowTheEventFlags) {
    // Entries are checked by position, so the order control, shift, option, command is fixed here
    // along with the keysyms. The left-hand key stands for each modifier.
    EXPECT_EQ(modifierKeys[0].flag, eventflags::control);
    EXPECT_EQ(modifierKeys[0].keysym, std::uint32_t(XKB_KEY_Control_L));
    EXPECT_EQ(modifierKeys[1].flag, eventflags::shift);
    EXPECT_EQ(modifierKeys[1].keysym, std::uint32_t(XKB_KEY_Shift_L));
    EXPECT_EQ(modifierKeys[2].flag, eventflags::option);
    EXPECT_EQ(modifierKeys[2].keysym, std::uint32_t(XKB_KEY_Alt_L));
    EXPECT_EQ(modifierKeys[3].flag, eventflags::command);
    EXPECT_EQ(modifierKeys[3].keysym, std::uint32_t(XKB_KEY_Super_L));
}

TEST(PortalKeysyms, TextBecomesOneSymbolPerCharacter) {
    struct Case {
        const char16_t* text;
        std::vector<Stroke> strokes;
    };
    // A capital is its own keysym and leaves the shift flag unset. The Unicode rule adds 0x1000000
    // to the code point: U+2603 becomes 0x1002603. U+1F600 takes two UTF-16 units but gives one
    // stroke. A carriage return with its line feed is one break, so the six characters of the
    // longest case give five strokes.
    const Case cases[] = {
        {u"", {}},
        {u"aZ 1", {{XKB_KEY_a}, {XKB_KEY_Z}, {XKB_KEY_space}, {XKB_KEY_1}}},
        // Latin-1 characters are their own symbols, others have legacy ones or the Unicode rule.
        {u"é€ж", {{XKB_KEY_eacute}, {XKB_KEY_EuroSign}, {XKB_KEY_Cyrillic_zhe}}},
        {u"\u2603\U0001F600", {{0x1002603}, {0x101f600}}},
        // Line breaks of every kind are Shift+Return, once each; a tab is the Tab key.
        {u"a\nb", {{XKB_KEY_a}, {XKB_KEY_Return, true}, {XKB_KEY_b}}},
        {u"a\r\nb\rc",
         {{XKB_KEY_a}, {XKB_KEY_Return, true}, {XKB_KEY_b}, {XKB_KEY_Return, true}, {XKB_KEY_c}}},
        {u"\t", {{XKB_KEY_Tab}}},
    };
    for (const Case& c : cases) {
        const QString text = QString::fromUtf16(c.text);
        const auto strokes = strokesFor(text);
        ASSERT_TRUE(strokes) << text.toStdString();
        EXPECT_EQ(strokes.value(), c.strokes) << text.toStdString();
    }
}

TEST(PortalKeysyms, ControlCharactersRefuseTheWholeText) {
    // Unlike tab and line breaks, these control characters cannot be typed. In the first text the
    // letters a and b are fine, yet no strokes come back for them. U+007F and U+0085 show that the
    // refusal also covers control characters above the ASCII letters.
    for (const char16_t* text : {u"ab\u0007", u"\u0008", u"x\u001b", u"\u007f", u"\u0085"}) {
        const auto strokes = strokesFor(QString::fromUtf16(text));
        ASSERT_FALSE(strokes);
        EXPECT_TRUE(strokes.error().message().startsWith(
            QStringLiteral("The text holds a character no key can type (U+")))
            << strokes.error().message().toStdString();
    }
    // The code point is given in upper-case hex padded to four digits: 001B, not 1b.
    EXPECT_TRUE(strokesFor(QStringLiteral("\u001b")).error().message().contains(QStringLiteral("U+001B")));
}

TEST(PortalKeysyms, TextLongerThanTheBoundIsRefusedWhole) {
    // The bound is inclusive: exactly maxTypedCharacters pass, and one more is an error, not a
    // shortened text.
    EXPECT_TRUE(strokesFor(QString(maxTypedCharacters, QLatin1Char('a'))));
    const auto refused = strokesFor(QString(maxTypedCharacters + 1, QLatin1Char('a')));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().startsWith(QStringLiteral("The text is too long to type")));
}

} // namespace
} // namespace talvex
