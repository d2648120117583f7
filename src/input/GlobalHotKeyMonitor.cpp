#include "input/GlobalHotKeyMonitor.h"

namespace talvex {

GlobalHotKeyMonitor::GlobalHotKeyMonitor(std::shared_ptr<KeyEventSource> source, QObject* parent)
    : QObject(parent), source_(std::move(source)), watchdogTimer_(this) {
    watchdogTimer_.setInterval(watchdogIntervalMs);
    watchdogTimer_.setSingleShot(false);
    // The timer belongs to the monitor, so a tick can never reach a monitor that is gone.
    connect(&watchdogTimer_, &QTimer::timeout, this, &GlobalHotKeyMonitor::checkTap);
}

GlobalHotKeyMonitor::~GlobalHotKeyMonitor() {
    unregister();
}

std::optional<HotKeyError> GlobalHotKeyMonitor::registerHotKey(const HotKey& hotKey) {
    unregister();
    // A shortcut on a key the source never delivers would register and then never fire.
    if (hotKey.isFnKey && (!source_ || !source_->canObserveFnKey())) {
        return HotKeyError::registrationFailed;
    }
    registeredHotKey_ = hotKey;
    if (source_) {
        eventTap_ = source_->createTap(keymask::keyDown | keymask::keyUp | keymask::flagsChanged,
                                       [this](const KeyEvent& event) { handleEvent(event); });
    }
    if (!eventTap_) {
        registeredHotKey_.reset();
        return HotKeyError::registrationFailed;
    }
    eventTap_->setEnabled(true);
    // Polling the tap is for sources that can switch it off silently; a source that announces every
    // switch-off is polled only while its tap stays off, so the program sleeps at idle.
    if (!source_->announcesSwitchOff()) {
        watchdogTimer_.start();
    }
    return std::nullopt;
}

void GlobalHotKeyMonitor::unregister() {
    watchdogTimer_.stop();
    if (eventTap_) {
        eventTap_->setEnabled(false);
        eventTap_.reset();
    }
    registeredHotKey_.reset();
    isDown_ = false;
    tapClean_ = false;
}

void GlobalHotKeyMonitor::setToggleMode(bool on) {
    toggleMode_ = on;
    // A shortcut held across the switch would otherwise end in the other mode's report.
    isDown_ = false;
    tapClean_ = false;
}

std::uint32_t GlobalHotKeyMonitor::carbonModifiers(std::uint64_t eventFlags) {
    return KeyCodeMap::carbonModifiers(eventFlags);
}

void GlobalHotKeyMonitor::checkTap() {
    if (eventTap_ && !eventTap_->isEnabled()) {
        eventTap_->setEnabled(true);
    }
    if (eventTap_ && eventTap_->isEnabled() && source_->announcesSwitchOff()) {
        watchdogTimer_.stop();
    }
}

void GlobalHotKeyMonitor::handleEvent(const KeyEvent& event) {
    if (event.type == KeyEvent::tapDisabledByTimeout || event.type == KeyEvent::tapDisabledByUserInput) {
        if (eventTap_) {
            eventTap_->setEnabled(true);
            // Not back (the display is gone): try again every period until it is.
            if (!eventTap_->isEnabled()) {
                watchdogTimer_.start();
            }
        }
        return;
    }
    if (!registeredHotKey_) {
        return;
    }
    // A copy: a callback may register another shortcut while the matcher still runs.
    const HotKey hotKey = *registeredHotKey_;
    if (hotKey.isFnKey) {
        handleFnKey(event);
    } else if (hotKey.isModifierOnly) {
        handleModifierOnly(event, hotKey);
    } else {
        handleRegularKey(event, hotKey);
    }
}

void GlobalHotKeyMonitor::handleFnKey(const KeyEvent& event) {
    switch (event.type) {
    case KeyEvent::flagsChanged: {
        const bool fnHeld = (event.flags & eventflags::secondaryFn) != 0;
        if (fnHeld && !isDown_) {
            tapDown(onlyThese(0, event.flags));
        } else if (!fnHeld && isDown_) {
            tapUp();
        } else if (isDown_ && !onlyThese(0, event.flags)) {
            spoilTap();
        }
        break;
    }
    case KeyEvent::keyDown:
        if (event.keyCode == keycodes::fn && !isDown_) {
            tapDown(onlyThese(0, event.flags));
        } else if (event.keyCode != keycodes::fn && isDown_) {
            spoilTap();
        }
        break;
    case KeyEvent::keyUp:
        if (event.keyCode == keycodes::fn && isDown_) {
            tapUp();
        }
        break;
    default:
        break;
    }
}

void GlobalHotKeyMonitor::handleModifierOnly(const KeyEvent& event, const HotKey& hotKey) {
    // An empty chord would count as held at every key and never come up again.
    const bool held = hotKey.modifiers != 0 && isHeld(hotKey.modifiers, event.flags);
    if (held && !isDown_) {
        tapDown(onlyThese(hotKey.modifiers, event.flags));
    } else if (!held && isDown_) {
        tapUp();
    } else if (isDown_ && (event.type == KeyEvent::keyDown || !onlyThese(hotKey.modifiers, event.flags))) {
        spoilTap();
    }
}

void GlobalHotKeyMonitor::handleRegularKey(const KeyEvent& event, const HotKey& hotKey) {
    switch (event.type) {
    case KeyEvent::keyDown:
        if (!isDown_ && event.keyCode == hotKey.keyCode && isHeld(hotKey.modifiers, event.flags)) {
            press();
        }
        break;
    case KeyEvent::keyUp:
        if (isDown_ && event.keyCode == hotKey.keyCode) {
            release();
        }
        break;
    case KeyEvent::flagsChanged:
        if (isDown_ && !isHeld(hotKey.modifiers, event.flags)) {
            release();
        }
        break;
    default:
        break;
    }
}

bool GlobalHotKeyMonitor::isHeld(std::uint32_t requiredMask, std::uint64_t eventFlags) {
    return (carbonModifiers(eventFlags) & requiredMask) == requiredMask;
}

void GlobalHotKeyMonitor::press() {
    isDown_ = true;
    if (onKeyDown) {
        onKeyDown();
    }
}

void GlobalHotKeyMonitor::release() {
    isDown_ = false;
    if (!toggleMode_ && onKeyUp) {
        onKeyUp();
    }
}

void GlobalHotKeyMonitor::tapDown(bool clean) {
    isDown_ = true;
    tapClean_ = clean;
    if (!toggleMode_ && onKeyDown) {
        onKeyDown();
    }
}

void GlobalHotKeyMonitor::tapUp() {
    isDown_ = false;
    const bool tapped = tapClean_;
    tapClean_ = false;
    if (!toggleMode_) {
        if (onKeyUp) {
            onKeyUp();
        }
    } else if (tapped && onKeyDown) {
        onKeyDown();
    }
}

} // namespace talvex
