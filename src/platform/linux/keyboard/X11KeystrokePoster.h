#pragma once

#include "platform/linux/keyboard/InjectionLedger.h"
#include "ports/KeystrokePoster.h"

#include <QByteArray>

#include <array>
#include <cstdint>
#include <memory>

namespace talvex::x11 {

class XDisplayConnection;

// Synthesized keystrokes through XTest, on a connection of its own. Every key it injects is entered in
// the ledger first, so the key source of this process can leave it out.
//
// Keys with a character on a US layout (letters, digits, punctuation) are posted as the key that types
// that character in the current layout, so that control-V pastes whatever the layout; other keys by
// position. Modifiers are keys on X11: a key down with modifier flags first presses the missing modifier
// keys (left Shift, left Control, left Alt, left Super) and lets go of those the poster holds but no
// longer wants; the key up lets go of all the poster holds. Modifiers the user holds are left alone (see
// waitForModifiersReleased). Main thread only.
class X11KeystrokePoster : public KeystrokePoster {
public:
    // An empty display name means $DISPLAY. Connects on first use and again after losing the display.
    explicit X11KeystrokePoster(QByteArray displayName = {},
                                std::shared_ptr<InjectionLedger> ledger = InjectionLedger::processWide());
    ~X11KeystrokePoster() override;

    Result<void> postKey(std::uint32_t keyCode, std::uint64_t modifierFlags, bool keyDown) override;
    // Characters on the first two levels of a key are typed with that key (and Shift for the second);
    // any other character is put on a key the layout leaves empty for the time it is typed, then the key
    // is emptied again. Toolkits fetch a changed keymap when they get to the notice of the change, so
    // each change is given time to be fetched before the keys that need it are pressed, and those keys
    // time to be read before the next change. Caps Lock is not compensated for.
    Result<void> typeText(const QString& text) override;
    // Checks the server's key state every 5 ms. Past the bound it lets go of the held modifier keys
    // through XTest once (never pressing them again). True when no modifier is held on return; false only
    // when the display cannot be reached.
    bool waitForModifiersReleased(int timeoutMs) override;
    // The display offers XTEST.
    bool hasPostAccess() override;
    // Nothing to ask for on X11.
    void requestPostAccess() override {}

private:
    bool ensureConnected();
    void takePendingEvents();
    std::uint32_t x11KeyCodeFor(std::uint32_t macKeyCode) const;
    std::uint32_t modifierKeyCode(std::uint64_t flag) const;
    void fakeKey(std::uint32_t x11KeyCode, bool press);
    void releaseHeldModifiers();
    void sleepMs(int ms);

    QByteArray displayName_;
    std::shared_ptr<InjectionLedger> ledger_;
    std::unique_ptr<XDisplayConnection> connection_;
    int minKeyCode_ = 8;
    int maxKeyCode_ = 255;
    // The modifier keys the poster holds down right now, one per modifier flag (0: not held).
    std::array<std::uint32_t, 4> heldModifierKeys_{};
};

} // namespace talvex::x11
