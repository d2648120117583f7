#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>

struct _XDisplay;

namespace talvex::x11 {

// Which X key codes act as modifiers and which event flag each sets, read from the server's modifier
// mapping. Shift and Control come from their slots; a key in Mod1..Mod5 is classified by its symbol, since
// which of those slots holds Alt or Super is up to the keymap (Alt, Meta, AltGr and Mode_switch are
// option, Super and Hyper are command). Caps Lock is a modifier key that sets no flag here: what the
// flag tells is the lock's state, which is not a key being held.
struct ModifierKeys {
    std::bitset<256> isModifier;
    std::array<std::uint64_t, 256> flag{};

    // Nothing when the key is no modifier for the program; 0 for Caps Lock. `slot` is an X modifier
    // index (ShiftMapIndex ... Mod5MapIndex), `keysym` the key's first symbol.
    static std::optional<std::uint64_t> classify(int slot, unsigned long keysym);

    // Reads the mapping (two round trips). Empty when the connection fails.
    static ModifierKeys load(_XDisplay* display);

    void add(std::uint32_t keyCode, std::uint64_t flagBits);
};

// The modifiers held right now, followed from raw key events. Idempotent: a repeated press or a release
// of a key that is not down changes nothing. Every key's state is followed, so a new modifier mapping
// applies at once to the keys already held without asking the server again: its answer would describe
// the present, ahead of the events still waiting to be read.
class ModifierTracker {
public:
    void setKeys(const ModifierKeys& keys);
    // The server's key bitmap (XQueryKeymap): 32 bytes, bit k = key code k is down.
    void seed(const char (&keymap)[32]);
    bool isModifier(std::uint32_t keyCode) const { return keyCode < 256 && keys_.isModifier[keyCode]; }
    // Follows one raw key event.
    void update(std::uint32_t keyCode, bool down);
    std::uint64_t flags() const;
    // The held modifier keys that set a flag.
    std::bitset<256> heldKeys() const;

private:
    ModifierKeys keys_;
    std::bitset<256> down_;
};

} // namespace talvex::x11
