#include "platform/linux/keyboard/X11KeystrokePoster.h"

#include "models/EvdevKeyMap.h"
#include "models/HotKey.h"
#include "platform/linux/keyboard/ModifierKeys.h"
#include "platform/linux/keyboard/XDisplayConnection.h"

#include <QList>
#include <QString>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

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

// Long enough for a toolkit to fetch a changed keymap, or to read the keys pressed before a change.
constexpr int keymapSettleMs = 150;

struct XFreeDeleter {
    void operator()(KeySym* p) const { XFree(p); }
};

// The key symbol of a character: Latin-1 characters are their own, the rest Unicode key symbols.
// Nothing for control characters, which no key types.
std::optional<KeySym> keySymFor(char32_t character) {
    if (character == U'\t') {
        return XK_Tab;
    }
    if (character < 0x20 || (character >= 0x7f && character < 0xa0) || character > 0x10ffff) {
        return std::nullopt;
    }
    if (character < 0x100) {
        return KeySym(character);
    }
    return KeySym(0x01000000 + character);
}

Error noDisplay() {
    return Error::platform(QStringLiteral("No X display with the XTest extension to post keystrokes on."));
}

Error displayLost() {
    return Error::platform(QStringLiteral("The X display went away while posting keystrokes."));
}

// Nothing is typed then, so the text is not left half-typed.
Error untypable() {
    return Error::platform(QStringLiteral("The text holds a character this keyboard cannot type."));
}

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
    auto connection = XDisplayConnection::openWithExtension(displayName_, [](Display* display) {
        int eventBase = 0;
        int errorBase = 0;
        int major = 0;
        int minor = 0;
        return bool(XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor));
    });
    if (!connection) {
        return false;
    }
    XDisplayKeycodes(connection->display(), &minKeyCode_, &maxKeyCode_);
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

Result<void> X11KeystrokePoster::postKey(std::uint32_t keyCode, std::uint64_t modifierFlags, bool keyDown) {
    if (!ensureConnected()) {
        return noDisplay();
    }
    takePendingEvents();
    const std::uint32_t x11KeyCode = x11KeyCodeFor(keyCode);
    if (x11KeyCode == 0) {
        return Error::platform(QStringLiteral("The key has no X11 key code."));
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
    return connection_->isLost() ? displayLost() : Result<void>{};
}

void X11KeystrokePoster::sleepMs(int ms) {
    XSync(connection_->display(), False);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

Result<void> X11KeystrokePoster::typeText(const QString& text) {
    if (!ensureConnected()) {
        return noDisplay();
    }
    takePendingEvents();
    Display* display = connection_->display();
    const int keyCount = maxKeyCode_ - minKeyCode_ + 1;
    int perKey = 0;
    std::unique_ptr<KeySym, XFreeDeleter> keymap(
        XGetKeyboardMapping(display, static_cast<KeyCode>(minKeyCode_), keyCount, &perKey));
    if (!keymap || perKey < 2) {
        return Error::platform(QStringLiteral("The X server gave no keyboard mapping."));
    }
    const auto symbolAt = [&](int keyCode, int level) {
        return keymap.get()[(keyCode - minKeyCode_) * perKey + level];
    };
    std::vector<int> emptyKeys;
    for (int keyCode = minKeyCode_; keyCode <= maxKeyCode_; ++keyCode) {
        bool empty = true;
        for (int level = 0; level < perKey && empty; ++level) {
            empty = symbolAt(keyCode, level) == NoSymbol;
        }
        if (empty) {
            emptyKeys.push_back(keyCode);
        }
    }

    // Every stroke is worked out before the first is typed, so a text that cannot be typed whole is not
    // typed at all. A stroke on a borrowed key names the symbol the key must carry; borrowed keys are
    // handed out again, after a change of keymap, once all are in use.
    struct Stroke {
        int keyCode = 0;
        bool shift = false;
        KeySym borrowedFor = NoSymbol;
        bool remapBefore = false; // the borrowed keys are given their next symbols before this stroke
    };
    std::vector<Stroke> strokes;
    std::map<KeySym, int> borrowed;
    const QList<uint> characters = text.toUcs4();
    for (qsizetype i = 0; i < characters.size(); ++i) {
        char32_t character = characters[i];
        if (character == U'\r') {
            if (i + 1 < characters.size() && characters[i + 1] == U'\n') {
                continue;
            }
            character = U'\n';
        }
        if (character == U'\n') {
            const KeyCode returnKey = XKeysymToKeycode(display, XK_Return);
            if (returnKey == 0) {
                return untypable();
            }
            strokes.push_back({returnKey, true, NoSymbol, false});
            continue;
        }
        const std::optional<KeySym> symbol = keySymFor(character);
        if (!symbol) {
            return untypable();
        }
        Stroke stroke;
        for (int keyCode = minKeyCode_; keyCode <= maxKeyCode_ && stroke.keyCode == 0; ++keyCode) {
            if (symbolAt(keyCode, 0) == *symbol) {
                stroke.keyCode = keyCode;
            } else if (symbolAt(keyCode, 1) == *symbol) {
                stroke = {keyCode, true, NoSymbol, false};
            }
        }
        if (stroke.keyCode == 0) {
            if (emptyKeys.empty()) {
                return untypable();
            }
            auto found = borrowed.find(*symbol);
            if (found == borrowed.end()) {
                if (borrowed.size() == emptyKeys.size()) {
                    borrowed.clear();
                    stroke.remapBefore = true;
                }
                found = borrowed.emplace(*symbol, emptyKeys[borrowed.size()]).first;
            }
            stroke.keyCode = found->second;
            stroke.borrowedFor = *symbol;
        }
        strokes.push_back(stroke);
    }

    // The symbols each borrowed key carries from a stroke on, up to the next change.
    // Each change of keymap makes every toolkit fetch the whole keymap again: the keys are changed in
    // one request, from the lowest to the highest key concerned, the keys between them as they are.
    std::set<int> lent;
    const auto changeKeys = [&](const std::map<int, KeySym>& keys) {
        if (keys.empty()) {
            return false;
        }
        const int first = keys.begin()->first;
        const int last = keys.rbegin()->first;
        std::vector<KeySym> symbols(keymap.get() + (first - minKeyCode_) * perKey,
                                    keymap.get() + (last - minKeyCode_ + 1) * perKey);
        for (const auto& [keyCode, symbol] : keys) {
            KeySym* levels = symbols.data() + (keyCode - first) * perKey;
            std::fill(levels, levels + perKey, NoSymbol);
            levels[0] = levels[1] = symbol;
        }
        XChangeKeyboardMapping(display, first, perKey, symbols.data(), last - first + 1);
        return true;
    };
    const auto lend = [&](std::size_t from) {
        std::map<int, KeySym> keys;
        for (std::size_t i = from; i < strokes.size() && (i == from || !strokes[i].remapBefore); ++i) {
            if (strokes[i].borrowedFor != NoSymbol) {
                keys[strokes[i].keyCode] = strokes[i].borrowedFor;
                lent.insert(strokes[i].keyCode);
            }
        }
        return changeKeys(keys);
    };
    for (std::size_t i = 0; i < strokes.size(); ++i) {
        if (i == 0 || strokes[i].remapBefore) {
            if (i > 0) {
                sleepMs(keymapSettleMs);
            }
            if (lend(i)) {
                sleepMs(keymapSettleMs);
            }
        }
        const Stroke& stroke = strokes[i];
        const std::uint32_t shift = stroke.shift ? modifierKeyCode(eventflags::shift) : 0;
        if (shift != 0) {
            fakeKey(shift, true);
        }
        fakeKey(std::uint32_t(stroke.keyCode), true);
        fakeKey(std::uint32_t(stroke.keyCode), false);
        if (shift != 0) {
            fakeKey(shift, false);
        }
    }
    if (!lent.empty()) {
        sleepMs(keymapSettleMs);
        std::map<int, KeySym> emptied;
        for (const int keyCode : lent) {
            emptied[keyCode] = NoSymbol;
        }
        changeKeys(emptied);
    }
    XSync(display, False);
    return connection_->isLost() ? displayLost() : Result<void>{};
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
