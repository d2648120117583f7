#pragma once

#include "ports/Workspace.h"

#include <QString>
#include <QStringList>

#include <cstdint>

namespace talvex {

// The keystroke that makes the frontmost application paste. Key codes are macOS virtual key codes,
// modifiers the event flag bits, as the keystroke poster takes them.
struct PasteChord {
    std::uint32_t keyCode = 0;
    std::uint64_t modifiers = 0;
    // The chord pastes the PRIMARY selection, so the text has to be put there as well.
    bool pastesPrimary = false;

    friend bool operator==(const PasteChord&, const PasteChord&) = default;

    static constexpr std::uint32_t vKey = 9;
    // The Help key of a Mac keyboard, which sits where a PC keyboard has Insert.
    static constexpr std::uint32_t insertKey = 114;

    static PasteChord controlV();
    // What most terminals bind to paste; there Ctrl+V types a literal ^V.
    static PasteChord controlShiftV();
    // For terminals that bind neither (stock xterm): pastes PRIMARY.
    static PasteChord shiftInsert();
};

struct InsertionRoute {
    // Paste straight away instead of trying the accessibility write first.
    bool pasteFirst = false;
    PasteChord chord;

    friend bool operator==(const InsertionRoute&, const InsertionRoute&) = default;
};

// Whether the paste table picks the paste for an application with this name and these identifiers
// (each identifier is tested on its own, as a bundle identifier would be). Case-sensitive.
bool pasteTableMatches(const QString& applicationName, const QStringList& identifiers);

// Whether one of the identifiers or the name is a terminal emulator we know by name.
bool isKnownTerminal(const QString& applicationName, const QStringList& identifiers);

// Whether a terminal binds neither Ctrl+V nor Ctrl+Shift+V to paste (xterm and the rxvt family).
bool pastesOnlyWithShiftInsert(const QStringList& identifiers);

// How text reaches the application: the paste table and terminals take the paste; everything else the
// accessibility write first. Terminals paste with Ctrl+Shift+V, or Shift+Insert where that is all they have.
InsertionRoute routeFor(const FrontmostApplication& application);

} // namespace talvex
