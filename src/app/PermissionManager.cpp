/*
 * Forwards each permission question to one of three shared services at the moment of the call and
 * keeps no answer itself. A null service counts as not granted, and a prompt meant for it does
 * nothing.
 */
#include "app/PermissionManager.h"

#include "ports/AudioInput.h"
#include "ports/KeyEventSource.h"
#include "ports/KeystrokePoster.h"

namespace talvex {

PermissionManager::PermissionManager(std::shared_ptr<AudioInput> microphone,
                                     std::shared_ptr<KeystrokePoster> poster,
                                     std::shared_ptr<KeyEventSource> keySource)
    : microphone_(std::move(microphone)), poster_(std::move(poster)), keySource_(std::move(keySource)) {}

bool PermissionManager::microphoneAuthorized() const {
    return microphone_ && microphone_->isAvailable();
}

// Looser than microphoneAuthorized(): every availability other than `unavailable` is a yes. Only a
// null service or that one state gives no.
bool PermissionManager::requestMicrophonePermission() const {
    return microphone_ && microphone_->availability() != AudioInput::Availability::unavailable;
}

bool PermissionManager::accessibilityTrusted() const {
    return poster_ && poster_->hasPostAccess();
}

bool PermissionManager::listenEventAccess() const {
    return keySource_ && keySource_->hasListenAccess();
}

void PermissionManager::promptAccessibility() const {
    if (poster_) {
        poster_->requestPostAccess();
    }
}

void PermissionManager::requestListenEventAccess() const {
    if (keySource_) {
        keySource_->requestListenAccess();
    }
}

} // namespace talvex
