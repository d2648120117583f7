/*
 * Passes the model's calls on to the two keyboard monitors, each owned by its adapter; the
 * handlers are moved into the monitor's callbacks, so the adapters keep no state of their own.
 */
#include "app/InputMonitorAdapters.h"

#include "input/GlobalEscapeKeyMonitor.h"
#include "input/GlobalHotKeyMonitor.h"

namespace talvex {

HotKeyMonitorAdapter::HotKeyMonitorAdapter(std::shared_ptr<KeyEventSource> source)
    : monitor_(std::make_unique<GlobalHotKeyMonitor>(std::move(source))) {}

// Defaulted here, where the monitor's type is complete, because unique_ptr needs that to delete
// it.
HotKeyMonitorAdapter::~HotKeyMonitorAdapter() = default;

void HotKeyMonitorAdapter::setHandlers(std::function<void()> onKeyDown, std::function<void()> onKeyUp) {
    monitor_->onKeyDown = std::move(onKeyDown);
    monitor_->onKeyUp = std::move(onKeyUp);
}

bool HotKeyMonitorAdapter::registerHotKey(const HotKey& hotKey) {
    // An empty result becomes true and a held value false; the value itself is not passed on.
    return !monitor_->registerHotKey(hotKey).has_value();
}

void HotKeyMonitorAdapter::unregister() {
    monitor_->unregister();
}

void HotKeyMonitorAdapter::setToggleMode(bool on) {
    monitor_->setToggleMode(on);
}

EscapeKeyMonitorAdapter::EscapeKeyMonitorAdapter(std::shared_ptr<KeyEventSource> source)
    : monitor_(std::make_unique<GlobalEscapeKeyMonitor>(std::move(source))) {}

EscapeKeyMonitorAdapter::~EscapeKeyMonitorAdapter() = default;

void EscapeKeyMonitorAdapter::setHandler(std::function<void()> onEscapePressed) {
    monitor_->onEscapePressed = std::move(onEscapePressed);
}

void EscapeKeyMonitorAdapter::start() {
    monitor_->start();
}

} // namespace talvex
