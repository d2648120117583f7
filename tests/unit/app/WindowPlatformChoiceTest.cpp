/*
 * Checks, over a table of desktop sessions and requested platform names, when windowPlatformFor
 * picks xcb and when it returns no value, leaving the choice to Qt or to the user's own request.
 */
#include "app/WindowPlatformChoice.h"

#include <gtest/gtest.h>

using namespace talvex;

TEST(WindowPlatformChoice, WaylandSessionsUseXWaylandWhenItIsThereAndTheUserAskedForNothing) {
    struct Case {
        const char* name;
        SessionFacts session;
        const char* requested;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"WaylandWithXWayland", {"wayland", "wayland-0", ":0"}, "", QStringLiteral("xcb")},
        {"NoSessionTypeButBothDisplays", {"", "wayland-1", ":1"}, "", QStringLiteral("xcb")},
        // Without XWayland, forcing xcb would leave the program without any window at all.
        {"WaylandWithoutXWayland", {"wayland", "wayland-0", ""}, "", std::nullopt},
        {"X11SessionIsLeftToQt", {"x11", "", ":0"}, "", std::nullopt},
        {"UserAskedForWayland", {"wayland", "wayland-0", ":0"}, "wayland", std::nullopt},
        {"UserAskedForOffscreen", {"wayland", "wayland-0", ":0"}, "offscreen", std::nullopt},
        {"BlankRequestIsNoRequest", {"wayland", "wayland-0", ":0"}, "  ", QStringLiteral("xcb")},
    };
    for (const Case& c : cases) {
        // The comparison is between optionals, so where std::nullopt is expected an empty string
        // would fail too: no choice and an empty choice are different answers.
        EXPECT_EQ(windowPlatformFor(c.session, QString::fromLatin1(c.requested)), c.expected) << c.name;
    }
}
