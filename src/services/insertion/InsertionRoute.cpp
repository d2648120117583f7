/*
 * Picks the paste keystroke for the frontmost application, and whether to paste straight away,
 * from fixed tables of names and identifiers. routeFor() asks first whether the application is a
 * terminal, which settles both answers, and consults the paste table only for the others. The
 * terminal tables are compared whole and without regard to case, the paste table by exact case and
 * mostly by substring.
 */
#include "services/insertion/InsertionRoute.h"

#include "models/HotKey.h"

#include <array>

namespace talvex {

PasteChord PasteChord::controlV() {
    return {vKey, eventflags::control, false};
}

PasteChord PasteChord::controlShiftV() {
    return {vKey, eventflags::control | eventflags::shift, false};
}

PasteChord PasteChord::shiftInsert() {
    return {insertKey, eventflags::shift, true};
}

namespace {

// Found anywhere in the application name. One named exactly "Console" is also in knownTerminals,
// so routeFor() sends it down the terminal path before this table is read.
constexpr std::array nameContains{"Notes", "Pages", "Console"};

constexpr std::array identifierEquals{"com.apple.Terminal"};

// Found anywhere in an identifier, so a short entry reaches far. Some names stand in two spellings
// because case counts: "chrome" is found in "google-chrome", "Chrome" in "com.google.Chrome".
constexpr std::array identifierContains{// terminals
                                        "iTerm", "alacritty", "warp", "kitty", "wezterm",
                                        // browsers, chat and productivity applications
                                        "Safari", "chrome", "Chrome", "firefox", "Firefox", "brave", "Brave",
                                        "arc", "opera", "Opera", "edge", "Edge", "vivaldi", "Vivaldi",
                                        "browser", "Browser", "slack", "Slack", "discord", "Discord",
                                        "notion", "Notion", "linear", "figma", "electron", "Electron"};

// Lower case. Matched whole against an identifier, the last dot-separated part of one (desktop ids such
// as org.gnome.Terminal) or the application name.
constexpr std::array knownTerminals{"gnome-terminal",
                                    "gnome-terminal-server",
                                    "terminal",
                                    "console",
                                    "kgx",
                                    "konsole",
                                    "xterm",
                                    "uxterm",
                                    "xfce4-terminal",
                                    "lxterminal",
                                    "tilix",
                                    "terminator",
                                    "kitty",
                                    "alacritty",
                                    "wezterm",
                                    "wezterm-gui",
                                    "foot",
                                    "footclient",
                                    "urxvt",
                                    "urxvtc",
                                    "rxvt",
                                    "rxvt-unicode",
                                    "qterminal",
                                    "mate-terminal",
                                    "terminology",
                                    "sakura",
                                    "st-256color",
                                    "guake",
                                    "tilda",
                                    "cool-retro-term",
                                    "deepin-terminal",
                                    "warp-terminal",
                                    "ghostty",
                                    "blackbox",
                                    "ptyxis",
                                    "roxterm",
                                    "yakuake",
                                    "mlterm",
                                    "x-terminal-emulator"};

// An entry here takes effect in routeFor() only for an application already taken for a terminal,
// so a new one belongs in knownTerminals too.
constexpr std::array shiftInsertTerminals{"xterm", "uxterm", "urxvt", "urxvtc", "rxvt", "rxvt-unicode"};

template <std::size_t N> bool anyContained(const QString& value, const std::array<const char*, N>& texts) {
    for (const char* text : texts) {
        if (value.contains(QLatin1String(text), Qt::CaseSensitive)) {
            return true;
        }
    }
    return false;
}

// Compares the whole value, so "Foot" matches "foot" but "football" does not. An empty value
// matches nothing in these tables.
template <std::size_t N>
bool anyEqualIgnoringCase(const QString& value, const std::array<const char*, N>& texts) {
    for (const char* text : texts) {
        if (value.compare(QLatin1String(text), Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

bool pasteTableMatches(const QString& applicationName, const QStringList& identifiers) {
    if (anyContained(applicationName, nameContains)) {
        return true;
    }
    // Each identifier is searched by itself; joined together, a text could match across the border
    // between two.
    for (const QString& identifier : identifiers) {
        for (const char* text : identifierEquals) {
            if (identifier == QLatin1String(text)) {
                return true;
            }
        }
        if (anyContained(identifier, identifierContains)) {
            return true;
        }
    }
    return false;
}

bool isKnownTerminal(const QString& applicationName, const QStringList& identifiers) {
    if (anyEqualIgnoringCase(applicationName, knownTerminals)) {
        return true;
    }
    for (const QString& identifier : identifiers) {
        // "org.gnome.Terminal" gives "Terminal", which equals the entry "terminal" once case is
        // ignored. An identifier without a dot comes back whole.
        const QString lastPart = identifier.section(QLatin1Char('.'), -1);
        if (anyEqualIgnoringCase(identifier, knownTerminals) ||
            anyEqualIgnoringCase(lastPart, knownTerminals)) {
            return true;
        }
    }
    return false;
}

// Looks at whole identifiers only, neither at their last part nor at the application name; an
// empty list gives false.
bool pastesOnlyWithShiftInsert(const QStringList& identifiers) {
    for (const QString& identifier : identifiers) {
        if (anyEqualIgnoringCase(identifier, shiftInsertTerminals)) {
            return true;
        }
    }
    return false;
}

InsertionRoute routeFor(const FrontmostApplication& application) {
    InsertionRoute route;
    // This test has to come before the paste table: "kitty" and "alacritty" are in both, and from
    // the table they would get Ctrl+V, which a terminal takes as a literal ^V. The isTerminal flag
    // is enough by itself, so a terminal missing from the list still gets a terminal chord.
    if (application.isTerminal || isKnownTerminal(application.localizedName, application.identifiers)) {
        route.pasteFirst = true;
        route.chord = pastesOnlyWithShiftInsert(application.identifiers) ? PasteChord::shiftInsert()
                                                                         : PasteChord::controlShiftV();
        return route;
    }
    // The table decides only whether the paste goes first; the chord is Ctrl+V either way. The
    // identifier "com.example.Slack" sets pasteFirst, while "com.example.Editor", with a name that
    // matches nothing, leaves it false.
    route.pasteFirst = pasteTableMatches(application.localizedName, application.identifiers);
    route.chord = PasteChord::controlV();
    return route;
}

} // namespace talvex
