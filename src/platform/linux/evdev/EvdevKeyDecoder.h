#pragma once

#include "ports/KeyEventSource.h"

#include <linux/input.h>

#include <bitset>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace talvex::evdev {

// Turns the kernel's key events of several keyboards into the program's key events: macOS virtual key
// codes by position (EvdevKeyMap) and the event flags of models/HotKey.h. Modifier keys (Shift, Control,
// Alt, Super, Caps Lock and fn) give flags-changed events, every other known key key down and key up; the
// flags of every event are those of the modifiers held on any keyboard, so Control on one keyboard and a
// letter on another make a chord. Each key's state is followed per device, so a keyboard that goes away
// releases exactly what it held. Auto-repeat (value 2) gives nothing, and neither does a press of a key
// already down or a release of a key already up (after the kernel dropped events, its resync replays
// only the differences). Pure: no device is opened here.
class EvdevKeyDecoder {
public:
    using DeviceId = std::uint32_t;

    // A device whose events follow. The keys it reports down already are taken in without events: no one
    // saw them go down. Replaces what was known of the device.
    void addDevice(DeviceId device, std::span<const std::uint16_t> keysDown = {});
    // Events of an unknown device make it known.
    std::vector<KeyEvent> decode(DeviceId device, const input_event& event);
    // The device is gone: a key up for each ordinary key it held, then a flags-changed event for each
    // modifier, so that nothing stays held.
    std::vector<KeyEvent> removeDevice(DeviceId device);
    // Forgets every device, without events.
    void clear() { devices_.clear(); }

    // The flags of the modifiers held on every device together.
    std::uint64_t flags() const;
    bool hasDevice(DeviceId device) const;

    // Whether the key is followed at all: a modifier or a key with a virtual key code.
    static bool isFollowed(std::uint32_t evdevCode);
    static bool isModifier(std::uint32_t evdevCode);

private:
    using Keys = std::bitset<KEY_CNT>;

    Keys& keysOf(DeviceId device);
    KeyEvent eventFor(std::uint32_t evdevCode, bool down) const;

    std::vector<std::pair<DeviceId, Keys>> devices_;
};

} // namespace talvex::evdev
