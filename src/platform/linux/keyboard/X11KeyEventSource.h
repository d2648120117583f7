#pragma once

#include "platform/linux/keyboard/InjectionLedger.h"
#include "platform/linux/keyboard/ModifierKeys.h"
#include "ports/KeyEventSource.h"

#include <QByteArray>
#include <QObject>

#include <cstdint>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace talvex::x11 {

class XDisplayConnection;

// Session-wide key observation on X11: XInput2 raw key events of every keyboard, read on a connection of
// its own that the Qt event loop watches (nothing polls, no thread). Raw events are listen-only, so the
// focused window still receives every key. They carry no modifier state; the source follows the
// modifier keys itself. Key codes become macOS virtual key codes by position (EvdevKeyMap); modifier
// keys give flags-changed events, all other keys key down and key up with the current flags. The keys
// this process injects itself (see InjectionLedger) are left out. The server delivers no raw events for
// auto-repeat, and never the fn key.
//
// When the connection is lost, every enabled tap is switched off and told so (tapDisabledByTimeout);
// enabling a tap again reconnects when the display is back.
class X11KeyEventSource : public QObject, public KeyEventSource {
public:
    // An empty display name means $DISPLAY. Connects on first use.
    explicit X11KeyEventSource(QByteArray displayName = {},
                               std::shared_ptr<InjectionLedger> ledger = InjectionLedger::processWide(),
                               QObject* parent = nullptr);
    ~X11KeyEventSource() override;

    std::unique_ptr<KeyEventTap> createTap(std::uint64_t eventMask, Callback callback) override;
    // The display offers XInput2 2.0 or later.
    bool hasListenAccess() override;
    // Nothing to ask for on X11.
    void requestListenAccess() override {}
    bool canObserveFnKey() const override { return false; }
    // A lost connection is an event of the socket notifier, announced to every tap; the re-enable that
    // follows connects again. Should the server be gone for good, the program's own display is gone too.
    bool announcesSwitchOff() const override { return true; }
    QString listenAccessGuidance() override {
        return QStringLiteral("The X server offers no XInput 2, so keys typed elsewhere cannot be seen. In a "
                              "Wayland session, start TalvexVoice natively or turn on reading the keyboards "
                              "directly.");
    }

    bool isConnected() const;

private:
    struct TapEntry;
    struct Registry;
    class Tap;

    bool ensureConnected();
    void closeConnection();
    void updateSelection();
    void seedModifiers();
    void reloadModifierKeys();
    void refreshXTestDevices();
    void readEvents();
    void scheduleRead();
    void handleRawKey(std::uint32_t x11KeyCode, bool press, int sourceDevice);
    void dispatch(const KeyEvent& event);
    void handleLoss();

    QByteArray displayName_;
    std::shared_ptr<InjectionLedger> ledger_;
    std::shared_ptr<Registry> registry_;
    std::unique_ptr<XDisplayConnection> connection_;
    QSocketNotifier* notifier_ = nullptr;
    std::uint64_t generation_ = 0;
    int xinputOpcode_ = -1;
    int xkbEventBase_ = -1;
    bool selected_ = false;
    bool readScheduled_ = false;
    std::vector<int> xtestDevices_;
    ModifierTracker modifiers_;
};

} // namespace talvex::x11
