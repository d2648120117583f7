#include "platform/linux/evdev/EvdevKeyDecoder.h"

#include "models/EvdevKeyMap.h"
#include "models/HotKey.h"

#include <algorithm>
#include <array>

namespace talvex::evdev {

namespace {

struct ModifierKey {
    std::uint16_t evdevCode;
    std::uint64_t flag;
};

// Super is command and Alt (AltGr too) is option, as on X11. Caps Lock is a modifier key that sets no
// flag: the lock's state is not a key being held.
constexpr std::array<ModifierKey, 10> modifierKeys{{
    {KEY_LEFTSHIFT, eventflags::shift},
    {KEY_RIGHTSHIFT, eventflags::shift},
    {KEY_LEFTCTRL, eventflags::control},
    {KEY_RIGHTCTRL, eventflags::control},
    {KEY_LEFTALT, eventflags::option},
    {KEY_RIGHTALT, eventflags::option},
    {KEY_LEFTMETA, eventflags::command},
    {KEY_RIGHTMETA, eventflags::command},
    {KEY_FN, eventflags::secondaryFn},
    {KEY_CAPSLOCK, 0},
}};

// The key code given to a flags-changed event of a modifier key the position table does not know.
constexpr std::uint32_t unknownKeyCode = 0xFFFF;

} // namespace

bool EvdevKeyDecoder::isModifier(std::uint32_t evdevCode) {
    return std::any_of(modifierKeys.begin(), modifierKeys.end(),
                       [evdevCode](const ModifierKey& key) { return key.evdevCode == evdevCode; });
}

bool EvdevKeyDecoder::isFollowed(std::uint32_t evdevCode) {
    return evdevCode < KEY_CNT && (isModifier(evdevCode) || EvdevKeyMap::macKeyCode(evdevCode));
}

void EvdevKeyDecoder::addDevice(DeviceId device, std::span<const std::uint16_t> keysDown) {
    Keys& keys = keysOf(device);
    keys.reset();
    for (const std::uint16_t code : keysDown) {
        if (isFollowed(code)) {
            keys.set(code);
        }
    }
}

bool EvdevKeyDecoder::hasDevice(DeviceId device) const {
    return std::any_of(devices_.begin(), devices_.end(),
                       [device](const auto& entry) { return entry.first == device; });
}

EvdevKeyDecoder::Keys& EvdevKeyDecoder::keysOf(DeviceId device) {
    for (auto& entry : devices_) {
        if (entry.first == device) {
            return entry.second;
        }
    }
    return devices_.emplace_back(device, Keys{}).second;
}

std::vector<KeyEvent> EvdevKeyDecoder::decode(DeviceId device, const input_event& event) {
    if (event.type != EV_KEY || (event.value != 0 && event.value != 1) || !isFollowed(event.code)) {
        return {}; // auto-repeat, scan codes, reports, buttons and keys without a virtual key code
    }
    const bool down = event.value == 1;
    Keys& keys = keysOf(device);
    if (keys.test(event.code) == down) {
        return {};
    }
    keys.set(event.code, down);
    return {eventFor(event.code, down)};
}

std::vector<KeyEvent> EvdevKeyDecoder::removeDevice(DeviceId device) {
    const auto found = std::find_if(devices_.begin(), devices_.end(),
                                    [device](const auto& entry) { return entry.first == device; });
    if (found == devices_.end()) {
        return {};
    }
    Keys& keys = found->second;
    std::vector<KeyEvent> events;
    // Ordinary keys first, while the modifiers that made them a chord are still held.
    for (std::uint32_t code = 0; code < KEY_CNT; ++code) {
        if (keys.test(code) && !isModifier(code)) {
            keys.reset(code);
            events.push_back(eventFor(code, false));
        }
    }
    for (const ModifierKey& modifier : modifierKeys) {
        if (keys.test(modifier.evdevCode)) {
            keys.reset(modifier.evdevCode);
            events.push_back(eventFor(modifier.evdevCode, false));
        }
    }
    devices_.erase(found);
    return events;
}

std::uint64_t EvdevKeyDecoder::flags() const {
    std::uint64_t flags = 0;
    for (const auto& [device, keys] : devices_) {
        for (const ModifierKey& modifier : modifierKeys) {
            if (keys.test(modifier.evdevCode)) {
                flags |= modifier.flag;
            }
        }
    }
    return flags;
}

KeyEvent EvdevKeyDecoder::eventFor(std::uint32_t evdevCode, bool down) const {
    const auto macKeyCode = EvdevKeyMap::macKeyCode(evdevCode);
    if (isModifier(evdevCode)) {
        return {KeyEvent::flagsChanged, macKeyCode.value_or(unknownKeyCode), flags()};
    }
    return {down ? KeyEvent::keyDown : KeyEvent::keyUp, macKeyCode.value_or(unknownKeyCode), flags()};
}

} // namespace talvex::evdev
