/*
 * Turns the server's modifier mapping into a table by key code and combines it with the keys now
 * down to tell which modifiers are held. Loading walks the eight modifier slots, classifies each
 * key by slot or symbol and adds its flag bits. The tracker records the state of all 256 key
 * codes, modifiers or not, and consults the table only when asked, so either can be replaced
 * without the other.
 */
#include "platform/linux/keyboard/ModifierKeys.h"

#include "models/HotKey.h"

#include <X11/X.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace talvex::x11 {

std::optional<std::uint64_t> ModifierKeys::classify(int slot, unsigned long keysym) {
    switch (slot) {
    case ShiftMapIndex:
        return eventflags::shift;
    case ControlMapIndex:
        return eventflags::control;
    case LockMapIndex:
        // 0 and nothing differ: 0 makes the key a modifier without a flag, nothing leaves a
        // remapped key in this slot an ordinary one.
        return keysym == XK_Caps_Lock || keysym == XK_Shift_Lock ? std::optional<std::uint64_t>(0)
                                                                 : std::nullopt;
    default:
        break;
    }
    switch (keysym) {
    case XK_Alt_L:
    case XK_Alt_R:
    case XK_Meta_L:
    case XK_Meta_R:
    case XK_ISO_Level3_Shift:
    case XK_Mode_switch:
        return eventflags::option;
    case XK_Super_L:
    case XK_Super_R:
    case XK_Hyper_L:
    case XK_Hyper_R:
        return eventflags::command;
    case XK_Shift_L:
    case XK_Shift_R:
        return eventflags::shift;
    case XK_Control_L:
    case XK_Control_R:
        return eventflags::control;
    default:
        return std::nullopt; // Num Lock, Scroll Lock and the like act as ordinary keys
    }
}

void ModifierKeys::add(std::uint32_t keyCode, std::uint64_t flagBits) {
    if (keyCode < 256) {
        isModifier.set(keyCode);
        // Bits are added, not replaced, because one key may sit in several slots: Alt_L in both
        // Mod1 and Control sets option and control.
        flag[keyCode] |= flagBits;
    }
}

ModifierKeys ModifierKeys::load(Display* display) {
    ModifierKeys keys;
    int minKeyCode = 0;
    int maxKeyCode = 0;
    XDisplayKeycodes(display, &minKeyCode, &maxKeyCode);
    if (maxKeyCode < minKeyCode) {
        return keys;
    }
    int symbolsPerKey = 0;
    KeySym* symbols = XGetKeyboardMapping(display, static_cast<KeyCode>(minKeyCode),
                                          maxKeyCode - minKeyCode + 1, &symbolsPerKey);
    XModifierKeymap* mapping = XGetModifierMapping(display);
    if (symbols && mapping && symbolsPerKey > 0) {
        for (int slot = 0; slot < 8; ++slot) {
            for (int i = 0; i < mapping->max_keypermod; ++i) {
                // The map is eight rows of max_keypermod places: with 4 per row, slot 2 takes
                // places 8 to 11.
                const int keyCode = mapping->modifiermap[slot * mapping->max_keypermod + i];
                if (keyCode < minKeyCode || keyCode > maxKeyCode) {
                    continue; // 0 marks an empty place
                }
                // The symbols start at the lowest key code: with a minimum of 8 and 7 symbols per
                // key, key 50 begins at (50 - 8) * 7 = 294.
                const KeySym* keySymbols = symbols + (keyCode - minKeyCode) * symbolsPerKey;
                // The first symbol names the key; Alt keys carry Meta on their second level.
                std::optional<std::uint64_t> bits = classify(slot, keySymbols[0]);
                if (!bits && symbolsPerKey > 1) {
                    bits = classify(slot, keySymbols[1]);
                }
                // Tests for an answer, not for its value, so Caps Lock with its 0 is added too.
                if (bits) {
                    keys.add(static_cast<std::uint32_t>(keyCode), *bits);
                }
            }
        }
    }
    // Either request may fail alone, so each result is freed on its own.
    if (mapping) {
        XFreeModifiermap(mapping);
    }
    if (symbols) {
        XFree(symbols);
    }
    return keys;
}

void ModifierTracker::setKeys(const ModifierKeys& keys) {
    keys_ = keys;
}

void ModifierTracker::seed(const char (&keymap)[32]) {
    down_.reset();
    for (std::uint32_t keyCode = 0; keyCode < 256; ++keyCode) {
        // Key code 50 is byte 6, bit 2. The cast keeps a byte with its top bit set from being
        // shifted as a negative number.
        const bool isDown = (static_cast<unsigned char>(keymap[keyCode / 8]) >> (keyCode % 8)) & 1;
        down_.set(keyCode, isDown);
    }
}

void ModifierTracker::update(std::uint32_t keyCode, bool down) {
    if (keyCode < 256) {
        down_.set(keyCode, down);
    }
}

std::uint64_t ModifierTracker::flags() const {
    std::uint64_t flags = 0;
    if (down_.none()) {
        return flags;
    }
    for (std::uint32_t keyCode = 0; keyCode < 256; ++keyCode) {
        if (down_[keyCode] && keys_.isModifier[keyCode]) {
            // Both Shift keys give the same bit, so releasing one keeps the flag while the other
            // is down.
            flags |= keys_.flag[keyCode];
        }
    }
    return flags;
}

std::bitset<256> ModifierTracker::heldKeys() const {
    std::bitset<256> held;
    for (std::uint32_t keyCode = 0; keyCode < 256; ++keyCode) {
        // The flag test leaves out Caps Lock, which is a modifier with flag 0.
        if (down_[keyCode] && keys_.isModifier[keyCode] && keys_.flag[keyCode] != 0) {
            held.set(keyCode);
        }
    }
    return held;
}

} // namespace talvex::x11
