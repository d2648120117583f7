#pragma once

#include "models/HotKey.h"
#include "ports/KeyEventSource.h"

#include <cstdint>
#include <optional>

namespace talvex {

// The decision rules of shortcut recording, apart from any widget: fed one key event at a time (in the
// program's vocabulary of macOS key codes and event flags), it says whether the event is consumed and
// whether it completed a shortcut.
//
// Three shapes can be recorded: the fn key alone (on its press), a chord of two or more modifiers alone
// (when the chord starts to be released; the chord is the largest set held on the way up), and a key
// with at least one modifier (on its key-down). Keys without a modifier are swallowed and never end a
// recording.
class HotKeyRecording {
public:
    struct Outcome {
        bool consumed = false;
        std::optional<HotKey> recorded;
    };

    // Only shift, control, option and command count; caps lock, fn and the rest are ignored.
    static constexpr std::uint64_t modifierMask =
        eventflags::shift | eventflags::control | eventflags::option | eventflags::command;

    static int modifierCount(std::uint64_t flags);

    Outcome handle(const KeyEvent& event);
    // Back to the state of a fresh recording.
    void reset() { peakModifiers_ = 0; }

    std::uint64_t peakModifiers() const { return peakModifiers_; }

private:
    Outcome finish(const HotKey& hotKey);

    std::uint64_t peakModifiers_ = 0;
};

} // namespace talvex
