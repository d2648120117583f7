#include "models/EvdevKeyMap.h"

#include <array>

namespace talvex::EvdevKeyMap {

namespace {

// evdev code -> macOS virtual key code. Keys a Mac keyboard lacks take the Mac key at the same place:
// Insert is Help, Print Screen / Scroll Lock / Pause are F13 / F14 / F15, Num Lock is the keypad's Clear,
// the Menu key is the contextual-menu key, Super is command and Alt is option.
constexpr Entry table[] = {
    // Main block, row by row.
    {1, 53},    // Escape
    {41, 50},   // ` grave
    {2, 18},    // 1
    {3, 19},    // 2
    {4, 20},    // 3
    {5, 21},    // 4
    {6, 23},    // 5
    {7, 22},    // 6
    {8, 26},    // 7
    {9, 28},    // 8
    {10, 25},   // 9
    {11, 29},   // 0
    {12, 27},   // -
    {13, 24},   // =
    {14, 51},   // Backspace (Delete)
    {15, 48},   // Tab
    {16, 12},   // Q
    {17, 13},   // W
    {18, 14},   // E
    {19, 15},   // R
    {20, 17},   // T
    {21, 16},   // Y
    {22, 32},   // U
    {23, 34},   // I
    {24, 31},   // O
    {25, 35},   // P
    {26, 33},   // [
    {27, 30},   // ]
    {43, 42},   // backslash (the ISO # key sends the same code)
    {58, 57},   // Caps Lock
    {30, 0},    // A
    {31, 1},    // S
    {32, 2},    // D
    {33, 3},    // F
    {34, 5},    // G
    {35, 4},    // H
    {36, 38},   // J
    {37, 40},   // K
    {38, 37},   // L
    {39, 41},   // ;
    {40, 39},   // '
    {28, 36},   // Enter (Return)
    {42, 56},   // left Shift
    {86, 10},   // ISO key between left Shift and Z (section)
    {44, 6},    // Z
    {45, 7},    // X
    {46, 8},    // C
    {47, 9},    // V
    {48, 11},   // B
    {49, 45},   // N
    {50, 46},   // M
    {51, 43},   // ,
    {52, 47},   // .
    {53, 44},   // /
    {54, 60},   // right Shift
    {29, 59},   // left Ctrl (control)
    {125, 55},  // left Super (command)
    {56, 58},   // left Alt (option)
    {57, 49},   // Space
    {100, 61},  // right Alt / AltGr (right option)
    {126, 54},  // right Super (right command)
    {127, 110}, // Menu (contextual menu)
    {97, 62},   // right Ctrl (right control)
    // Function row.
    {59, 122},  // F1
    {60, 120},  // F2
    {61, 99},   // F3
    {62, 118},  // F4
    {63, 96},   // F5
    {64, 97},   // F6
    {65, 98},   // F7
    {66, 100},  // F8
    {67, 101},  // F9
    {68, 109},  // F10
    {87, 103},  // F11
    {88, 111},  // F12
    {183, 105}, // F13
    {184, 107}, // F14
    {185, 113}, // F15
    {186, 106}, // F16
    {187, 64},  // F17
    {188, 79},  // F18
    {189, 80},  // F19
    {190, 90},  // F20
    {99, 105},  // Print Screen / SysRq (F13's place)
    {70, 107},  // Scroll Lock (F14's place)
    {119, 113}, // Pause (F15's place)
    // Navigation block and arrows.
    {110, 114}, // Insert (Help)
    {102, 115}, // Home
    {104, 116}, // Page Up
    {111, 117}, // Delete (forward delete)
    {107, 119}, // End
    {109, 121}, // Page Down
    {105, 123}, // Left
    {106, 124}, // Right
    {108, 125}, // Down
    {103, 126}, // Up
    // Keypad.
    {69, 71},  // Num Lock (Clear)
    {117, 81}, // keypad =
    {98, 75},  // keypad /
    {55, 67},  // keypad *
    {74, 78},  // keypad -
    {78, 69},  // keypad +
    {96, 76},  // keypad Enter
    {83, 65},  // keypad .
    {121, 95}, // keypad , (JIS)
    {82, 82},  // keypad 0
    {79, 83},  // keypad 1
    {80, 84},  // keypad 2
    {81, 85},  // keypad 3
    {75, 86},  // keypad 4
    {76, 87},  // keypad 5
    {77, 88},  // keypad 6
    {71, 89},  // keypad 7
    {72, 91},  // keypad 8
    {73, 92},  // keypad 9
    // Volume keys, which Mac keyboards also report as keys.
    {113, 74}, // Mute
    {114, 73}, // Volume Down
    {115, 72}, // Volume Up
    // JIS keys.
    {124, 93},  // Yen
    {89, 94},   // Ro (underscore)
    {94, 102},  // Muhenkan (left of Space, where a Mac has Eisu)
    {92, 104},  // Henkan (right of Space, where a Mac has Kana)
    {95, 95},   // keypad , (JIS code)
    {123, 102}, // Hanja / Lang2 (Eisu)
    {122, 104}, // Hangeul / Lang1 (Kana)
    // Keys some keyboards have under other codes.
    {138, 114}, // Help
    {139, 110}, // Menu (second code)
    // fn: only an evdev reader sees it; X11 key codes stop at 255.
    {464, 63},
};

constexpr std::uint32_t maxEvdevCode = 464;
constexpr std::uint32_t macKeyCodeCount = 128;
constexpr std::int16_t none = -1;

struct Lookup {
    std::array<std::int16_t, maxEvdevCode + 1> toMac{};
    std::array<std::int16_t, macKeyCodeCount> toEvdev{};
};

constexpr Lookup buildLookup() {
    Lookup lookup{};
    lookup.toMac.fill(none);
    lookup.toEvdev.fill(none);
    for (const Entry& entry : table) {
        lookup.toMac[entry.evdevCode] = static_cast<std::int16_t>(entry.macKeyCode);
        if (lookup.toEvdev[entry.macKeyCode] == none) {
            lookup.toEvdev[entry.macKeyCode] = static_cast<std::int16_t>(entry.evdevCode);
        }
    }
    return lookup;
}

constexpr Lookup lookup = buildLookup();

// One entry per evdev code, each within range.
constexpr bool tableIsWellFormed() {
    std::array<bool, maxEvdevCode + 1> seen{};
    for (const Entry& entry : table) {
        if (entry.evdevCode > maxEvdevCode || entry.macKeyCode >= macKeyCodeCount || seen[entry.evdevCode]) {
            return false;
        }
        seen[entry.evdevCode] = true;
    }
    return true;
}
static_assert(tableIsWellFormed());

constexpr std::uint32_t x11Offset = 8;

} // namespace

std::span<const Entry> entries() {
    return table;
}

std::optional<std::uint32_t> macKeyCode(std::uint32_t evdevCode) {
    if (evdevCode > maxEvdevCode || lookup.toMac[evdevCode] == none) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(lookup.toMac[evdevCode]);
}

std::optional<std::uint32_t> evdevCode(std::uint32_t macKeyCode) {
    if (macKeyCode >= macKeyCodeCount || lookup.toEvdev[macKeyCode] == none) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(lookup.toEvdev[macKeyCode]);
}

std::optional<std::uint32_t> macKeyCodeFromX11(std::uint32_t x11KeyCode) {
    if (x11KeyCode < x11Offset) {
        return std::nullopt;
    }
    return macKeyCode(x11KeyCode - x11Offset);
}

std::optional<std::uint32_t> x11KeyCode(std::uint32_t macKeyCode) {
    const auto code = evdevCode(macKeyCode);
    if (!code || *code + x11Offset > 255) {
        return std::nullopt;
    }
    return *code + x11Offset;
}

} // namespace talvex::EvdevKeyMap
