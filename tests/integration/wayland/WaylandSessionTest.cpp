// The headless sway session itself: Qt runs on it as a Wayland client and its windows get shown.

#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QRasterWindow>

namespace talvex {

TEST(WaylandSessionTest, QtIsAWaylandClientWhoseWindowsAreShown) {
    EXPECT_EQ(QGuiApplication::platformName(), QStringLiteral("wayland"));
    EXPECT_EQ(qEnvironmentVariable("XDG_SESSION_TYPE"), QStringLiteral("wayland"));

    QRasterWindow window;
    window.resize(200, 100);
    window.show();
    EXPECT_TRUE(testsupport::waitUntil([&] { return window.isExposed(); }, 5000))
        << "sway never mapped the window";
}

} // namespace talvex
