#pragma once

#include "ports/KeyEventSource.h"

#include <functional>
#include <memory>

namespace talvex {

// Reports every press of Escape anywhere in the session, so a running dictation can be cancelled. Only
// listens: Escape still reaches the focused application. Main thread only.
class GlobalEscapeKeyMonitor {
public:
    explicit GlobalEscapeKeyMonitor(std::shared_ptr<KeyEventSource> source);
    ~GlobalEscapeKeyMonitor();

    GlobalEscapeKeyMonitor(const GlobalEscapeKeyMonitor&) = delete;
    GlobalEscapeKeyMonitor& operator=(const GlobalEscapeKeyMonitor&) = delete;

    // Set by the owner; called synchronously for each Escape key down, whatever modifiers are held.
    std::function<void()> onEscapePressed;

    // Begins observing; when keys cannot be observed the monitor silently stays inactive.
    void start();
    // Ends observing; safe when not started. The callback stays set.
    void stop();

    bool isActive() const { return eventTap_ != nullptr; }

private:
    void handleEvent(const KeyEvent& event);

    std::shared_ptr<KeyEventSource> source_;
    std::unique_ptr<KeyEventTap> eventTap_;
};

} // namespace talvex
