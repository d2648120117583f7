#pragma once

#include <memory>

namespace talvex {

class AudioInput;
class KeyEventSource;
class KeystrokePoster;

// The three grants, read from the services that need them. Stateless. On X11 nothing can be asked: a
// sound server either has a default source or not, XTEST is there or not, XInput2 is there or not.
class PermissionManager {
public:
    PermissionManager(std::shared_ptr<AudioInput> microphone, std::shared_ptr<KeystrokePoster> poster,
                      std::shared_ptr<KeyEventSource> keySource);

    // Microphone: a reachable sound server with a default source.
    bool microphoneAuthorized() const;
    // Accessibility: the program may post keystrokes into other applications.
    bool accessibilityTrusted() const;
    // Input monitoring: the program may observe keys session-wide.
    bool listenEventAccess() const;

    // May the program record? There is never an undecided microphone grant on Linux, so the answer is the
    // current state, with one difference: a sound server that is missing or does not answer refused
    // nothing, so the answer is yes and the start of the recording says what is wrong with the server.
    bool requestMicrophonePermission() const;
    void promptAccessibility() const;
    void requestListenEventAccess() const;

private:
    std::shared_ptr<AudioInput> microphone_;
    std::shared_ptr<KeystrokePoster> poster_;
    std::shared_ptr<KeyEventSource> keySource_;
};

} // namespace talvex
