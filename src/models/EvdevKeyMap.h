#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace talvex::EvdevKeyMap {

// Linux input key codes (linux/input-event-codes.h) and macOS virtual key codes both name a position on
// the keyboard, not a character, so one table translates between them whatever the layout. An X11 key
// code is the evdev code plus 8; Qt's native scan code on X11 is the X11 key code.
struct Entry {
    std::uint16_t evdevCode;
    std::uint16_t macKeyCode;
};

// Every mapped key. Where several evdev keys share one virtual key code (Print Screen and F13, Help and
// Insert), the first entry for that virtual key code is the one `evdevCode` returns.
std::span<const Entry> entries();

// Nothing for keys without a macOS counterpart (media keys, power, most Asian-language keys).
std::optional<std::uint32_t> macKeyCode(std::uint32_t evdevCode);
std::optional<std::uint32_t> evdevCode(std::uint32_t macKeyCode);

// The same, for X11 key codes (evdev + 8).
std::optional<std::uint32_t> macKeyCodeFromX11(std::uint32_t x11KeyCode);
std::optional<std::uint32_t> x11KeyCode(std::uint32_t macKeyCode);

} // namespace talvex::EvdevKeyMap
