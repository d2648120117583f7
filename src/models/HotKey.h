#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace talvex {

// Carbon modifier masks, the form a shortcut stores its modifiers in.
namespace carbon {
inline constexpr std::uint32_t command = 0x100;
inline constexpr std::uint32_t shift = 0x200;
inline constexpr std::uint32_t option = 0x800;
inline constexpr std::uint32_t control = 0x1000;
} // namespace carbon

// Modifier flags of a key event. Every key source translates its platform's state into these bits
// (Super is command, Alt is option).
namespace eventflags {
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
inline constexpr std::uint64_t secondaryFn = 0x800000;
inline constexpr std::uint64_t capsLock = 0x10000;
inline constexpr std::uint64_t numericPad = 0x200000;
} // namespace eventflags

// Virtual key codes that have a meaning of their own in the program.
namespace keycodes {
inline constexpr std::uint32_t v = 9;
inline constexpr std::uint32_t space = 49;
inline constexpr std::uint32_t escape = 53;
inline constexpr std::uint32_t fn = 63;
} // namespace keycodes

// The push-to-talk shortcut.
struct HotKey {
    std::uint32_t keyCode = keycodes::fn;
    std::uint32_t modifiers = 0;
    bool isFnKey = true;
    bool isModifierOnly = false;

    static HotKey fnKey() { return HotKey{}; }
    // Ctrl and Super held together, alone: every PC keyboard has both, and none of the common desktops
    // (GNOME, KDE Plasma, Xfce, Cinnamon) gives the pair held without a key a meaning of its own. Super
    // alone opens their launchers on its release, which a held Ctrl cancels.
    static HotKey controlSuper() { return HotKey{0, carbon::control | carbon::command, false, true}; }

    friend bool operator==(const HotKey&, const HotKey&) = default;

    // Compact JSON object with the four members.
    QByteArray toJson() const;
    // Nothing when the text is not an object with integral "keyCode" and "modifiers" in range.
    static std::optional<HotKey> fromJson(const QByteArray& json);

    // The names printed on a PC keyboard, wherever a shortcut is shown: "Ctrl+Super", "Ctrl+Alt+Space",
    // "fn".
    QString keyCapNames() const;
};

namespace KeyCodeMap {
QString displayName(std::uint32_t keyCode);
std::uint32_t carbonModifiers(std::uint64_t eventFlags);
} // namespace KeyCodeMap

} // namespace talvex
