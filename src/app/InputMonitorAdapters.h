/*
 * Wraps the hot key monitor and the Escape key monitor behind the model's interfaces, so that code
 * using those interfaces need not know the monitors' types.
 */
#pragma once

// The model's view of the two keyboard monitors of src/input.

#include "app/AppPorts.h"

#include <memory>

namespace talvex {

// Names are enough for the pointers below, as long as the constructors and destructors are defined
// where the types are complete.
class GlobalEscapeKeyMonitor;
class GlobalHotKeyMonitor;
class KeyEventSource;

class HotKeyMonitorAdapter : public HotKeyMonitoring {
public:
    explicit HotKeyMonitorAdapter(std::shared_ptr<KeyEventSource> source);
    ~HotKeyMonitorAdapter() override;

    void setHandlers(std::function<void()> onKeyDown, std::function<void()> onKeyUp) override;
    bool registerHotKey(const HotKey& hotKey) override;
    void unregister() override;
    void setToggleMode(bool on) override;

    // The adapter keeps ownership, so the reference must not outlive it.
    GlobalHotKeyMonitor& monitor() { return *monitor_; }

private:
    std::unique_ptr<GlobalHotKeyMonitor> monitor_;
};

class EscapeKeyMonitorAdapter : public EscapeKeyMonitoring {
public:
    explicit EscapeKeyMonitorAdapter(std::shared_ptr<KeyEventSource> source);
    ~EscapeKeyMonitorAdapter() override;

    void setHandler(std::function<void()> onEscapePressed) override;
    void start() override;

private:
    std::unique_ptr<GlobalEscapeKeyMonitor> monitor_;
};

} // namespace talvex
