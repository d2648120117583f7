/*
 * Turns macOS-style key strokes with modifier flags into the evdev press and release events that
 * reproduce them. The object remembers in held_ which modifiers it has pressed, so consecutive
 * key-downs send only the changes. A key-up or releaseModifiers lets go of whatever is still held.
 */
#include "models/EvdevKeyStrokes.h"

#include "models/EvdevKeyMap.h"
#include "models/HotKey.h"

#include <iterator>

namespace talvex {

namespace {

struct ModifierKey {
    std::uint64_t flag;
    std::uint16_t code;
};

// The left-hand keys, which every keymap makes modifiers; Control first, as a person presses a chord.
constexpr ModifierKey modifierKeys[] = {
    {eventflags::control, 29},  // KEY_LEFTCTRL
    {eventflags::shift, 42},    // KEY_LEFTSHIFT
    {eventflags::option, 56},   // KEY_LEFTALT
    {eventflags::command, 125}, // KEY_LEFTMETA
};

constexpr std::uint64_t allModifiers =
    eventflags::control | eventflags::shift | eventflags::option | eventflags::command;

} // namespace

std::optional<std::vector<EvdevKeyEvent>> EvdevKeyStrokes::post(std::uint32_t macKeyCode,
                                                                std::uint64_t modifierFlags, bool keyDown) {
    const std::optional<std::uint32_t> code = EvdevKeyMap::evdevCode(macKeyCode);
    if (!code) {
        return std::nullopt;
    }
    std::vector<EvdevKeyEvent> events;
    // On key-up the flags are ignored: the key goes up first, then every held modifier, so the key
    // is never released without its chord.
    if (!keyDown) {
        events.push_back({std::uint16_t(*code), false});
        const std::vector<EvdevKeyEvent> released = releaseModifiers();
        events.insert(events.end(), released.begin(), released.end());
        return events;
    }
    // Flags other than these four are dropped, as no key here could press them.
    const std::uint64_t wanted = modifierFlags & allModifiers;
    // Unwanted modifiers go up before new ones go down. With Control and Shift held and only Shift
    // wanted, this sends 29 up, and Shift stays down.
    for (auto it = std::rbegin(modifierKeys); it != std::rend(modifierKeys); ++it) {
        if ((held_ & it->flag) && !(wanted & it->flag)) {
            events.push_back({it->code, false});
        }
    }
    for (const ModifierKey& key : modifierKeys) {
        if ((wanted & key.flag) && !(held_ & key.flag)) {
            events.push_back({key.code, true});
        }
    }
    held_ = wanted;
    events.push_back({std::uint16_t(*code), true});
    return events;
}

std::vector<EvdevKeyEvent> EvdevKeyStrokes::releaseModifiers() {
    std::vector<EvdevKeyEvent> events;
    for (auto it = std::rbegin(modifierKeys); it != std::rend(modifierKeys); ++it) {
        if (held_ & it->flag) {
            events.push_back({it->code, false});
        }
    }
    held_ = 0;
    return events;
}

std::vector<std::uint16_t> EvdevKeyStrokes::modifierCodes() {
    std::vector<std::uint16_t> codes;
    for (const ModifierKey& key : modifierKeys) {
        codes.push_back(key.code);
    }
    return codes;
}

} // namespace talvex
