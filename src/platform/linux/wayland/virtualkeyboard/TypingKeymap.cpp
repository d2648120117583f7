/*
 * Plans text as key strokes and renders the keymaps that give those strokes their meaning.
 * planTyping gives each distinct symbol of a batch an index, and typingKeymap puts the symbol with
 * that index on key code firstTypingKeyCode + index, so the two must keep the same numbering. Both
 * keymap builders compile with libxkbcommon and return its rendering, with an empty string for
 * failure. Nothing is kept between calls, and nothing here talks to the compositor.
 */
#include "platform/linux/wayland/virtualkeyboard/TypingKeymap.h"

#include "models/HotKey.h"

#include <QList>

#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

namespace talvex::wayland {

namespace {

struct ContextDeleter {
    void operator()(xkb_context* context) const { xkb_context_unref(context); }
};
struct KeymapDeleter {
    void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
};
using ContextPtr = std::unique_ptr<xkb_context, ContextDeleter>;
using KeymapPtr = std::unique_ptr<xkb_keymap, KeymapDeleter>;

// The compositor compiles the keymap again; handing it libxkbcommon's own rendering of a keymap that
// compiled here keeps its parser from meeting anything this side did not.
std::string serialized(xkb_keymap* keymap) {
    // A failed compile arrives here as null, so the callers pass on their result without checking
    // it.
    if (!keymap) {
        return {};
    }
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text) {
        return {};
    }
    // The text is the caller's to free, so it is copied before it is released.
    std::string result(text);
    std::free(text);
    return result;
}

// The key symbol that types the character, and whether it takes Shift; nothing for a character no key
// types.
std::optional<std::uint32_t> symbolFor(char32_t character) {
    if (character == U'\t') {
        return XKB_KEY_Tab;
    }
    // libxkbcommon maps some control characters to function keys, so without this check U+0008 in
    // a text would press BackSpace. Tab is let through above, and planTyping has already turned
    // line breaks into Return.
    if (character < 0x20 || (character >= 0x7f && character < 0xa0) || character > 0x10ffff ||
        (character >= 0xd800 && character <= 0xdfff)) {
        return std::nullopt;
    }
    const xkb_keysym_t symbol = xkb_utf32_to_keysym(character);
    if (symbol == XKB_KEY_NoSymbol) {
        return std::nullopt;
    }
    return symbol;
}

QString describe(char32_t character) {
    // Only the digits are padded, to at least four: 0x1b gives "U+001B", 0x1f600 gives "U+1F600".
    return QStringLiteral("U+") + QString::number(quint32(character), 16).toUpper().rightJustified(4, u'0');
}

} // namespace

// Symbols get keys in order of first use, and a symbol used again in the same batch reuses its
// key. With two keys per keymap, "abca" becomes symbols a, b with strokes 0, 1, then symbols c, a
// with strokes 0, 1: the second a needs a new key because the keymap has changed.
Result<std::vector<TypingBatch>> planTyping(const QString& text, std::size_t keysPerKeymap) {
    // This counts UTF-16 units, so a character outside the basic plane counts twice here although
    // it becomes one stroke below.
    if (text.size() > maxTypedCharacters) {
        return Error::platform(
            QStringLiteral("The text is too long to type as keystrokes (%1 characters; at most %2).")
                .arg(text.size())
                .arg(maxTypedCharacters));
    }
    // Keeps the limit within 1 to 247 (255 - 9 + 1). A limit of 0 would never equal the size of a
    // batch that has a symbol, so the first batch would grow without end.
    keysPerKeymap = std::min(std::max<std::size_t>(keysPerKeymap, 1), typingKeysPerKeymap);
    std::vector<TypingBatch> batches;
    std::map<std::uint32_t, std::size_t> keys; // of the last batch
    const QList<uint> characters = text.toUcs4();
    for (qsizetype i = 0; i < characters.size(); ++i) {
        char32_t character = characters[i];
        if (character == U'\r') {
            // The CR of a CR LF is dropped and the LF makes the break, so "a\r\nb" is three
            // strokes.
            if (i + 1 < characters.size() && characters[i + 1] == U'\n') {
                continue;
            }
            character = U'\n';
        }
        const bool lineBreak = character == U'\n';
        const std::optional<std::uint32_t> symbol =
            lineBreak ? std::optional<std::uint32_t>(XKB_KEY_Return) : symbolFor(character);
        // Returning here discards the batches built so far, so the caller never gets part of a
        // plan.
        if (!symbol) {
            return Error::platform(
                QStringLiteral("The text holds a character no key can type (%1).").arg(describe(character)));
        }
        auto found = keys.find(*symbol);
        if (found == keys.end()) {
            // A full batch ends only when a symbol it lacks turns up. The map holds indices into
            // the last batch, so it must be cleared whenever a batch is added.
            if (batches.empty() || batches.back().symbols.size() == keysPerKeymap) {
                batches.emplace_back();
                keys.clear();
            }
            // The size before push_back is the index the symbol is about to get, so these two
            // statements must stay in this order.
            found = keys.emplace(*symbol, batches.back().symbols.size()).first;
            batches.back().symbols.push_back(*symbol);
        }
        batches.back().strokes.push_back({found->second, lineBreak});
    }
    return batches;
}

// For the single symbol "a" the text declares <K9> = 9 and gives <K9> the one-level symbol list [
// a ]. These are XKB codes; the key events carry codes lower by 8.
std::string typingKeymap(const std::vector<std::uint32_t>& symbols) {
    // More symbols would run past the keymap's declared maximum of 255.
    if (symbols.size() > typingKeysPerKeymap) {
        return {};
    }
    std::string text = "xkb_keymap {\n"
                       "xkb_keycodes \"talvex\" {\n"
                       "minimum = 8;\n"
                       "maximum = 255;\n";
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        const std::string code = std::to_string(firstTypingKeyCode + i);
        text += "<K" + code + "> = " + code + ";\n";
    }
    text += "};\n"
            "xkb_types \"talvex\" {\n"
            "type \"ONE_LEVEL\" { modifiers = none; level_name[Level1] = \"Any\"; };\n"
            "};\n"
            "xkb_compatibility \"talvex\" {\n"
            "};\n"
            "xkb_symbols \"talvex\" {\n";
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        // Numeric key symbols would be read as digits below 10; names are never ambiguous.
        char name[64] = {};
        // A value that is no key symbol has no name, and it fails the whole keymap rather than
        // leaving a gap in the numbering.
        if (xkb_keysym_get_name(symbols[i], name, sizeof name) <= 0) {
            return {};
        }
        text += "key <K" + std::to_string(firstTypingKeyCode + i) +
                "> { type = \"ONE_LEVEL\", symbols[Group1] = [ " + name + " ] };\n";
    }
    text += "};\n"
            "};\n";

    // The text above includes no other file, so it compiles without installed XKB data and
    // regardless of the environment.
    const ContextPtr context(xkb_context_new(
        xkb_context_flags(XKB_CONTEXT_NO_DEFAULT_INCLUDES | XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
    if (!context) {
        return {};
    }
    xkb_context_set_log_verbosity(context.get(), 0);
    const KeymapPtr keymap(xkb_keymap_new_from_string(context.get(), text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                      XKB_KEYMAP_COMPILE_NO_FLAGS));
    return serialized(keymap.get());
}

std::string positionalKeymap() {
    // The default include paths stay on here, unlike in typingKeymap, because the rules and the
    // layout are read from the installed XKB data. XKB_DEFAULT_* variables are ignored so that
    // they cannot change the layout.
    const ContextPtr context(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    if (!context) {
        return {};
    }
    xkb_context_set_log_verbosity(context.get(), 0);
    const xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    const KeymapPtr keymap(xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    return serialized(keymap.get());
}

// Flags add up: shift with control gives 1 | 4 = 5. Flags not tested here are dropped, so a set
// holding nothing else gives 0, no modifiers.
std::uint32_t modifierMaskFor(std::uint64_t eventFlags) {
    std::uint32_t mask = 0;
    if (eventFlags & eventflags::shift) {
        mask |= modifiermask::shift;
    }
    if (eventFlags & eventflags::control) {
        mask |= modifiermask::control;
    }
    if (eventFlags & eventflags::option) {
        mask |= modifiermask::alt;
    }
    if (eventFlags & eventflags::command) {
        mask |= modifiermask::super;
    }
    return mask;
}

} // namespace talvex::wayland
