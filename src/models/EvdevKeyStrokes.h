#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace talvex {

// One key press or release of a device that speaks evdev key codes.
struct EvdevKeyEvent {
    std::uint16_t code;
    bool pressed;
    bool operator==(const EvdevKeyEvent&) const = default;
};

// The key events that post a key with modifiers on an input device whose modifiers are keys (a uinput
// device, KWin's fake input): the device's keys join the seat's keyboard state, so a modifier is held by
// pressing its key. A key down first lets go of the modifier keys held but no longer wanted and presses
// the missing ones (left Control, Shift, Alt, Super, in that order), then the key; a key up releases the
// key, then every modifier key held, last pressed first. Keys are by position (EvdevKeyMap).
class EvdevKeyStrokes {
public:
    // Nothing when the key code has no evdev key.
    std::optional<std::vector<EvdevKeyEvent>> post(std::uint32_t macKeyCode, std::uint64_t modifierFlags,
                                                   bool keyDown);
    // The releases of every modifier key held, last pressed first; nothing held afterwards.
    std::vector<EvdevKeyEvent> releaseModifiers();
    // The device went away with its keys: nothing is held any more.
    void forget() { held_ = 0; }
    bool holdsModifiers() const { return held_ != 0; }

    // The evdev codes of the modifier keys, in the order they are pressed.
    static std::vector<std::uint16_t> modifierCodes();

private:
    std::uint64_t held_ = 0; // event flags whose key is down
};

} // namespace talvex
