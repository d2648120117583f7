#pragma once

// Keys and text as the X key symbols the RemoteDesktop portal posts. Symbols name what a key does, not
// where it is: the desktop finds the key that carries the symbol in the user's layout, so Ctrl+V pastes
// whatever the layout.

#include "models/DictationError.h"

#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace talvex::portalkeys {

// The symbol of the key at a virtual key code's place on a US layout ("v", Insert, Return); nothing for
// modifiers, fn and keys without a portable symbol.
std::optional<std::uint32_t> keysymForKeyCode(std::uint32_t keyCode);

// The modifier flags a posted key can carry (models/HotKey.h), with the key pressed for each, in the order
// they are pressed.
struct ModifierKey {
    std::uint64_t flag;
    std::uint32_t keysym;
};
inline constexpr std::array<ModifierKey, 4> modifierKeys{{
    {0x40000, 0xffe3},  // control: Control_L
    {0x20000, 0xffe1},  // shift: Shift_L
    {0x80000, 0xffe9},  // option: Alt_L
    {0x100000, 0xffeb}, // command: Super_L
}};
inline constexpr std::uint32_t shiftKeysym = 0xffe1;

// One character typed: its symbol, with Shift held for a line break (Shift+Return starts a new line in
// chat and multi-line fields without sending).
struct Stroke {
    std::uint32_t keysym = 0;
    bool shift = false;

    friend bool operator==(const Stroke&, const Stroke&) = default;
};

// The longest text typed in one go: each character is two calls the main thread waits for.
inline constexpr qsizetype maxTypedCharacters = 2000;

// The strokes that type the text. CR LF and a lone CR are line breaks like LF, a tab is the Tab key. An
// error naming the character, and no strokes, when one has no symbol (other control characters); an
// error too for a text longer than maxTypedCharacters.
Result<std::vector<Stroke>> strokesFor(const QString& text);

} // namespace talvex::portalkeys
