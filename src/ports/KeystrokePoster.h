#pragma once

#include "models/DictationError.h"

#include <QString>

#include <cstdint>

namespace talvex {

// Synthesized keystrokes: XTest on X11; in a Wayland session the wlroots virtual keyboard, KWin's fake
// input, the RemoteDesktop portal or a uinput device. Key codes are macOS virtual key codes; modifiers are
// the event flag bits of models/HotKey.h.
class KeystrokePoster {
public:
    virtual ~KeystrokePoster() = default;
    // Posts one key press or release with exactly the given modifiers held. An error when the event
    // cannot be made.
    virtual Result<void> postKey(std::uint32_t keyCode, std::uint64_t modifierFlags, bool keyDown) = 0;
    // Types the text as the key presses of its characters, whatever the keyboard layout has on its keys.
    // A line break is typed as Shift+Return, which starts a new line in chat and multi-line fields
    // without sending. An error, with nothing typed, when some character cannot be typed at all; an
    // error too when the display went away part of the way. A poster that cannot type text refuses it all.
    virtual Result<void> typeText(const QString& text) {
        (void)text;
        return Error::platform(QStringLiteral("Typing text is not supported here."));
    }
    // Waits, at most `timeoutMs`, until the user holds no modifier key; past the bound releases the held
    // modifiers once (they are never pressed again). Returns true when nothing was held any more.
    virtual bool waitForModifiersReleased(int timeoutMs) = 0;
    // Whether the program may post keystrokes, and asking for it (nothing to ask but the RemoteDesktop
    // portal, whose desktop asks the user).
    virtual bool hasPostAccess() = 0;
    virtual void requestPostAccess() = 0;
};

} // namespace talvex
