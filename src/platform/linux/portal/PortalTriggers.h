#pragma once

// The recorded shortcut in the form the GlobalShortcuts portal takes as a preferred trigger: the XDG
// shortcuts format, modifier names (CTRL, ALT, SHIFT, LOGO) and an xkbcommon key name joined by "+".

#include "models/HotKey.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace talvex::portaltriggers {

// The xkbcommon name of the key at a virtual key code's place on a US layout ("a", "space", "F5",
// "Page_Up"); nothing for modifiers, fn and keys without a portable name.
std::optional<QString> keyName(std::uint32_t keyCode);

// "CTRL+ALT+SHIFT+LOGO+" restricted to the Carbon modifiers present (command is LOGO, option is ALT).
QString modifierPrefix(std::uint32_t carbonModifiers);

// The dictation shortcut's preferred trigger; nothing when the portal cannot bind the shortcut (then
// `unbindableMessage` says why).
std::optional<QString> preferredTrigger(const HotKey& hotKey);

// The cancel shortcut's preferred trigger: the dictation shortcut's modifiers with Escape, or with
// BackSpace where a desktop keeps that Escape chord (Ctrl+Alt, Ctrl+Alt+Shift, Super on GNOME, Ctrl+Super on
// KDE Plasma). Empty when
// it has no modifiers (a bare Escape would be taken from every program) or cannot be bound at all: the
// desktop's dialog then asks the user for one.
QString cancelTrigger(const HotKey& hotKey);

// Why `preferredTrigger` gave nothing, naming what the user can choose instead; empty when it gave one.
QString unbindableMessage(const HotKey& hotKey);

} // namespace talvex::portaltriggers
