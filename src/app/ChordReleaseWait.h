#pragma once

#include "ports/KeystrokePoster.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace talvex {

// Keystrokes that follow a shortcut the desktop reports (a portal's Activated / Deactivated) would meet
// the user's hand still on its modifiers: the desktop says when the chord ended, not when Ctrl and Super
// went up, and no Wayland poster can read the keyboard. A paste turns into Ctrl+Super+V and typed text is
// lost. So the keystrokes wait until a moment after the chord's release, as long as a person takes to
// let go of the rest of it. Main thread only.
class ChordReleaseWait : public KeystrokePoster {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Sleeper = std::function<void(int milliseconds)>;

    static constexpr int defaultSettleMs = 500;

    explicit ChordReleaseWait(std::shared_ptr<KeystrokePoster> inner, int settleMs = defaultSettleMs,
                              Clock clock = {}, Sleeper sleeper = {});

    // The desktop reported the shortcut let go.
    void chordReleased();

    Result<void> postKey(std::uint32_t keyCode, std::uint64_t modifierFlags, bool keyDown) override {
        return inner_->postKey(keyCode, modifierFlags, keyDown);
    }
    Result<void> typeText(const QString& text) override { return inner_->typeText(text); }
    // Sleeps out what is left of the settling time (within `timeoutMs`), then lets the poster release
    // what it holds itself.
    bool waitForModifiersReleased(int timeoutMs) override;
    bool hasPostAccess() override { return inner_->hasPostAccess(); }
    void requestPostAccess() override { inner_->requestPostAccess(); }

private:
    std::shared_ptr<KeystrokePoster> inner_;
    int settleMs_;
    Clock clock_;
    Sleeper sleep_;
    std::optional<std::chrono::steady_clock::time_point> releasedAt_;
};

} // namespace talvex
