#include "platform/linux/portal/PortalTriggers.h"

#include <QStringList>

#include <array>

namespace talvex::portaltriggers {

namespace {

// How a key may be bound by itself. A key that types or edits takes part in every program's work, so
// binding it alone would take it from all of them; a key with no job of its own there may stand alone.
enum class Alone { no, yes };

struct Key {
    std::uint16_t keyCode;
    const char* name;
    Alone alone;
};

// Virtual key code -> xkbcommon key name of the key at that place on a US layout. Keys a Mac keyboard
// lacks sit where the evdev table puts them: Print / Scroll Lock / Pause at F13 / F14 / F15, Insert at
// Help, Num Lock at the keypad's Clear. JIS Yen and Ro have no layout-independent name and are left out.
constexpr Key keys[] = {
    {0, "a", Alone::no},
    {1, "s", Alone::no},
    {2, "d", Alone::no},
    {3, "f", Alone::no},
    {4, "h", Alone::no},
    {5, "g", Alone::no},
    {6, "z", Alone::no},
    {7, "x", Alone::no},
    {8, "c", Alone::no},
    {9, "v", Alone::no},
    {10, "less", Alone::no},
    {11, "b", Alone::no},
    {12, "q", Alone::no},
    {13, "w", Alone::no},
    {14, "e", Alone::no},
    {15, "r", Alone::no},
    {16, "y", Alone::no},
    {17, "t", Alone::no},
    {18, "1", Alone::no},
    {19, "2", Alone::no},
    {20, "3", Alone::no},
    {21, "4", Alone::no},
    {22, "6", Alone::no},
    {23, "5", Alone::no},
    {24, "equal", Alone::no},
    {25, "9", Alone::no},
    {26, "7", Alone::no},
    {27, "minus", Alone::no},
    {28, "8", Alone::no},
    {29, "0", Alone::no},
    {30, "bracketright", Alone::no},
    {31, "o", Alone::no},
    {32, "u", Alone::no},
    {33, "bracketleft", Alone::no},
    {34, "i", Alone::no},
    {35, "p", Alone::no},
    {36, "Return", Alone::no},
    {37, "l", Alone::no},
    {38, "j", Alone::no},
    {39, "apostrophe", Alone::no},
    {40, "k", Alone::no},
    {41, "semicolon", Alone::no},
    {42, "backslash", Alone::no},
    {43, "comma", Alone::no},
    {44, "slash", Alone::no},
    {45, "n", Alone::no},
    {46, "m", Alone::no},
    {47, "period", Alone::no},
    {48, "Tab", Alone::no},
    {49, "space", Alone::no},
    {50, "grave", Alone::no},
    {51, "BackSpace", Alone::no},
    {53, "Escape", Alone::no},
    {64, "F17", Alone::yes},
    {65, "KP_Decimal", Alone::no},
    {67, "KP_Multiply", Alone::no},
    {69, "KP_Add", Alone::no},
    {71, "Num_Lock", Alone::no},
    {72, "XF86AudioRaiseVolume", Alone::yes},
    {73, "XF86AudioLowerVolume", Alone::yes},
    {74, "XF86AudioMute", Alone::yes},
    {75, "KP_Divide", Alone::no},
    {76, "KP_Enter", Alone::no},
    {78, "KP_Subtract", Alone::no},
    {79, "F18", Alone::yes},
    {80, "F19", Alone::yes},
    {81, "KP_Equal", Alone::no},
    {82, "KP_0", Alone::no},
    {83, "KP_1", Alone::no},
    {84, "KP_2", Alone::no},
    {85, "KP_3", Alone::no},
    {86, "KP_4", Alone::no},
    {87, "KP_5", Alone::no},
    {88, "KP_6", Alone::no},
    {89, "KP_7", Alone::no},
    {90, "F20", Alone::yes},
    {91, "KP_8", Alone::no},
    {92, "KP_9", Alone::no},
    {95, "KP_Separator", Alone::no},
    {96, "F5", Alone::yes},
    {97, "F6", Alone::yes},
    {98, "F7", Alone::yes},
    {99, "F3", Alone::yes},
    {100, "F8", Alone::yes},
    {101, "F9", Alone::yes},
    {102, "Muhenkan", Alone::yes},
    {103, "F11", Alone::yes},
    {104, "Henkan_Mode", Alone::yes},
    {105, "Print", Alone::yes},
    {106, "F16", Alone::yes},
    {107, "Scroll_Lock", Alone::yes},
    {109, "F10", Alone::yes},
    {110, "Menu", Alone::yes},
    {111, "F12", Alone::yes},
    {113, "Pause", Alone::yes},
    {114, "Insert", Alone::no},
    {115, "Home", Alone::no},
    {116, "Page_Up", Alone::no},
    {117, "Delete", Alone::no},
    {118, "F4", Alone::yes},
    {119, "End", Alone::no},
    {120, "F2", Alone::yes},
    {121, "Page_Down", Alone::no},
    {122, "F1", Alone::yes},
    {123, "Left", Alone::no},
    {124, "Right", Alone::no},
    {125, "Down", Alone::no},
    {126, "Up", Alone::no},
};

constexpr std::uint32_t keyCodeCount = 128;

constexpr std::array<const Key*, keyCodeCount> buildLookup() {
    std::array<const Key*, keyCodeCount> lookup{};
    for (const Key& key : keys) {
        lookup[key.keyCode] = &key;
    }
    return lookup;
}

constexpr std::array<const Key*, keyCodeCount> lookup = buildLookup();

// Each virtual key code at most once, each within range.
constexpr bool tableIsWellFormed() {
    std::array<bool, keyCodeCount> seen{};
    for (const Key& key : keys) {
        if (key.keyCode >= keyCodeCount || seen[key.keyCode]) {
            return false;
        }
        seen[key.keyCode] = true;
    }
    return true;
}
static_assert(tableIsWellFormed());

const Key* find(std::uint32_t keyCode) {
    return keyCode < keyCodeCount ? lookup[keyCode] : nullptr;
}

constexpr std::uint32_t allModifiers = carbon::control | carbon::option | carbon::shift | carbon::command;

const QString choices = QStringLiteral("Choose a shortcut with a key and modifiers, or the evdev backend.");

} // namespace

std::optional<QString> keyName(std::uint32_t keyCode) {
    if (const Key* key = find(keyCode)) {
        return QString::fromLatin1(key->name);
    }
    return std::nullopt;
}

QString modifierPrefix(std::uint32_t carbonModifiers) {
    QString prefix;
    if (carbonModifiers & carbon::control) {
        prefix += QStringLiteral("CTRL+");
    }
    if (carbonModifiers & carbon::option) {
        prefix += QStringLiteral("ALT+");
    }
    if (carbonModifiers & carbon::shift) {
        prefix += QStringLiteral("SHIFT+");
    }
    if (carbonModifiers & carbon::command) {
        prefix += QStringLiteral("LOGO+");
    }
    return prefix;
}

std::optional<QString> preferredTrigger(const HotKey& hotKey) {
    if (hotKey.isFnKey || hotKey.isModifierOnly) {
        return std::nullopt;
    }
    const Key* key = find(hotKey.keyCode);
    if (key == nullptr || ((hotKey.modifiers & allModifiers) == 0 && key->alone == Alone::no)) {
        return std::nullopt;
    }
    return modifierPrefix(hotKey.modifiers) + QString::fromLatin1(key->name);
}

QString cancelTrigger(const HotKey& hotKey) {
    const std::uint32_t modifiers = hotKey.modifiers & allModifiers;
    if (modifiers == 0 || hotKey.keyCode == keycodes::escape || !preferredTrigger(hotKey)) {
        return {};
    }
    // The desktops keep these with Escape for themselves and never hand them over, although their portals
    // may report them bound: GNOME cycles its panels (Ctrl+Alt, Ctrl+Alt+Shift) and gives shortcuts back
    // to a program that inhibited them (Super), KWin kills a window (Ctrl+Super).
    constexpr std::uint32_t controlAlt = carbon::control | carbon::option;
    if (modifiers == controlAlt || modifiers == (controlAlt | carbon::shift) ||
        modifiers == carbon::command || modifiers == (carbon::control | carbon::command)) {
        return modifierPrefix(modifiers) + QStringLiteral("BackSpace");
    }
    return modifierPrefix(modifiers) + QStringLiteral("Escape");
}

QString unbindableMessage(const HotKey& hotKey) {
    if (hotKey.isFnKey) {
        return QStringLiteral("The desktop's global shortcuts cannot use the fn key. ") + choices;
    }
    if (hotKey.isModifierOnly) {
        return QStringLiteral("The desktop's global shortcuts cannot use modifier keys alone. ") + choices;
    }
    const Key* key = find(hotKey.keyCode);
    if (key == nullptr) {
        return QStringLiteral("The desktop's global shortcuts have no name for the key %1. ")
                   .arg(KeyCodeMap::displayName(hotKey.keyCode)) +
               choices;
    }
    if ((hotKey.modifiers & allModifiers) == 0 && key->alone == Alone::no) {
        return QStringLiteral("A global shortcut of %1 alone would take that key from every program. ")
                   .arg(hotKey.keyCapNames()) +
               choices;
    }
    return {};
}

} // namespace talvex::portaltriggers
