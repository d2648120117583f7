#pragma once

// Where the push-to-talk shortcut and Escape come from. A backend that sees every key (X11, evdev) serves
// them through the monitors of src/input over a KeyEventSource; a backend that only learns "the shortcut
// went down / up" (the desktop's GlobalShortcuts portal) implements them itself. Main thread only.

#include "models/HotKey.h"

#include <QString>

#include <functional>

namespace talvex {

// The push-to-talk shortcut, observed session-wide. Key-down and key-up are reported through the handlers,
// on the main thread.
class HotKeyMonitoring {
public:
    virtual ~HotKeyMonitoring() = default;
    virtual void setHandlers(std::function<void()> onKeyDown, std::function<void()> onKeyUp) = 0;
    // False when the shortcut cannot be observed (no access, no display).
    virtual bool registerHotKey(const HotKey& hotKey) = 0;
    virtual void unregister() = 0;
    // Press once to start, again to stop: only presses matter from now on. A source that sees every key
    // then counts a shortcut of modifiers alone when it is let go without another key (so a shortcut
    // typed with it is no press) and stops reporting releases; one that does not ignores this, and its
    // releases are ignored by the owner.
    virtual void setToggleMode(bool on) { (void)on; }
    // A registration that is decided later (the desktop's dialog of a portal) reports its failure here,
    // with a readable message, and an empty message once the shortcut works again (keys given to it in
    // the desktop's settings); sources that decide at once never call it.
    virtual void setFailureHandler(std::function<void(const QString& message)> handler) { (void)handler; }
    // The shortcut a user who never chose one gets: what this source can observe.
    virtual HotKey defaultHotKey() const { return HotKey::controlSuper(); }
    // How the desktop names the keys that trigger the shortcut, where the desktop decides them (a portal's
    // dialog or settings may bind other keys than asked for); empty when the registered shortcut's own
    // keys are the ones.
    virtual QString keysDescription() const { return {}; }
};

// Escape, observed session-wide whatever has the focus.
class EscapeKeyMonitoring {
public:
    virtual ~EscapeKeyMonitoring() = default;
    virtual void setHandler(std::function<void()> onEscapePressed) = 0;
    virtual void start() = 0;
    // How the user cancels when it is not Escape itself (a portal binds a chord of its own), for the
    // popover; empty for Escape.
    virtual QString cancelHint() const { return {}; }
};

} // namespace talvex
