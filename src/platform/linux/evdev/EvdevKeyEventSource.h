#pragma once

#include "platform/linux/evdev/EvdevDevices.h"
#include "platform/linux/evdev/EvdevKeyDecoder.h"
#include "ports/KeyEventSource.h"

#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QSocketNotifier;

namespace talvex::evdev {

// Session-wide key observation from the kernel's input devices (/dev/input/event*), for any session,
// Wayland included. Reads every keyboard (a device with all letter keys) listen-only, never grabbing it,
// so the desktop still gets every key; keyboards plugged in later are picked up, and one that goes away
// releases whatever it held. Key codes become macOS virtual key codes by position and the modifiers of all
// keyboards are merged (EvdevKeyDecoder); fn is seen where the keyboard reports KEY_FN. Auto-repeat gives
// nothing.
//
// Devices are open only while some tap is enabled. Enabling a tap needs at least one readable keyboard
// (the user in the `input` group); when the last keyboard goes away, every enabled tap is switched off and
// told so (tapDisabledByTimeout), and enabling it again succeeds once a keyboard is back. Each device is
// watched by the Qt event loop: no thread, no polling. Main thread only.
class EvdevKeyEventSource : public QObject, public KeyEventSource {
public:
    enum class Access {
        granted,
        noKeyboard,   // no device with letter keys that could be opened, none refused
        notPermitted, // device nodes refused to be opened: the user is not in the `input` group
    };

    explicit EvdevKeyEventSource(std::shared_ptr<EvdevDevices> devices = EvdevDevices::system(),
                                 QObject* parent = nullptr);
    ~EvdevKeyEventSource() override;

    std::unique_ptr<KeyEventTap> createTap(std::uint64_t eventMask, Callback callback) override;
    // At least one keyboard can be read.
    bool hasListenAccess() override;
    // Nothing can be asked for: membership of the `input` group takes an administrator and a new login.
    void requestListenAccess() override {}
    // A keyboard reports KEY_FN.
    bool canObserveFnKey() const override;
    QString listenAccessGuidance() override;

    // Why keys can or cannot be observed. Opens each device node once when none is being read.
    Access access();
    // The device nodes of the keyboards being read now.
    std::vector<std::string> keyboardNodes() const;

private:
    struct TapEntry;
    struct Registry;
    class Tap;
    struct Keyboard {
        std::string node;
        EvdevKeyDecoder::DeviceId id = 0;
        std::unique_ptr<EvdevDevice> device;
        QSocketNotifier* notifier = nullptr;
    };

    bool start();
    void stop();
    void updateRunning();
    void openNode(const std::string& node);
    void closeNode(const std::string& node);
    Keyboard* keyboard(EvdevKeyDecoder::DeviceId id);
    void readKeyboard(EvdevKeyDecoder::DeviceId id);
    void removeKeyboard(EvdevKeyDecoder::DeviceId id);
    bool dispatch(const std::vector<KeyEvent>& events);
    void handleLoss();

    std::shared_ptr<EvdevDevices> devices_;
    std::shared_ptr<Registry> registry_;
    EvdevKeyDecoder decoder_;
    std::vector<Keyboard> keyboards_;
    EvdevKeyDecoder::DeviceId nextId_ = 1;
    std::uint64_t generation_ = 0;
    bool reading_ = false;
    // Whether a keyboard with KEY_FN was found, as of the last look when none is being read.
    mutable std::optional<bool> fnSeen_;
};

} // namespace talvex::evdev
