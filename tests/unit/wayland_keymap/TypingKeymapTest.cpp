/*
 * Checks typed text by a round trip through xkbcommon. planTyping splits a text into batches of
 * symbols and strokes, typingKeymap writes a keymap for a batch's symbols, and typedBy compiles
 * that keymap and replays the strokes to get the text back for comparison. Further tests cover the
 * texts and keymap sizes that are refused. The last test compiles the fixed positional keymap and
 * compares modifierMaskFor with what xkbcommon itself computes.
 */
#include "platform/linux/wayland/virtualkeyboard/TypingKeymap.h"
#include "models/HotKey.h"

#include <gtest/gtest.h>

#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <set>

namespace talvex::wayland {
namespace {

// Owns the context that keymaps are compiled in. A keymap text that does not compile gives a null
// pointer, so callers check the result before they make a state from it.
struct Xkb {
    std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context{
        xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES), &xkb_context_unref};

    std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> compile(const std::string& text) const {
        return {xkb_keymap_new_from_string(context.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                           XKB_KEYMAP_COMPILE_NO_FLAGS),
                &xkb_keymap_unref};
    }
};

// What the focused application makes of the strokes: each batch's keymap compiled as a client compiles
// the one it is sent, the modifiers set as the compositor passes them on, the key's text read from the
// state (Shift+Return is a line break).
QString typedBy(const std::vector<TypingBatch>& batches) {
    const Xkb xkb;
    QString typed;
    for (const TypingBatch& batch : batches) {
        const std::string text = typingKeymap(batch.symbols);
        EXPECT_FALSE(text.empty());
        const auto keymap = xkb.compile(text);
        if (!keymap) {
            ADD_FAILURE() << "the keymap does not compile";
            return typed;
        }
        // Each batch gets a fresh state, since the same key code can mean another symbol under the
        // next keymap.
        std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(xkb_state_new(keymap.get()),
                                                                     &xkb_state_unref);
        for (const TypingBatch::Stroke& stroke : batch.strokes) {
            // The mask is replaced for every stroke, so the Shift of a line break does not carry
            // over to the character after it.
            xkb_state_update_mask(state.get(), stroke.shift ? modifiermask::shift : 0, 0, 0, 0, 0, 0);
            // stroke.key is an offset from firstTypingKeyCode, not a key code in itself.
            const xkb_keycode_t code = xkb_keycode_t(firstTypingKeyCode + stroke.key);
            const xkb_keysym_t symbol = xkb_state_key_get_one_sym(state.get(), code);
            // xkbcommon gives the text of Return as a carriage return, while the expected texts
            // use LF, so the line break is appended by hand.
            if (symbol == XKB_KEY_Return) {
                EXPECT_TRUE(stroke.shift) << "a line break is Shift+Return";
                typed += QLatin1Char('\n');
                continue;
            }
            // One symbol's text is a single code point, at most 4 bytes of UTF-8 and a terminating
            // zero, so 16 bytes are ample.
            char utf8[16] = {};
            xkb_state_key_get_utf8(state.get(), code, utf8, sizeof utf8);
            typed += QString::fromUtf8(utf8);
        }
    }
    return typed;
}

struct TypedCase {
    const char* name;
    QString text;
    // A null string means the text must arrive unchanged.
    QString expected; // what arrives; line breaks are LF
    // The limit handed to planTyping on how many different symbols one keymap may hold; batches is
    // the exact number of keymaps that must result.
    std::size_t keysPerKeymap;
    std::size_t batches;
};

// Gives count different characters from U+4E00 upward, each of which needs a key of its own; 300
// of them run to U+4F2B.
QString distinctCjk(int count) {
    QString text;
    for (int i = 0; i < count; ++i) {
        text += QChar(char16_t(0x4e00 + i));
    }
    return text;
}

TEST(TypingKeymap, EveryTextArrivesAsWrittenWhateverTheBatches) {
    const QString cjk300 = distinctCjk(300);
    // With two keys, "aabbaacc" fits a and b in the first keymap, and c, the third symbol, opens
    // the second batch. With one key, "abcab" needs a new keymap at every character, hence 5. The
    // combining marks must come back as separate code points, because QString compares code units
    // and a composed é would differ. CR LF counts as one line break.
    const TypedCase cases[] = {
        {"ascii",
         QStringLiteral("Hello, World! 0123456789 [x] {y} \"q\" 'a' `b` ~\\|"),
         {},
         typingKeysPerKeymap,
         1},
        {"accents", QStringLiteral("Ünïcödé àéîõü ß Œuvre ç"), {}, typingKeysPerKeymap, 1},
        {"combining mark", QStringLiteral("e\u0301t\u0301e\u0301"), {}, typingKeysPerKeymap, 1},
        {"cjk", QStringLiteral("中文输入法测试、日本語のテキスト。한국어"), {}, typingKeysPerKeymap, 1},
        {"emoji outside the BMP", QStringLiteral("ok 😀👍🏽 🇫🇷"), {}, typingKeysPerKeymap, 1},
        {"line breaks", QStringLiteral("one\ntwo\r\nthree\rfour"), QStringLiteral("one\ntwo\nthree\nfour"),
         typingKeysPerKeymap, 1},
        {"tab", QStringLiteral("a\tb"), {}, typingKeysPerKeymap, 1},
        {"case is its own key", QStringLiteral("aAaA"), {}, typingKeysPerKeymap, 1},
        {"more symbols than keys", cjk300, {}, typingKeysPerKeymap, 2},
        {"a key per batch", QStringLiteral("abcab"), {}, 1, 5},
        {"repeats stay in their batch", QStringLiteral("aabbaacc"), {}, 2, 2},
        {"empty", QString(), {}, typingKeysPerKeymap, 0},
    };
    for (const TypedCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<std::vector<TypingBatch>> plan = planTyping(c.text, c.keysPerKeymap);
        ASSERT_TRUE(plan) << plan.error().message().toStdString();
        EXPECT_EQ(plan.value().size(), c.batches);
        for (const TypingBatch& batch : plan.value()) {
            // A caller's limit can lower the size of a keymap but not raise it above
            // typingKeysPerKeymap.
            EXPECT_LE(batch.symbols.size(), std::min(c.keysPerKeymap, typingKeysPerKeymap));
            EXPECT_EQ(std::set<std::uint32_t>(batch.symbols.begin(), batch.symbols.end()).size(),
                      batch.symbols.size())
                << "a symbol has one key";
        }
        EXPECT_EQ(typedBy(plan.value()), c.expected.isNull() ? c.text : c.expected);
    }
}

// One bad character or one character too many refuses the whole text: the result is an error, not
// the batches for the part that could be typed. The message has to name the offending code point
// or the limit.
TEST(TypingKeymap, RefusesWhatCannotBeTypedWholeAndSaysWhy) {
    // The escape literal is split in two because a b directly after \x1b would be read as another
    // hex digit.
    const struct {
        const char* name;
        QString text;
        const char* inMessage;
    } cases[] = {
        {"escape",
         QStringLiteral("a\x1b"
                        "b"),
         "U+001B"},
        {"backspace", QStringLiteral("a\bb"), "U+0008"},
        {"C1 control", QStringLiteral("a\u0085b"), "U+0085"},
        {"too long", QString(maxTypedCharacters + 1, QLatin1Char('x')), "at most 2000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<std::vector<TypingBatch>> plan = planTyping(c.text);
        ASSERT_FALSE(plan);
        EXPECT_TRUE(plan.error().message().contains(QLatin1String(c.inMessage)))
            << plan.error().message().toStdString();
    }
    // The limit itself is still accepted; the "too long" case above is one character over it.
    EXPECT_TRUE(planTyping(QString(maxTypedCharacters, QLatin1Char('x'))));
}

// Only the number of symbols matters here, so one symbol is repeated. A full keymap still gives
// text, and one key more gives an empty string.
TEST(TypingKeymap, KeymapsBeyondTheKeyCodesAreRefused) {
    EXPECT_FALSE(typingKeymap(std::vector<std::uint32_t>(typingKeysPerKeymap, XKB_KEY_a)).empty());
    EXPECT_TRUE(typingKeymap(std::vector<std::uint32_t>(typingKeysPerKeymap + 1, XKB_KEY_a)).empty());
}

// The poster presses keys of the positional keymap by evdev code and sets modifiers by mask: both must
// mean in that keymap what the application expects (V types v; the masks are what the modifier keys set).
TEST(PositionalKeymap, KeysAndModifierMasksMeanWhatThePosterSends) {
    const Xkb xkb;
    const std::string text = positionalKeymap();
    ASSERT_FALSE(text.empty());
    const auto keymap = xkb.compile(text);
    ASSERT_TRUE(keymap);
    std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> state(xkb_state_new(keymap.get()),
                                                                 &xkb_state_unref);
    // XKB key codes are evdev codes plus 8, so evdev key 47 is looked up as 55.
    const auto symbolOf = [&](std::uint32_t evdevCode) {
        return xkb_state_key_get_one_sym(state.get(), evdevCode + 8);
    };
    EXPECT_EQ(symbolOf(47), XKB_KEY_v);
    EXPECT_EQ(symbolOf(110), XKB_KEY_Insert);

    const struct {
        std::uint32_t evdevCode;
        std::uint64_t flag;
        const char* name;
    } modifiers[] = {
        {29, eventflags::control, XKB_MOD_NAME_CTRL},
        {42, eventflags::shift, XKB_MOD_NAME_SHIFT},
        {56, eventflags::option, XKB_MOD_NAME_ALT},
        {125, eventflags::command, XKB_MOD_NAME_LOGO},
    };
    for (const auto& modifier : modifiers) {
        SCOPED_TRACE(modifier.name);
        // The key press and the mask get a state each, as xkbcommon's key updates and mask updates
        // are not meant to be mixed on one state. This one presses the real modifier key and reads
        // which bits the keymap sets for it.
        std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> pressed(xkb_state_new(keymap.get()),
                                                                       &xkb_state_unref);
        xkb_state_update_key(pressed.get(), modifier.evdevCode + 8, XKB_KEY_DOWN);
        EXPECT_EQ(xkb_state_serialize_mods(pressed.get(), XKB_STATE_MODS_DEPRESSED),
                  modifierMaskFor(modifier.flag));

        std::unique_ptr<xkb_state, decltype(&xkb_state_unref)> masked(xkb_state_new(keymap.get()),
                                                                      &xkb_state_unref);
        // The other way round: setting the computed mask alone, with nothing latched or locked,
        // must make the named modifier active.
        xkb_state_update_mask(masked.get(), modifierMaskFor(modifier.flag), 0, 0, 0, 0, 0);
        EXPECT_EQ(xkb_state_mod_name_is_active(masked.get(), modifier.name, XKB_STATE_MODS_EFFECTIVE), 1);
    }
    // Masks of several flags combine, and flags without a modifier to send add no bits.
    EXPECT_EQ(modifierMaskFor(eventflags::control | eventflags::shift),
              modifiermask::control | modifiermask::shift);
    EXPECT_EQ(modifierMaskFor(eventflags::capsLock | eventflags::secondaryFn), 0u);
}

} // namespace
} // namespace talvex::wayland
