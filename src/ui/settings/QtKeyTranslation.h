#pragma once

#include "ports/KeyEventSource.h"

#include <optional>

class QKeyEvent;

namespace talvex {

// Turns a key event of the program's own windows into the vocabulary of the global key source: the
// macOS virtual key code of the key's position (X11 and Wayland scan codes are evdev codes plus 8) and
// the event flags after the event. Modifier keys and lock keys become flags-changed events, other
// presses key-downs; releases of other keys have no counterpart and give nothing.
std::optional<KeyEvent> translateKeyEvent(const QKeyEvent& event);

} // namespace talvex
