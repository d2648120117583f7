#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace talvex {

// One observed key event, already in the program's vocabulary: macOS virtual key codes and the event
// flag bits of models/HotKey.h (eventflags::*).
struct KeyEvent {
    enum Type : std::uint32_t {
        keyDown = 10,
        keyUp = 11,
        flagsChanged = 12,
        // The source has switched the observation off (for example the display connection was lost).
        tapDisabledByTimeout = 0xFFFFFFFE,
        tapDisabledByUserInput = 0xFFFFFFFF,
    };
    std::uint32_t type = keyDown;
    std::uint32_t keyCode = 0;
    std::uint64_t flags = 0;
};

// Event masks: one bit per event type.
namespace keymask {
inline constexpr std::uint64_t keyDown = 1ull << KeyEvent::keyDown;           // 0x400
inline constexpr std::uint64_t keyUp = 1ull << KeyEvent::keyUp;               // 0x800
inline constexpr std::uint64_t flagsChanged = 1ull << KeyEvent::flagsChanged; // 0x1000
} // namespace keymask

// A listen-only observation of every key event of the session. Callbacks arrive on the main thread.
class KeyEventTap {
public:
    virtual ~KeyEventTap() = default;
    virtual void setEnabled(bool enabled) = 0;
    virtual bool isEnabled() const = 0;
};

// Session-wide key observation: XInput2 raw events on X11, the keyboards under /dev/input (evdev) in any
// session. The GlobalShortcuts portal observes no keys; its stand-in here only answers the access questions.
class KeyEventSource {
public:
    using Callback = std::function<void(const KeyEvent&)>;

    virtual ~KeyEventSource() = default;
    // A tap delivering the event types in `eventMask`, disabled until enabled; nothing when observation
    // is impossible (no access). Destroying the tap detaches it.
    virtual std::unique_ptr<KeyEventTap> createTap(std::uint64_t eventMask, Callback callback) = 0;
    // Whether the program may observe keys session-wide, and asking for it (nothing to ask on X11; evdev
    // needs read access to the input devices; the portal asks the desktop again).
    virtual bool hasListenAccess() = 0;
    virtual void requestListenAccess() = 0;
    // X11 never sees the fn key, evdev only on keyboards that report it; a shortcut on fn can be
    // registered where it is not seen, but never fires.
    virtual bool canObserveFnKey() const = 0;
    // True when a tap is never switched off without its tap receiving a switch-off notice (a lost
    // connection or device is an event here), so nobody has to look at the taps from time to time.
    virtual bool announcesSwitchOff() const { return false; }
    // What the user can do while hasListenAccess() is false, in one or two sentences for the settings
    // window; empty when there is nothing to say.
    virtual QString listenAccessGuidance() { return {}; }
};

} // namespace talvex
