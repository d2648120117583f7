#pragma once

#include "ports/KeyEventSource.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace talvex::fakes {

// An in-memory key source: the test plays the keyboard and sees every tap that was made.
class FakeKeyEventSource : public KeyEventSource {
public:
    struct TapState {
        std::uint64_t mask = 0;
        std::shared_ptr<const Callback> callback;
        bool enabled = false;
        bool alive = true;
        int enableCalls = 0;
        bool refuseEnable = false;
    };

    bool listenAccess = true;
    bool fnVisible = false;
    bool announces = false; // every switch-off comes with a notice
    int listenRequests = 0;
    // Every tap ever made, in order; destroyed ones stay with `alive` false.
    std::vector<std::shared_ptr<TapState>> taps;

    std::unique_ptr<KeyEventTap> createTap(std::uint64_t eventMask, Callback callback) override {
        if (!listenAccess) {
            return nullptr;
        }
        auto state = std::make_shared<TapState>();
        state->mask = eventMask;
        state->callback = std::make_shared<const Callback>(std::move(callback));
        taps.push_back(state);
        return std::make_unique<Tap>(state);
    }
    bool hasListenAccess() override { return listenAccess; }
    void requestListenAccess() override { ++listenRequests; }
    bool canObserveFnKey() const override { return fnVisible; }
    bool announcesSwitchOff() const override { return announces; }

    int liveTaps() const {
        return static_cast<int>(
            std::count_if(taps.begin(), taps.end(), [](const auto& t) { return t->alive; }));
    }

    // Delivers to every live, enabled tap whose mask holds the type, as a session-wide observer would.
    void deliver(const KeyEvent& event) {
        const auto snapshot = taps; // callbacks may make or destroy taps
        for (const auto& tap : snapshot) {
            if (tap->alive && tap->enabled && (tap->mask & (1ull << event.type))) {
                const auto callback = tap->callback; // stays valid even if the tap goes away meanwhile
                (*callback)(event);
            }
        }
    }
    void keyDown(std::uint32_t keyCode, std::uint64_t flags = 0) {
        deliver({KeyEvent::keyDown, keyCode, flags});
    }
    void keyUp(std::uint32_t keyCode, std::uint64_t flags = 0) { deliver({KeyEvent::keyUp, keyCode, flags}); }
    void flagsChanged(std::uint32_t keyCode, std::uint64_t flags) {
        deliver({KeyEvent::flagsChanged, keyCode, flags});
    }

    // The source switches every enabled tap off and tells it so (whatever its mask).
    void switchOff(std::uint32_t type = KeyEvent::tapDisabledByTimeout) {
        const auto snapshot = taps;
        for (const auto& tap : snapshot) {
            if (tap->alive && tap->enabled) {
                tap->enabled = false;
                const auto callback = tap->callback;
                (*callback)(KeyEvent{type, 0, 0});
            }
        }
    }

private:
    class Tap : public KeyEventTap {
    public:
        explicit Tap(std::shared_ptr<TapState> state) : state_(std::move(state)) {}
        ~Tap() override {
            state_->alive = false;
            state_->enabled = false;
        }
        void setEnabled(bool enabled) override {
            if (enabled && state_->refuseEnable) {
                return; // stays off, as a tap whose display cannot be reached
            }
            state_->enabled = enabled;
            if (enabled) {
                ++state_->enableCalls;
            }
        }
        bool isEnabled() const override { return state_->enabled; }

    private:
        std::shared_ptr<TapState> state_;
    };
};

} // namespace talvex::fakes
