/*
 * Checks which backend chooseKeyBackend() picks to watch for the shortcut, and how backend names
 * are read and written. An override comes first, then the wish to read the keyboards directly,
 * which gives evdev on either kind of session. Otherwise a sign of Wayland gives the portal and
 * the rest gives X11.
 */
#include "app/KeyBackendChoice.h"

#include <gtest/gtest.h>

using namespace talvex;

namespace {

struct ChoiceCase {
    const char* name;
    // In this order: session type, WAYLAND_DISPLAY, DISPLAY. A set WAYLAND_DISPLAY is enough for
    // the portal, even with the type "tty" and an X display beside it.
    SessionFacts session;
    std::optional<KeyBackend> override;
    bool readKeyboardsDirectly;
    KeyBackend expected;
};

class KeyBackendChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

} // namespace

TEST_P(KeyBackendChoiceTest, PicksTheBackendThatCanSeeTheShortcut) {
    const ChoiceCase& c = GetParam();
    EXPECT_EQ(chooseKeyBackend(c.session, c.override, c.readKeyboardsDirectly), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, KeyBackendChoiceTest,
    ::testing::Values(
        ChoiceCase{"X11Session", {"x11", "", ":0"}, std::nullopt, false, KeyBackend::x11},
        // XWayland's DISPLAY must not make a Wayland session look like X11.
        ChoiceCase{
            "WaylandWithXWayland", {"wayland", "wayland-0", ":0"}, std::nullopt, false, KeyBackend::portal},
        ChoiceCase{
            "NoSessionTypeButWaylandDisplay", {"", "wayland-1", ""}, std::nullopt, false, KeyBackend::portal},
        ChoiceCase{"TtyTypeFromATerminalInWayland",
                   {"tty", "wayland-0", ":1"},
                   std::nullopt,
                   false,
                   KeyBackend::portal},
        ChoiceCase{"NothingKnownFallsBackToX11", {"", "", ""}, std::nullopt, false, KeyBackend::x11},
        ChoiceCase{"UserAskedForEvdevOnWayland",
                   {"wayland", "wayland-0", ""},
                   std::nullopt,
                   true,
                   KeyBackend::evdev},
        ChoiceCase{"UserAskedForEvdevOnX11", {"x11", "", ":0"}, std::nullopt, true, KeyBackend::evdev},
        ChoiceCase{"OverrideWinsOverEverything",
                   {"wayland", "wayland-0", ":0"},
                   KeyBackend::x11,
                   true,
                   KeyBackend::x11},
        ChoiceCase{
            "OverrideToPortalOnX11", {"x11", "", ":0"}, KeyBackend::portal, false, KeyBackend::portal}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(KeyBackendNames, ReadAsWrittenAndNothingElse) {
    for (KeyBackend backend : {KeyBackend::x11, KeyBackend::evdev, KeyBackend::portal}) {
        // Each name has to read back as the backend it came from.
        EXPECT_EQ(keybackends::fromName(keybackends::name(backend)), backend);
    }
    // Case and outer blanks do not matter, but the inner blank of "x 11" below does, and "evdevx"
    // shows that a matching start is not enough.
    EXPECT_EQ(keybackends::fromName(QStringLiteral(" Portal ")), KeyBackend::portal);
    for (const char* garbage : {"", "wayland", "evdevx", "auto", "x 11"}) {
        EXPECT_EQ(keybackends::fromName(QString::fromLatin1(garbage)), std::nullopt) << garbage;
    }
}
