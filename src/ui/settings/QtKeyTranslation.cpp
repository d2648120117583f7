#include "ui/settings/QtKeyTranslation.h"

#include "models/EvdevKeyMap.h"
#include "models/HotKey.h"

#include <QKeyEvent>

namespace talvex {

namespace {

std::uint64_t flagsOf(Qt::KeyboardModifiers modifiers) {
    std::uint64_t flags = 0;
    if (modifiers & Qt::ShiftModifier) {
        flags |= eventflags::shift;
    }
    if (modifiers & Qt::ControlModifier) {
        flags |= eventflags::control;
    }
    if (modifiers & Qt::AltModifier) {
        flags |= eventflags::option;
    }
    if (modifiers & Qt::MetaModifier) {
        flags |= eventflags::command;
    }
    return flags;
}

// The flag a modifier key sets; Super is command, Alt is option.
std::optional<std::uint64_t> modifierFlagOfKey(int key) {
    switch (key) {
    case Qt::Key_Shift:
        return eventflags::shift;
    case Qt::Key_Control:
        return eventflags::control;
    case Qt::Key_Alt:
        return eventflags::option;
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
        return eventflags::command;
    default:
        return std::nullopt;
    }
}

// Keys that change a state without being a key of their own for a shortcut. AltGr switches symbol
// levels; it is not one of the four modifiers and is never recorded.
bool isLockOrLevelKey(int key) {
    return key == Qt::Key_CapsLock || key == Qt::Key_NumLock || key == Qt::Key_ScrollLock ||
           key == Qt::Key_AltGr;
}

// For events without a known scan code (synthesized ones): the position the key has on a US layout.
std::optional<std::uint32_t> keyCodeFromQtKey(int key) {
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return 36;
    case Qt::Key_Tab:
        return 48;
    case Qt::Key_Space:
        return keycodes::space;
    case Qt::Key_Backspace:
        return 51;
    case Qt::Key_Escape:
        return keycodes::escape;
    default:
        break;
    }
    if (key > 0 && key < 0x80) {
        const QString name = QString(QChar(key)).toUpper();
        for (std::uint32_t code = 0; code <= 50; ++code) {
            if (KeyCodeMap::displayName(code) == name) {
                return code;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> keyCodeOf(const QKeyEvent& event) {
    // X11 and Wayland (XKB) both report the X11 key code: the evdev code plus 8.
    if (const quint32 scanCode = event.nativeScanCode(); scanCode != 0) {
        if (const auto code = EvdevKeyMap::macKeyCodeFromX11(scanCode)) {
            return *code;
        }
    }
    return keyCodeFromQtKey(event.key());
}

} // namespace

std::optional<KeyEvent> translateKeyEvent(const QKeyEvent& event) {
    const bool press = event.type() == QEvent::KeyPress;
    if (!press && event.type() != QEvent::KeyRelease) {
        return std::nullopt;
    }
    std::uint64_t flags = flagsOf(event.modifiers());
    const int key = event.key();
    const std::optional<std::uint32_t> knownKeyCode = keyCodeOf(event);
    const std::uint32_t keyCode = knownKeyCode.value_or(0);

    // Some platforms report the modifiers before a modifier key's own change, some after: apply the
    // change here so the flags always describe the state after the event.
    if (const auto bit = modifierFlagOfKey(key)) {
        flags = press ? (flags | *bit) : (flags & ~*bit);
        return KeyEvent{KeyEvent::flagsChanged, keyCode, flags};
    }
    if (keyCode == keycodes::fn) {
        if (press) {
            flags |= eventflags::secondaryFn;
        }
        return KeyEvent{KeyEvent::flagsChanged, keyCode, flags};
    }
    if (isLockOrLevelKey(key)) {
        return KeyEvent{KeyEvent::flagsChanged, keyCode, flags};
    }
    if (!press) {
        return std::nullopt;
    }
    if (!knownKeyCode) {
        // A key no shortcut can name: treated like a key pressed without modifiers.
        return KeyEvent{KeyEvent::keyDown, 0, 0};
    }
    return KeyEvent{KeyEvent::keyDown, keyCode, flags};
}

} // namespace talvex
