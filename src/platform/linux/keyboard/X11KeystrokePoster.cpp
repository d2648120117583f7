#include "platform/linux/keyboard/X11KeystrokePoster.h"

#include "input/EvdevKeyMap.h"
#include "models/HotKey.h"
#include "platform/linux/keyboard/ModifierKeys.h"
#include "platform/linux/keyboard/XDisplayConnection.h"

#include <QString>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace talvex::x11 {

namespace {

// The modifier flags a posted key can carry, with the key pressed for each.
struct PostedModifier {
    std::uint64_t flag;
    KeySym keysym;
    std::uint32_t macKeyCode; // the same key by position, when the keymap has no such symbol
};
constexpr PostedModifier postedModifiers[] = {
    {eventflags::control, XK_Control_L, 59},
    {eventflags::shift, XK_Shift_L, 56},
    {eventflags::option, XK_Alt_L, 58},
    {eventflags::command, XK_Super_L, 55},
};

constexpr auto pollInterval = std::chrono::milliseconds(5);

} // namespace

X11KeystrokePoster::X11KeystrokePoster(QByteArray displayName, std::shared_ptr<InjectionLedger> ledger)
    : displayName_(std::move(displayName)), ledger_(std::move(ledger)) {}

X11KeystrokePoster::~X11KeystrokePoster() {
    if (connection_ && !connection_->isLost()) {
        releaseHeldModifiers();
        XFlush(connection_->display());
    }
}

bool X11KeystrokePoster::ensureConnected() {
    if (connection_ && !connection_->isLost()) {
        return true;
    }
    connection_.reset();
    heldModifierKeys_ = {}; // a new server holds nothing of ours
    auto connection = XDisplayConnection::open(displayName_);
    if (!connection) {
        return false;
    }
    Display* display = connection->display();
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor) || connection->isLost()) {
        return false;
    }
    XDisplayKeycodes(display, &minKeyCode_, &maxKeyCode_);
    connection_ = std::move(connection);
    return true;
}

bool X11KeystrokePoster::hasPostAccess() {
    return ensureConnected();
}

void X11KeystrokePoster::takePendingEvents() {
    // Nothing is selected on this connection, but the server sends every client the notice of a keymap
    // change; taking it in keeps Xlib's copy of the keymap current.
    Display* display = connection_->display();
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
        }
    }
}

std::uint32_t X11KeystrokePoster::x11KeyCodeFor(std::uint32_t macKeyCode) const {
    Display* display = connection_->display();
    const QString name = KeyCodeMap::displayName(macKeyCode);
    if (name.size() == 1) {
        // Latin-1 characters are their own key symbols.
        const char16_t character = name.at(0).toLower().unicode();
        if (character < 0x80) {
            const KeyCode keyCode = XKeysymToKeycode(display, character);
            if (keyCode != 0) {
                return keyCode;
            }
        }
    }
    const auto byPosition = EvdevKeyMap::x11KeyCode(macKeyCode);
    if (byPosition && static_cast<int>(*byPosition) >= minKeyCode_ &&
        static_cast<int>(*byPosition) <= maxKeyCode_) {
        return *byPosition;
    }
    return 0;
}

std::uint32_t X11KeystrokePoster::modifierKeyCode(std::uint64_t flag) const {
    for (const PostedModifier& modifier : postedModifiers) {
        if (modifier.flag != flag) {
            continue;
        }
        const KeyCode keyCode = XKeysymToKeycode(connection_->display(), modifier.keysym);
        if (keyCode != 0) {
            return keyCode;
        }
        const auto byPosition = EvdevKeyMap::x11KeyCode(modifier.macKeyCode);
        return byPosition.value_or(0);
    }
    return 0;
}

void X11KeystrokePoster::fakeKey(std::uint32_t x11KeyCode, bool press) {
    // A key code outside the server's range would be answered with an error, which Xlib's default error
    // handler turns into the end of the process.
    if (static_cast<int>(x11KeyCode) < minKeyCode_ || static_cast<int>(x11KeyCode) > maxKeyCode_) {
        return;
    }
    if (ledger_) {
        ledger_->record(x11KeyCode, press); // before the event exists, so the source always finds it
    }
    XTestFakeKeyEvent(connection_->display(), x11KeyCode, press ? True : False, CurrentTime);
}

void X11KeystrokePoster::releaseHeldModifiers() {
    for (std::uint32_t& keyCode : heldModifierKeys_) {
        if (keyCode != 0) {
            fakeKey(keyCode, false);
            keyCode = 0;
        }
    }
}

bool X11KeystrokePoster::postKey(std::uint32_t keyCode, std::uint64_t modifierFlags, bool keyDown) {
    if (!ensureConnected()) {
        return false;
    }
    takePendingEvents();
    const std::uint32_t x11KeyCode = x11KeyCodeFor(keyCode);
    if (x11KeyCode == 0) {
        return false;
    }
    if (keyDown) {
        for (std::size_t i = 0; i < std::size(postedModifiers); ++i) {
            const bool wanted = (modifierFlags & postedModifiers[i].flag) != 0;
            std::uint32_t& held = heldModifierKeys_[i];
            if (!wanted && held != 0) {
                fakeKey(held, false);
                held = 0;
            } else if (wanted && held == 0) {
                held = modifierKeyCode(postedModifiers[i].flag);
                fakeKey(held, true);
            }
        }
        fakeKey(x11KeyCode, true);
    } else {
        fakeKey(x11KeyCode, false);
        releaseHeldModifiers();
    }
    XFlush(connection_->display());
    return !connection_->isLost();
}

bool X11KeystrokePoster::waitForModifiersReleased(int timeoutMs) {
    if (!ensureConnected()) {
        return false;
    }
    takePendingEvents();
    Display* display = connection_->display();
    ModifierTracker tracker;
    tracker.setKeys(ModifierKeys::load(display));
    auto heldByUser = [&]() -> std::optional<std::bitset<256>> {
        char keymap[32] = {};
        XQueryKeymap(display, keymap);
        if (connection_->isLost()) {
            return std::nullopt;
        }
        tracker.seed(keymap);
        std::bitset<256> held = tracker.heldKeys();
        for (const std::uint32_t own : heldModifierKeys_) {
            if (own != 0) {
                held.reset(own);
            }
        }
        return held;
    };

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    std::optional<std::bitset<256>> held = heldByUser();
    while (held && held->any()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            break;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(pollInterval, deadline - now));
        held = heldByUser();
    }
    if (!held) {
        return false;
    }
    if (held->none()) {
        return true;
    }
    for (std::uint32_t keyCode = 0; keyCode < 256; ++keyCode) {
        if ((*held)[keyCode]) {
            fakeKey(keyCode, false);
        }
    }
    XSync(display, False);
    held = heldByUser();
    return held && held->none();
}

} // namespace talvex::x11
