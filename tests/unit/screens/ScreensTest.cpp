// Which screen each window of the program goes to on a desktop of two monitors side by side (the offscreen
// platform given two screens): the island where the user types, the settings window where the pointer is,
// the popover beside the tray icon.
#include "support/AppModelRig.h"
#include "ui/island/RecordingIslandController.h"
#include "ui/popover/MenuBarPopover.h"
#include "ui/settings/SettingsView.h"
#include "ui/settings/SettingsWindowManager.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QScreen>
#include <QTemporaryDir>

using namespace talvex;

namespace {

// Both must equal the geometries written to the JSON in main, as screenOf compares them exactly.
// The left monitor covers x 0 to 1279, so 1280 is already on the right.
const QRect leftMonitor(0, 0, 1280, 800);
const QRect rightMonitor(1280, 0, 1024, 768);

QScreen* screenOf(const QRect& monitor) {
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen->geometry() == monitor) {
            return screen;
        }
    }
    return nullptr;
}

TEST(Screens, BothMonitorsAreScreens) {
    ASSERT_EQ(QGuiApplication::screens().size(), 2);
    ASSERT_NE(screenOf(leftMonitor), nullptr);
    ASSERT_NE(screenOf(rightMonitor), nullptr);
    // The primary screen is the last fallback in the island test, which expects the left monitor
    // there.
    EXPECT_EQ(QGuiApplication::primaryScreen(), screenOf(leftMonitor));
}

TEST(Screens, TheIslandGoesWhereTheFocusedWindowIsElseThePointer) {
    struct Case {
        const char* name;
        std::optional<QRect> focused;
        QPoint pointer;
        QRect expected;
    };
    // The focused window counts first, then the pointer, then the primary screen. The straddling
    // window starts at x 1100 on the left and is 800 wide, so its centre is near 1500, past 1280.
    // The window at -5000 touches no screen, so the pointer decides as if there were none.
    const Case cases[] = {
        {"FocusedOnTheRight", QRect(1400, 100, 600, 400), QPoint(10, 10), rightMonitor},
        {"FocusedOnTheLeftPointerRight", QRect(100, 100, 600, 400), QPoint(1500, 300), leftMonitor},
        // Mostly on the right: the window's centre decides.
        {"StraddlingMostlyRight", QRect(1100, 100, 800, 400), QPoint(10, 10), rightMonitor},
        {"NoFocusedWindowPointerRight", std::nullopt, QPoint(1500, 300), rightMonitor},
        {"FocusedWindowOffEveryScreen", QRect(-5000, -5000, 10, 10), QPoint(1500, 300), rightMonitor},
        {"NothingKnownIsThePrimary", std::nullopt, QPoint(-100, -100), leftMonitor},
    };
    for (const Case& c : cases) {
        QScreen* screen = RecordingIslandController::targetScreen(c.focused, c.pointer);
        ASSERT_NE(screen, nullptr) << c.name;
        EXPECT_EQ(screen->geometry(), c.expected) << c.name;
        const QRect island = RecordingIslandController::placement(screen->availableGeometry());
        EXPECT_TRUE(c.expected.contains(island)) << c.name;
    }
}

TEST(Screens, TheSettingsWindowIsCentredOnThePointersMonitor) {
    fakes::Rig rig;
    AppModel model(rig.dependencies());
    SettingsWindowManager manager(model);
    // One manager is shown twice with no close between, so the second show must place the window
    // on the other monitor even when it is already open.
    for (const auto& [pointer, monitor] :
         {std::pair{QPoint(1500, 300), rightMonitor}, std::pair{QPoint(200, 200), leftMonitor}}) {
        QCursor::setPos(pointer);
        ASSERT_EQ(QCursor::pos(), pointer);
        manager.show();
        const QRect frame = manager.window()->frameGeometry();
        EXPECT_TRUE(monitor.contains(frame)) << frame.x() << "," << frame.y();
        // The limit is on the sum of both axes: off by 2 and 2 passes, off by 3 and 2 fails.
        EXPECT_LE((frame.center() - monitor.center()).manhattanLength(), 4);
    }
}

TEST(Screens, ThePopoverOpensOnTheTrayIconsMonitor) {
    fakes::Rig rig;
    rig.seedApiKey(QStringLiteral("gsk_good"));
    AppModel model(rig.dependencies());
    MenuBarPopover popover(model);
    QCursor::setPos(QPoint(200, 200)); // the pointer elsewhere must not matter
    // Both icons sit close to an edge, so the popover has to be fitted inwards. The first ends at
    // x 2301 on a monitor that ends at 2303. The second ends at y 791 of 799, and 8 pixels short
    // of the right monitor, where a popover running sideways would spill over.
    for (const auto& [icon, monitor] : {std::pair{QRect(2280, 0, 22, 22), rightMonitor},
                                        std::pair{QRect(1250, 770, 22, 22), leftMonitor}}) {
        popover.popUp(icon);
        EXPECT_TRUE(monitor.contains(popover.geometry()))
            << popover.geometry().x() << "," << popover.geometry().y();
        popover.close();
    }
}

} // namespace

int main(int argc, char** argv) {
    // Two monitors side by side, the left one primary, of different sizes.
    QTemporaryDir folder;
    const QString config = folder.filePath(QStringLiteral("screens.json"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) {
        return 1;
    }
    file.write(R"({"screens": [
        {"name": "left", "x": 0, "y": 0, "width": 1280, "height": 800, "logicalDpi": 96, "dpr": 1},
        {"name": "right", "x": 1280, "y": 0, "width": 1024, "height": 768, "logicalDpi": 96, "dpr": 1}]})");
    file.close();
    // Qt picks its platform plugin while QApplication is built, so the variable must be set, and
    // the file written and closed, before that.
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).toLocal8Bit());
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
