#include "input/GlobalEscapeKeyMonitor.h"

#include "models/HotKey.h"

namespace talvex {

GlobalEscapeKeyMonitor::GlobalEscapeKeyMonitor(std::shared_ptr<KeyEventSource> source)
    : source_(std::move(source)) {}

GlobalEscapeKeyMonitor::~GlobalEscapeKeyMonitor() {
    stop();
}

void GlobalEscapeKeyMonitor::start() {
    stop();
    if (!source_) {
        return;
    }
    eventTap_ = source_->createTap(keymask::keyDown, [this](const KeyEvent& event) { handleEvent(event); });
    if (eventTap_) {
        eventTap_->setEnabled(true);
    }
}

void GlobalEscapeKeyMonitor::stop() {
    if (eventTap_) {
        eventTap_->setEnabled(false);
        eventTap_.reset();
    }
}

void GlobalEscapeKeyMonitor::handleEvent(const KeyEvent& event) {
    // Nothing starts this monitor again later, so it takes the observation back at once when the source
    // switches it off (it may stay off, for instance while the display is gone).
    if (event.type == KeyEvent::tapDisabledByTimeout || event.type == KeyEvent::tapDisabledByUserInput) {
        if (eventTap_) {
            eventTap_->setEnabled(true);
        }
        return;
    }
    if (event.type == KeyEvent::keyDown && event.keyCode == keycodes::escape && onEscapePressed) {
        onEscapePressed();
    }
}

} // namespace talvex
