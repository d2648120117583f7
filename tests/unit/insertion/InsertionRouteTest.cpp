/*
 * Checks how an application is routed to a way of inserting text, and which keys each paste chord
 * sends. A table of application names, identifiers and terminal flags goes through routeFor, and
 * each row states whether pasting comes first and with which chord. A second test feeds the same
 * three chord constants through EvdevKeyStrokes and compares the key events of press and release.
 * Together they follow a chord from the choice of application down to the device's key codes.
 */
#include "services/insertion/InsertionRoute.h"

#include "models/EvdevKeyMap.h"
#include "models/EvdevKeyStrokes.h"

#include <gtest/gtest.h>

#include <vector>

using namespace talvex;

namespace talvex {
// Key events named in failure messages as "47 down".
inline void PrintTo(const EvdevKeyEvent& event, std::ostream* os) {
    *os << event.code << (event.pressed ? " down" : " up");
}
} // namespace talvex

namespace {

// One row of the table: the first four fields after the label describe the frontmost application,
// the last two the expected route. pasteFirst is false where the accessibility way is to be tried
// before the clipboard; the chord still counts then, because a failed accessibility write falls
// back to pasting.
struct RouteCase {
    const char* label;
    QString name;
    QStringList identifiers;
    bool isTerminal;
    bool pasteFirst;
    PasteChord chord;
};

// GoogleTest finds this overload through the namespace of RouteCase, so it has to stay beside the
// struct. Without it a failing row would be printed as raw bytes instead of its label.
void PrintTo(const RouteCase& c, std::ostream* os) {
    *os << c.label;
}

class RouteTable : public ::testing::TestWithParam<RouteCase> {};

// Both expectations are non-fatal, so a row with the wrong way and the wrong chord reports both at
// once.
TEST_P(RouteTable, PicksTheWayAndTheChord) {
    const RouteCase& c = GetParam();
    FrontmostApplication application;
    application.localizedName = c.name;
    application.identifiers = c.identifiers;
    application.isTerminal = c.isTerminal;
    const InsertionRoute route = routeFor(application);
    EXPECT_EQ(route.pasteFirst, c.pasteFirst);
    EXPECT_EQ(route.chord, c.chord);
}

const PasteChord ctrlV = PasteChord::controlV();
const PasteChord ctrlShiftV = PasteChord::controlShiftV();
const PasteChord shiftInsert = PasteChord::shiftInsert();

// Rows come in near pairs that pin down how strictly each rule matches. "com.apple.Terminal" must
// match whole, so "com.apple.TerminalHelper" does not, while "arc" matches anywhere, even in
// "search-tool". The identifiers "xa" and "rc" would contain "arc" only if they were joined, so
// each has to be tested by itself. For terminals, the known xterm names win over the category
// flag: stock xterm has isTerminal set and still gets Shift+Insert, not Ctrl+Shift+V.
INSTANTIATE_TEST_SUITE_P(
    Cases, RouteTable,
    ::testing::Values(
        // the name tests
        RouteCase{"name Notes", "Notes", {"org.example.editor"}, false, true, ctrlV},
        RouteCase{"name containing Pages", "My Pages", {}, false, true, ctrlV},
        RouteCase{"name notes in lower case", "notes", {}, false, false, ctrlV},
        // bundle-identifier tests on each stand-in
        RouteCase{"Safari bundle id", "Safari", {"com.apple.Safari"}, false, true, ctrlV},
        RouteCase{"exact com.apple.Terminal", "", {"com.apple.Terminal"}, false, true, ctrlShiftV},
        RouteCase{"merely contains Terminal", "", {"com.apple.TerminalHelper"}, false, false, ctrlV},
        RouteCase{"arc inside a word", "Search", {"org.gnome.search-tool"}, false, true, ctrlV},
        RouteCase{"Firefox WM_CLASS class", "Firefox ESR", {"Navigator", "firefox-esr"}, false, true, ctrlV},
        RouteCase{"Chromium instance", "Chromium", {"chromium", "Chromium"}, false, false, ctrlV},
        RouteCase{
            "google chrome class", "Google Chrome", {"google-chrome", "Google-chrome"}, false, true, ctrlV},
        RouteCase{
            "Slack desktop entry id", "Slack", {"slack", "Slack", "com.slack.Slack"}, false, true, ctrlV},
        RouteCase{"desktop id only", "Chat", {"chat", "Chat", "com.discordapp.Discord"}, false, true, ctrlV},
        RouteCase{"identifiers are not joined", "", {"xa", "rc"}, false, false, ctrlV},
        RouteCase{"plain Qt application", "Kate", {"kate", "kate", "org.kde.kate"}, false, false, ctrlV},
        RouteCase{"nothing frontmost", "", {}, false, false, ctrlV},
        // case-sensitivity: only the forms the table lists
        RouteCase{"iterm in lower case", "", {"com.googlecode.iterm2"}, false, false, ctrlV},
        RouteCase{"FIREFOX in capitals", "", {"FIREFOX"}, false, false, ctrlV},
        RouteCase{"Arc capitalised", "", {"company.thebrowser.Arc"}, false, true, ctrlV}, // "browser"
        RouteCase{"Arc alone capitalised", "", {"Arc"}, false, false, ctrlV},
        RouteCase{"Linear capitalised", "", {"Linear"}, false, false, ctrlV},
        RouteCase{"linear lower case", "", {"linear"}, false, true, ctrlV},
        RouteCase{"Figma capitalised", "", {"Figma"}, false, false, ctrlV},
        RouteCase{"safari lower case", "", {"safari"}, false, false, ctrlV},
        RouteCase{"Brave capitalised", "", {"Brave-browser"}, false, true, ctrlV},
        // terminals
        RouteCase{"terminal by category", "Some Shell", {"someshell"}, true, true, ctrlShiftV},
        RouteCase{
            "xfce4-terminal", "Xfce Terminal", {"xfce4-terminal", "Xfce4-terminal"}, true, true, ctrlShiftV},
        RouteCase{
            "lxterminal known by name", "LXTerminal", {"lxterminal", "Lxterminal"}, false, true, ctrlShiftV},
        RouteCase{"GNOME Terminal desktop id",
                  "Terminal",
                  {"gnome-terminal-server", "Gnome-terminal", "org.gnome.Terminal"},
                  false,
                  true,
                  ctrlShiftV},
        RouteCase{"GNOME Console", "Console", {"kgx", "Kgx", "org.gnome.Console"}, false, true, ctrlShiftV},
        RouteCase{"kitty", "kitty", {"kitty", "kitty"}, false, true, ctrlShiftV},
        RouteCase{"Alacritty", "Alacritty", {"Alacritty", "Alacritty"}, false, true, ctrlShiftV},
        RouteCase{"stock xterm", "XTerm", {"xterm", "XTerm", "debian-xterm"}, true, true, shiftInsert},
        RouteCase{"xterm without a desktop entry", "XTerm", {"xterm", "XTerm"}, false, true, shiftInsert},
        RouteCase{"urxvt", "URxvt", {"urxvt", "URxvt"}, false, true, shiftInsert}));

// What each chord presses on a keyboard device (the uinput and KWin posters send exactly these keys; the
// X11 poster sends the same positions as X key codes, evdev + 8): Ctrl+V must press Control and the V key,
// Shift+Insert the Insert key, not the Help key that shares its Mac key code and pastes nothing; only
// Shift+Insert has to fill the PRIMARY selection it pastes.
TEST(PasteChord, PressesItsKeysOnAKeyboardDevice) {
    constexpr std::uint16_t leftCtrl = 29, leftShift = 42, keyV = 47, keyInsert = 110;
    struct Case {
        const char* name;
        // Modifiers go down before the main key and come up after it, in reverse order. Were
        // Control released first, the application could see a plain V still held.
        PasteChord chord;
        std::vector<EvdevKeyEvent> down;
        std::vector<EvdevKeyEvent> up;
        bool pastesPrimary;
    };
    const Case cases[] = {
        {"Ctrl+V", ctrlV, {{leftCtrl, true}, {keyV, true}}, {{keyV, false}, {leftCtrl, false}}, false},
        {"Ctrl+Shift+V",
         ctrlShiftV,
         {{leftCtrl, true}, {leftShift, true}, {keyV, true}},
         {{keyV, false}, {leftShift, false}, {leftCtrl, false}},
         false},
        {"Shift+Insert",
         shiftInsert,
         {{leftShift, true}, {keyInsert, true}},
         {{keyInsert, false}, {leftShift, false}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One object has to serve both calls, because it remembers what it pressed. The release is
        // posted with modifiers 0 and must still let go of the modifiers from the press, or they
        // would stay held down.
        EvdevKeyStrokes strokes;
        EXPECT_EQ(strokes.post(c.chord.keyCode, c.chord.modifiers, true), c.down);
        EXPECT_EQ(strokes.post(c.chord.keyCode, 0, false), c.up);
        // The last event of the press is the main key, since modifiers come first. For Ctrl+V that
        // is 47, so the X key code must be 47 + 8 = 55; for Shift+Insert it is 110 + 8 = 118.
        EXPECT_EQ(EvdevKeyMap::x11KeyCode(c.chord.keyCode), std::uint32_t(c.down.back().code + 8));
        EXPECT_EQ(c.chord.pastesPrimary, c.pastesPrimary);
    }
}

} // namespace
