#pragma once

#include "models/EvdevKeyStrokes.h"
#include "ports/KeystrokePoster.h"

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <vector>

struct libevdev;
struct libevdev_uinput;

namespace talvex::uinput {

// Synthesized keystrokes from a virtual keyboard the kernel makes (uinput), whatever the display server
// or desktop: every compositor reads it as one more keyboard of the seat. Needs /dev/uinput writable,
// which takes a udev rule (data/udev), and is used only when the user turned it on.
//
// Keys are evdev key codes by position and modifiers are keys (models/EvdevKeyStrokes.h); the compositor
// runs them through the user's layout. Main thread only.
class UinputKeystrokePoster : public KeystrokePoster {
public:
    static constexpr const char* defaultPath = "/dev/uinput";

    // Whether a device can be asked for: the node exists and this process may write it.
    static bool isWritable(const QByteArray& path = defaultPath);
    // A poster with its device made; null when the node cannot be opened or the kernel refuses the
    // device. Make it ahead of the first key: the compositor takes a moment to find a new device and
    // loses the keys sent before.
    static std::unique_ptr<UinputKeystrokePoster> create(const QByteArray& path = defaultPath);
    ~UinputKeystrokePoster() override;

    UinputKeystrokePoster(const UinputKeystrokePoster&) = delete;
    UinputKeystrokePoster& operator=(const UinputKeystrokePoster&) = delete;

    // The key down presses the wanted modifier keys first; the key up lets go of them after the key.
    Result<void> postKey(std::uint32_t keyCode, std::uint64_t modifierFlags, bool keyDown) override;
    // Refused: keys go through the user's layout, so only what its keys type could be typed.
    Result<void> typeText(const QString& text) override;
    // The user's keys are not read here, so nothing is known of their modifiers: lets go of the modifier
    // keys this poster holds and returns false.
    bool waitForModifiersReleased(int timeoutMs) override;
    // The device exists.
    bool hasPostAccess() override { return true; }
    // Nothing to ask for at run time: access to /dev/uinput is the system's udev rule.
    void requestPostAccess() override {}

    // The device's event node (/dev/input/eventN), empty when the kernel did not say.
    QByteArray deviceNode() const;
    // The keys the device announces: every key EvdevKeyMap maps and the modifier keys.
    static std::vector<std::uint16_t> deviceKeys();
    // The name the device shows under (libinput list-devices, /proc/bus/input/devices).
    static constexpr const char* deviceName = "TalvexVoice virtual keyboard";

private:
    UinputKeystrokePoster(libevdev* device, libevdev_uinput* uinput) : device_(device), uinput_(uinput) {}
    Result<void> send(const std::vector<EvdevKeyEvent>& events);

    libevdev* device_;
    libevdev_uinput* uinput_;
    EvdevKeyStrokes strokes_;
};

} // namespace talvex::uinput
