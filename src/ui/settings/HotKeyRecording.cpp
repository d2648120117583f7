/*
 * Decides from single key events when a shortcut is complete. The only state between events is
 * peakModifiers_, which follows the modifiers while they are added and is cleared by finish(), so
 * the next recording starts empty.
 */
#include "ui/settings/HotKeyRecording.h"

#include <bit>

namespace talvex {

int HotKeyRecording::modifierCount(std::uint64_t flags) {
    return std::popcount(flags & modifierMask);
}

HotKeyRecording::Outcome HotKeyRecording::handle(const KeyEvent& event) {
    switch (event.type) {
    case KeyEvent::flagsChanged: {
        if (event.keyCode == keycodes::fn && (event.flags & eventflags::secondaryFn)) {
            return finish(HotKey::fnKey());
        }
        const std::uint64_t mods = event.flags & modifierMask;
        const int held = modifierCount(mods);
        const int peak = modifierCount(peakModifiers_);
        // Shift, then Control gives a peak of 2; releasing Shift leaves 1 held, so both are
        // recorded. One modifier pressed and released has a peak of 1 and only falls back to 0.
        if (held < peak && peak >= 2) {
            return finish(HotKey{0, KeyCodeMap::carbonModifiers(peakModifiers_), false, true});
        }
        peakModifiers_ = mods;
        return {};
    }
    case KeyEvent::keyDown: {
        const std::uint64_t mods = event.flags & modifierMask;
        if (mods == 0) {
            return {true, std::nullopt};
        }
        return finish(HotKey{event.keyCode, KeyCodeMap::carbonModifiers(mods), false, false});
    }
    default:
        return {};
    }
}

HotKeyRecording::Outcome HotKeyRecording::finish(const HotKey& hotKey) {
    peakModifiers_ = 0;
    return {true, hotKey};
}

} // namespace talvex
