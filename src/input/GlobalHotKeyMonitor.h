#pragma once

#include "models/HotKey.h"
#include "ports/KeyEventSource.h"

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace talvex {

enum class HotKeyError { registrationFailed };

// Watches every key event of the session for the push-to-talk shortcut and reports exactly one press when
// it goes down and one release when it comes up. Handles the fn key alone, a chord of modifiers alone and a
// key with modifiers. Only listens: the keys still reach the focused application. Main thread only.
//
// In toggle mode only presses are reported, and a shortcut of modifiers alone (or fn) is pressed when it is
// let go without any other key or modifier having gone down while it was held: those keys begin other
// shortcuts too (Ctrl+Super+L), and a recording started by mistake would not end at the release.
class GlobalHotKeyMonitor : public QObject {
public:
    static constexpr int watchdogIntervalMs = 2000;

    explicit GlobalHotKeyMonitor(std::shared_ptr<KeyEventSource> source, QObject* parent = nullptr);
    ~GlobalHotKeyMonitor() override;

    GlobalHotKeyMonitor(const GlobalHotKeyMonitor&) = delete;
    GlobalHotKeyMonitor& operator=(const GlobalHotKeyMonitor&) = delete;

    // Set once by the owner; called synchronously from the key event, so they must return quickly.
    std::function<void()> onKeyDown;
    std::function<void()> onKeyUp;

    // Watches for `hotKey` from now on, replacing any earlier shortcut. Nothing on success; on failure
    // (keys cannot be observed, or the shortcut is fn and the source never sees fn) nothing stays
    // attached.
    std::optional<HotKeyError> registerHotKey(const HotKey& hotKey);
    // Press once to start, again to stop: see above. Starts from up, reporting nothing.
    void setToggleMode(bool on);
    bool isToggleMode() const { return toggleMode_; }
    // Stops watching, without reporting a release even when the shortcut is held. Safe when unregistered.
    void unregister();

    const std::optional<HotKey>& registeredHotKey() const { return registeredHotKey_; }
    bool isDown() const { return isDown_; }

    // The Carbon mask of the command, shift, option and control bits of `eventFlags`.
    static std::uint32_t carbonModifiers(std::uint64_t eventFlags);

private:
    void handleEvent(const KeyEvent& event);
    void handleFnKey(const KeyEvent& event);
    void handleModifierOnly(const KeyEvent& event, const HotKey& hotKey);
    void handleRegularKey(const KeyEvent& event, const HotKey& hotKey);
    static bool isHeld(std::uint32_t requiredMask, std::uint64_t eventFlags);
    // A regular shortcut: reported as it goes down and (unless toggling) comes up.
    void press();
    void release();
    // fn or modifiers alone: `clean` when nothing else is held with them. Toggling, the press is reported
    // when they come up after a clean tap.
    void tapDown(bool clean);
    void tapUp();
    // A key that is no part of the shortcut went down while it was held.
    void spoilTap() { tapClean_ = false; }
    static bool onlyThese(std::uint32_t mask, std::uint64_t eventFlags) {
        return (carbonModifiers(eventFlags) & ~mask) == 0;
    }
    void checkTap();

    std::shared_ptr<KeyEventSource> source_;
    std::unique_ptr<KeyEventTap> eventTap_;
    std::optional<HotKey> registeredHotKey_;
    bool isDown_ = false;
    bool toggleMode_ = false;
    // Nothing but the shortcut's own keys has gone down since it went down (toggle mode, modifiers alone
    // or fn).
    bool tapClean_ = false;
    QTimer watchdogTimer_;
};

} // namespace talvex
