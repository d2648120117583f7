#pragma once

#include "models/DictationError.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace talvex::wayland {

// A virtual keyboard brings its own keymap, so text is typed by giving each symbol it needs a key of its
// own rather than by looking for the symbol in the user's layout. This is the pure part: which keymaps,
// and which keys in each.

// XKB key codes (evdev code + 8) given to typed symbols: X11 clients (XWayland) take nothing past 255, and
// 8 is evdev's KEY_RESERVED.
inline constexpr std::uint32_t firstTypingKeyCode = 9;
inline constexpr std::uint32_t lastTypingKeyCode = 255;
inline constexpr std::size_t typingKeysPerKeymap = lastTypingKeyCode - firstTypingKeyCode + 1;

// The longest text typed in one go: each character is a pair of key events the target has to keep up
// with, and the compositor drops a client whose unread events outgrow its buffers.
inline constexpr qsizetype maxTypedCharacters = 2000;

// The keys of one keymap and the strokes typed with it.
struct TypingBatch {
    struct Stroke {
        std::size_t key = 0; // index into symbols, typed with key code firstTypingKeyCode + key
        bool shift = false;  // a line break is Shift+Return

        friend bool operator==(const Stroke&, const Stroke&) = default;
    };
    std::vector<std::uint32_t> symbols; // XKB key symbols, each on its own key
    std::vector<Stroke> strokes;

    friend bool operator==(const TypingBatch&, const TypingBatch&) = default;
};

// The batches that type the text, in order; a new batch starts where the text needs more distinct
// symbols than `keysPerKeymap`. CR LF and a lone CR are line breaks like LF; a tab is the Tab key. An error
// naming the problem, and no batches, when the text is too long or holds a character no key can type
// (other control characters, non-characters outside Unicode's range).
Result<std::vector<TypingBatch>> planTyping(const QString& text,
                                            std::size_t keysPerKeymap = typingKeysPerKeymap);

// A keymap in XKB's text form, as the compositor takes it, with symbols[i] alone on key code
// firstTypingKeyCode + i (at most typingKeysPerKeymap symbols) and the real modifiers only. Checked by
// compiling it; empty when libxkbcommon refuses it.
std::string typingKeymap(const std::vector<std::uint32_t>& symbols);

// The keymap for single keys posted by position: a US layout (evdev rules, pc105), so the key code of V
// types "v" whatever the user's layout. Empty when libxkbcommon cannot compile it (no xkb-data).
std::string positionalKeymap();

// Modifier masks of both keymaps (real modifiers: Shift, Control, Mod1 = Alt, Mod4 = Super).
namespace modifiermask {
inline constexpr std::uint32_t shift = 1u << 0;
inline constexpr std::uint32_t control = 1u << 2;
inline constexpr std::uint32_t alt = 1u << 3;
inline constexpr std::uint32_t super = 1u << 6;
} // namespace modifiermask

// The mask for the event flags of models/HotKey.h (others are not posted).
std::uint32_t modifierMaskFor(std::uint64_t eventFlags);

} // namespace talvex::wayland
