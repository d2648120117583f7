/*
 * Checks which backends are chosen for the shortcut, key posting, clipboard, workspace and
 * windows, given the facts of a session, the user's settings and what the desktop offers. All
 * inputs are plain values, so no desktop, portal or device is needed. A table runs the whole
 * choice for several desktops and compares backends and their order. The tests after it look at
 * the texts that go with a choice: problems, limitations, reasons and what was passed over.
 */
#include "app/BackendChoice.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace talvex;

namespace {

// The portal interfaces that the GNOME and Plasma cases offer: one to bind shortcuts, one to post
// keys.
const QStringList portal{QLatin1String(backends::globalShortcutsPortal),
                         QLatin1String(backends::remoteDesktopPortal)};

// What each desktop of the architecture page offers, as the probes see it.
struct Desktop {
    SessionFacts session;
    SessionOffers offers;
};

Desktop gnome() {
    return {{"wayland", "wayland-0", ":0"}, {{"wl_seat", "xdg_wm_base"}, true, portal, false}};
}

Desktop plasma() {
    return {{"wayland", "wayland-0", ":1"},
            {{"wl_seat", "org_kde_kwin_fake_input", "zwlr_data_control_manager_v1"}, true, portal, false}};
}

Desktop sway() {
    // xdg-desktop-portal-wlr offers screen casts, but neither shortcuts nor remote desktop.
    return {{"wayland", "wayland-1", ":0"},
            {{"wl_seat", "zwp_virtual_keyboard_manager_v1", "zwlr_data_control_manager_v1",
              "zwlr_foreign_toplevel_manager_v1"},
             true,
             QStringList{QStringLiteral("org.freedesktop.portal.ScreenCast")},
             false}};
}

// No Wayland display and no globals. The interfaces are nullopt, meaning unknown, which is not the
// same as a portal known to have none.
Desktop x11() {
    return {{"x11", "", ":0"}, {{}, false, std::nullopt, false}};
}

// Reduces the candidates to their backends, so that one comparison covers which were chosen, how
// many and in what order, without the reason texts.
template <typename Backend> std::vector<Backend> order(const Choice<Backend>& choice) {
    std::vector<Backend> backends;
    for (const auto& candidate : choice.candidates) {
        backends.push_back(candidate.backend);
    }
    return backends;
}

// For the shortcut and the windows just the first candidate is compared, for the other three the
// full list in order. The problem flag says whether a problem text is expected, not what it says.
struct DesktopCase {
    const char* name;
    Desktop desktop;
    BackendSettings settings;
    KeyBackend shortcut;
    bool shortcutProblem;
    std::vector<PosterBackend> keyPosting;
    std::vector<ClipboardBackend> clipboard;
    std::vector<WorkspaceBackend> workspace;
    WindowBackend windows;
};

class BackendChoiceTest : public ::testing::TestWithParam<DesktopCase> {};

} // namespace

TEST_P(BackendChoiceTest, EachPortGetsTheBackendsTheDesktopOffersInTheirOrder) {
    const DesktopCase& c = GetParam();
    const BackendChoices chosen = backends::chooseAll(c.desktop.session, c.settings, c.desktop.offers);
    EXPECT_EQ(chosen.shortcut.first().backend, c.shortcut);
    // On a mismatch the problem text itself is printed, since the flag alone would not tell what
    // was missing.
    EXPECT_EQ(!chosen.shortcut.problem.isEmpty(), c.shortcutProblem) << chosen.shortcut.problem.toStdString();
    EXPECT_EQ(order(chosen.keyPosting), c.keyPosting);
    EXPECT_EQ(order(chosen.clipboard), c.clipboard);
    EXPECT_EQ(order(chosen.workspace), c.workspace);
    EXPECT_EQ(chosen.windows.first().backend, c.windows);
    // Every candidate says why it is there: the log and --diagnose show nothing else.
    const auto allGiveReasons = [](const auto& choice) {
        return std::all_of(choice.candidates.begin(), choice.candidates.end(),
                           [](const auto& candidate) { return !candidate.reason.isEmpty(); });
    };
    EXPECT_TRUE(allGiveReasons(chosen.shortcut));
    EXPECT_TRUE(allGiveReasons(chosen.keyPosting));
    EXPECT_TRUE(allGiveReasons(chosen.clipboard));
    EXPECT_TRUE(allGiveReasons(chosen.workspace));
    EXPECT_TRUE(allGiveReasons(chosen.windows));
}

namespace {

using P = PosterBackend;
using C = ClipboardBackend;
using W = WorkspaceBackend;

// Turns on both direct ways at once. Reading keyboards affects the shortcut and uinput affects key
// posting, so a case can show one taking effect without the other.
BackendSettings evdevAndUinput() {
    BackendSettings settings;
    settings.readKeyboardsDirectly = true;
    settings.postKeysThroughUinput = true;
    return settings;
}

// Works on its own copy, so the desktop can be built inline and the plain variant stays as it was.
Desktop withUinput(Desktop desktop) {
    desktop.offers.uinputWritable = true;
    return desktop;
}

} // namespace

// The two GNOME cases with uinput turned on differ in nothing but the device being writable:
// posting goes from uinput, portal, xtest to portal, xtest, while evdev stays the shortcut backend
// in both. In the wlroots and Plasma cases the compositor's own protocols come before the
// fallbacks. The lambda uses each case's name as its test name, so names must be unique and free
// of spaces.
INSTANTIATE_TEST_SUITE_P(
    Desktops, BackendChoiceTest,
    ::testing::Values(
        // GNOME: no virtual keyboard, no data-control, no foreign-toplevel; its portal does the rest.
        DesktopCase{"Gnome",
                    gnome(),
                    {},
                    KeyBackend::portal,
                    false,
                    {P::remoteDesktopPortal, P::xtest},
                    {C::none},
                    {W::accessibilityBus},
                    WindowBackend::xcb},
        // KDE Plasma: KWin's fake input before the portal, which would ask the user.
        DesktopCase{"Plasma",
                    plasma(),
                    {},
                    KeyBackend::portal,
                    false,
                    {P::kwinFakeInput, P::remoteDesktopPortal, P::xtest},
                    {C::dataControl, C::none},
                    {W::accessibilityBus},
                    WindowBackend::xcb},
        // sway: everything through wlroots protocols, but no portal binds a shortcut.
        DesktopCase{"Sway",
                    sway(),
                    {},
                    KeyBackend::portal,
                    true,
                    {P::virtualKeyboard, P::xtest},
                    {C::dataControl, C::none},
                    {W::foreignToplevel, W::accessibilityBus},
                    WindowBackend::xcb},
        DesktopCase{"SwayReadingKeyboards",
                    sway(),
                    evdevAndUinput(),
                    KeyBackend::evdev,
                    false,
                    {P::virtualKeyboard, P::xtest},
                    {C::dataControl, C::none},
                    {W::foreignToplevel, W::accessibilityBus},
                    WindowBackend::xcb},
        DesktopCase{
            "X11", x11(), {}, KeyBackend::x11, false, {P::xtest}, {C::x11}, {W::x11}, WindowBackend::xcb},
        // The uinput keyboard only when it was turned on and the device can be written.
        DesktopCase{"GnomeWithUinput",
                    withUinput(gnome()),
                    evdevAndUinput(),
                    KeyBackend::evdev,
                    false,
                    {P::uinput, P::remoteDesktopPortal, P::xtest},
                    {C::none},
                    {W::accessibilityBus},
                    WindowBackend::xcb},
        DesktopCase{"GnomeWithUinputNotWritable",
                    gnome(),
                    evdevAndUinput(),
                    KeyBackend::evdev,
                    false,
                    {P::remoteDesktopPortal, P::xtest},
                    {C::none},
                    {W::accessibilityBus},
                    WindowBackend::xcb},
        DesktopCase{"X11WithUinput",
                    withUinput(x11()),
                    evdevAndUinput(),
                    KeyBackend::evdev,
                    false,
                    {P::uinput, P::xtest},
                    {C::x11},
                    {W::x11},
                    WindowBackend::xcb}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BackendChoiceProblems, SayWhatTheUserCanDoWhenEvenTheBestChoiceFails) {
    // A Wayland compositor with nothing but the core protocol, no portal and no XWayland.
    const SessionFacts bare{"wayland", "wayland-0", ""};
    const SessionOffers nothing{{QStringLiteral("wl_seat")}, false, std::nullopt, false};
    const BackendChoices chosen = backends::chooseAll(bare, {}, nothing);
    EXPECT_TRUE(chosen.shortcut.problem.contains(QLatin1String("xdg-desktop-portal")));
    EXPECT_TRUE(chosen.keyPosting.problem.contains(QLatin1String("no X display")));
    EXPECT_EQ(chosen.windows.first().backend, WindowBackend::wayland);

    // Through XWayland only X11 windows get the text: worth a warning, not a refusal.
    const BackendChoices xwayland = backends::chooseAll({"wayland", "wayland-0", ":0"}, {}, nothing);
    // The same offers with an X display added: xtest becomes possible, the problem turns into a
    // limitation, and the clipboard gets the X11 way before none.
    EXPECT_EQ(xwayland.keyPosting.first().backend, PosterBackend::xtest);
    EXPECT_TRUE(xwayland.keyPosting.problem.isEmpty());
    EXPECT_TRUE(xwayland.keyPosting.limitation.contains(QLatin1String("X11 (XWayland) windows")));
    EXPECT_EQ(order(xwayland.clipboard), (std::vector<ClipboardBackend>{C::x11, C::none}));

    // The portal's interfaces unknown (a normal start does not ask): assumed there, the adapter finds out.
    const SessionOffers unknownPortal{{}, true, std::nullopt, false};
    // Compare sway, whose interface list is known and lacks shortcuts: that is a problem. Here the
    // portal is present and its list is unknown, so none is reported.
    EXPECT_TRUE(backends::chooseShortcut(bare, {}, unknownPortal).problem.isEmpty());
}

TEST(BackendChoiceReasons, NameTheUsersOwnSettingsAndWhatWasPassedOver) {
    BackendSettings overridden;
    // GNOME would get the portal, but the user's override wins, and the reason has to name the
    // setting so that the choice can be traced back to it.
    overridden.keyBackendOverride = KeyBackend::x11;
    const auto shortcut = backends::chooseShortcut(gnome().session, overridden, gnome().offers);
    EXPECT_EQ(shortcut.first().backend, KeyBackend::x11);
    EXPECT_TRUE(shortcut.first().reason.contains(QLatin1String("input.keyBackend")));

    // uinput is turned on in the settings, but this desktop cannot write the device. The backend
    // is left out of the candidates, and the explanation goes to the passed-over list.
    const auto posting = backends::chooseKeyPosting(gnome().session, evdevAndUinput(), gnome().offers);
    EXPECT_TRUE(std::any_of(posting.passedOver.begin(), posting.passedOver.end(),
                            [](const QString& why) { return why.contains(QLatin1String("/dev/uinput")); }));

    BackendSettings offscreen;
    // A platform the user asked for is respected even where xcb would be picked, and the reason
    // repeats its name.
    offscreen.requestedQtPlatform = QStringLiteral("offscreen");
    const auto windows = backends::chooseWindows(gnome().session, offscreen);
    EXPECT_EQ(windows.first().backend, WindowBackend::qtDefault);
    EXPECT_TRUE(windows.first().reason.contains(QLatin1String("offscreen")));
}
