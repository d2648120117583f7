// A GoogleTest main that puts the program's windows where the program itself puts them in a Wayland
// session (through the compositor's XWayland when there is one), so its windows take part as they would
// for a user.
// Exits 77 (skipped) without a Wayland compositor.
#include "app/WindowPlatformChoice.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <cstdio>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "skipped: no Wayland compositor (WAYLAND_DISPLAY is not set)\n");
        return 77;
    }
    qunsetenv("QT_QPA_PLATFORM");
    // The program's X11 windows go to the compositor's own XWayland, as in a user's session, not to the
    // desktop session's X server.
    if (!qEnvironmentVariableIsEmpty("TALVEX_XWAYLAND_DISPLAY")) {
        qputenv("DISPLAY", qgetenv("TALVEX_XWAYLAND_DISPLAY"));
    }
    if (const auto platform = talvex::windowPlatformFor(talvex::SessionFacts::fromEnvironment(), QString())) {
        qputenv("QT_QPA_PLATFORM", platform->toUtf8());
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
