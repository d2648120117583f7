// Feeds sequences of kernel input events from several keyboards (any type, code and value, as a uinput
// device may send) to the decoder of the evdev shortcut source. Records of five bytes: an operation
// (mostly an event, else a device added with one key already down, or a device gone), a device, a
// little-endian code and a value.
//
// Against a model of which keys each device holds: an event comes exactly for a change of a followed key
// (no repeat, no second press, no release of a key up); modifiers give flags-changed events and other
// keys key down and key up; every event's flags are those of the modifiers held on all devices after it;
// a device that goes away releases exactly what it held, ordinary keys before modifiers; and once every
// device is gone no modifier is held.
#include "common/FuzzSupport.h"

#include "models/EvdevKeyMap.h"
#include "models/HotKey.h"
#include "platform/linux/evdev/EvdevKeyDecoder.h"

#include <array>
#include <cstdint>
#include <map>
#include <set>

using talvex::KeyEvent;
using talvex::evdev::EvdevKeyDecoder;
namespace eventflags = talvex::eventflags;

namespace {

// Super is command and Alt option; Caps Lock is a modifier key without a flag.
std::optional<std::uint64_t> modifierFlag(std::uint16_t code) {
    switch (code) {
    case KEY_LEFTSHIFT:
    case KEY_RIGHTSHIFT:
        return eventflags::shift;
    case KEY_LEFTCTRL:
    case KEY_RIGHTCTRL:
        return eventflags::control;
    case KEY_LEFTALT:
    case KEY_RIGHTALT:
        return eventflags::option;
    case KEY_LEFTMETA:
    case KEY_RIGHTMETA:
        return eventflags::command;
    case KEY_FN:
        return eventflags::secondaryFn;
    case KEY_CAPSLOCK:
        return 0;
    default:
        return std::nullopt;
    }
}

bool followed(std::uint16_t code) {
    return modifierFlag(code) || talvex::EvdevKeyMap::macKeyCode(code);
}

using Held = std::map<std::uint32_t, std::set<std::uint16_t>>;

std::uint64_t heldFlags(const Held& held) {
    std::uint64_t flags = 0;
    for (const auto& [device, codes] : held) {
        for (const std::uint16_t code : codes) {
            flags |= modifierFlag(code).value_or(0);
        }
    }
    return flags;
}

std::uint32_t macCode(std::uint16_t code) {
    return talvex::EvdevKeyMap::macKeyCode(code).value_or(0xFFFF);
}

QString describe(const KeyEvent& event) {
    return QStringLiteral("type %1 key %2 flags %3")
        .arg(event.type)
        .arg(event.keyCode)
        .arg(event.flags, 0, 16);
}

void removeAndCheck(EvdevKeyDecoder& decoder, Held& held, std::uint32_t device) {
    const std::set<std::uint16_t> codes = held[device];
    held.erase(device);
    const std::vector<KeyEvent> events = decoder.removeDevice(device);
    FUZZ_CHECK(events.size() == codes.size(),
               QStringLiteral("%1 events for %2 keys held").arg(events.size()).arg(codes.size()));
    std::multiset<std::uint32_t> expected, released;
    for (const std::uint16_t code : codes) {
        expected.insert(macCode(code));
    }
    bool modifierSeen = false;
    for (const KeyEvent& event : events) {
        released.insert(event.keyCode);
        if (event.type == KeyEvent::flagsChanged) {
            modifierSeen = true;
        } else {
            FUZZ_CHECK(event.type == KeyEvent::keyUp && !modifierSeen,
                       QStringLiteral("out of order: %1").arg(describe(event)));
        }
    }
    FUZZ_CHECK(released == expected, QStringLiteral("released keys differ from those held"));
    if (!events.empty()) {
        FUZZ_CHECK(events.back().flags == heldFlags(held), describe(events.back()));
    }
    FUZZ_CHECK(decoder.flags() == heldFlags(held), QStringLiteral("flags %1").arg(decoder.flags(), 0, 16));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::Input input(data, size);
    EvdevKeyDecoder decoder;
    Held held;
    while (!input.atEnd()) {
        const std::uint8_t operation = input.byte();
        const std::uint32_t device = input.byte() % 4;
        const auto code = std::uint16_t(input.byte() | (input.byte() << 8));
        const auto value = std::int8_t(input.byte());
        if (operation % 8 == 6) {
            const std::array<std::uint16_t, 1> down{code};
            decoder.addDevice(device, down);
            held[device].clear();
            if (code < KEY_CNT && followed(code)) {
                held[device].insert(code);
            }
            FUZZ_CHECK(decoder.hasDevice(device), QStringLiteral("device not added"));
            continue;
        }
        if (operation % 8 == 7) {
            removeAndCheck(decoder, held, device);
            FUZZ_CHECK(!decoder.hasDevice(device), QStringLiteral("device still known"));
            continue;
        }
        input_event event{};
        // Mostly key events; the rest of another type (EV_SYN, EV_MSC, EV_REP, ...).
        event.type = operation % 8 == 5 ? std::uint16_t(operation >> 3) : std::uint16_t(EV_KEY);
        event.code = code;
        event.value = value;
        const std::vector<KeyEvent> events = decoder.decode(device, event);

        std::set<std::uint16_t>& codes = held[device];
        const bool isChange = event.type == EV_KEY && (value == 0 || value == 1) && code < KEY_CNT &&
                              followed(code) && codes.contains(code) != (value == 1);
        if (!isChange) {
            FUZZ_CHECK(events.empty(), QStringLiteral("an event for type %1 code %2 value %3: %4")
                                           .arg(event.type)
                                           .arg(code)
                                           .arg(value)
                                           .arg(describe(events.front())));
            continue;
        }
        if (value == 1) {
            codes.insert(code);
        } else {
            codes.erase(code);
        }
        FUZZ_CHECK(events.size() == 1, QStringLiteral("%1 events for one change").arg(events.size()));
        const KeyEvent& got = events.front();
        const std::uint32_t type =
            modifierFlag(code) ? KeyEvent::flagsChanged : (value == 1 ? KeyEvent::keyDown : KeyEvent::keyUp);
        FUZZ_CHECK(got.type == type && got.keyCode == macCode(code) && got.flags == heldFlags(held),
                   QStringLiteral("code %1 value %2 gave %3").arg(code).arg(value).arg(describe(got)));
    }
    for (std::uint32_t device = 0; device < 4; ++device) {
        removeAndCheck(decoder, held, device);
    }
    FUZZ_CHECK(decoder.flags() == 0, QStringLiteral("modifiers held with no keyboard"));
    return 0;
}
