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
    void press();
    void release();
    void checkTap();

    std::shared_ptr<KeyEventSource> source_;
    std::unique_ptr<KeyEventTap> eventTap_;
    std::optional<HotKey> registeredHotKey_;
    bool isDown_ = false;
    QTimer watchdogTimer_;
};

} // namespace talvex
