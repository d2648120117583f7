// Which monitor each window of the program goes to on a real X server of two monitors side by side (RandR
// monitors of one screen, openbox managing the windows): the island where the focused window is, else where
// the pointer is; the settings window centred on the pointer's monitor; the popover beside the tray icon.
// Another program's windows, the focus and the pointer are made through the server itself. Run once at 100%
// and once at 200% (Xft.dpi 192), where Qt's coordinates are no longer the server's device pixels.
#include "TwoMonitorDesktop.h"

#include "platform/linux/windowhints/WindowHints.h"
#include "support/AppModelRig.h"
#include "support/WaitUntil.h"
#include "ui/island/RecordingIslandController.h"
#include "ui/popover/MenuBarPopover.h"
#include "ui/settings/SettingsView.h"
#include "ui/settings/SettingsWindowManager.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QScreen>

#include <cstdio>
#include <memory>

using namespace talvex;
using talvex::screenstest::TwoMonitorDesktop;
using talvex::screenstest::XClient;
using talvex::testsupport::waitUntil;

// Found by argument-dependent lookup (QRect is in the global namespace), so GoogleTest prints rectangles.
static std::ostream& operator<<(std::ostream& out, const QRect& rect) {
    return out << rect.x() << ',' << rect.y() << ' ' << rect.width() << 'x' << rect.height();
}

namespace {

// Set by main() before the tests run; it points to a local variable there that outlives them.
TwoMonitorDesktop* desktop = nullptr;

// Qt keeps each screen's origin in device pixels and scales its size: a point maps through its screen.
QRect toDevice(const QRect& rect, const QScreen* screen) {
    const int scale = desktop->scale();
    const QPoint origin = screen->geometry().topLeft();
    // On the right monitor at scale 2, whose origin is (2560, 0), the point (2660, 50) becomes
    // (2760, 100): only the distance from the origin is scaled.
    return {origin + (rect.topLeft() - origin) * scale, rect.size() * scale};
}

// A rectangle of the layout at 100% in the server's device pixels.
QRect scaled(const QRect& rect) {
    // Scales the position as well, unlike toDevice(), because the whole layout grows: (1500, 200)
    // 400x300 becomes (3000, 400) 800x600 at scale 2.
    return {rect.topLeft() * desktop->scale(), rect.size() * desktop->scale()};
}

// The reverse of toDevice(), with `monitor` in device pixels; its origin is the same in both
// systems. At scale 2, x = 3000 on the right monitor becomes 2560 + 440 / 2 = 2780. Odd distances
// and sizes are rounded, not cut off.
QRect toQt(const QRect& rect, const QRect& monitor) {
    const int scale = desktop->scale();
    return {monitor.topLeft() + (rect.topLeft() - monitor.topLeft()) / scale, rect.size() / scale};
}

// Finds the screen by its area, so the tests do not depend on the order or names Qt gives the
// screens. Null when none matches exactly.
QScreen* screenOf(const QRect& monitor) {
    for (QScreen* screen : QGuiApplication::screens()) {
        if (toDevice(screen->geometry(), screen) == monitor) {
            return screen;
        }
    }
    return nullptr;
}

class TwoMonitorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(other.isOpen()) << "no connection to " << desktop->display().toStdString();
        left = desktop->leftMonitor();
        right = desktop->rightMonitor();
        // A fatal failure here skips the test body, so the tests may use the result of screenOf()
        // for either monitor without checking it.
        ASSERT_NE(screenOf(left), nullptr);
        ASSERT_NE(screenOf(right), nullptr);
    }
    void TearDown() override {
        // The tests share one server: a window left behind could still be the active one in the
        // next test and decide its outcome.
        for (unsigned long window : windows) {
            other.destroyWindow(window);
        }
    }

    // Another program's window, active, its frame at `frame` (device pixels).
    unsigned long activeWindowAt(const QRect& frame) {
        const unsigned long window = other.showWindow(frame);
        if (window == 0) {
            ADD_FAILURE() << "the window at " << frame << " never became viewable";
            return 0;
        }
        // Recorded before activation is tried, so that the window is cleaned up even when that
        // fails.
        windows.push_back(window);
        EXPECT_TRUE(other.activate(window)) << "the window manager did not activate the window";
        return window;
    }

    // A connection apart from Qt's, so positions are read as the server has them, not as Qt
    // believes them to be.
    XClient other{desktop->display()};
    std::vector<unsigned long> windows;
    QRect left;
    QRect right;
};

TEST_F(TwoMonitorsTest, QtSeesBothMonitors) {
    ASSERT_EQ(QGuiApplication::screens().size(), 2);
    EXPECT_EQ(QGuiApplication::primaryScreen(), screenOf(left));
    for (QScreen* screen : QGuiApplication::screens()) {
        // At 200% this shows that Qt took its scale from Xft.dpi; the coordinate conversions in
        // the other tests rely on it.
        EXPECT_EQ(screen->devicePixelRatio(), desktop->scale()) << screen->name().toStdString();
    }
}

// Compares the frame the program reports with the one read straight from the server. The two cases
// sit on different monitors because the conversion starts from each monitor's own origin, which a
// single case on the left at (0, 0) would not exercise.
TEST_F(TwoMonitorsTest, ActiveWindowFrameIsTheWindowManagersFrameInQtsCoordinates) {
    struct Case {
        const char* name;
        QRect frame; // at 100%
        bool onTheRight;
    };
    const Case cases[] = {
        {"OnTheRight", QRect(1500, 200, 400, 300), true},
        {"OnTheLeft", QRect(700, 350, 500, 400), false},
    };
    for (const Case& c : cases) {
        const QRect monitor = c.onTheRight ? right : left;
        const QRect requested = scaled(c.frame);
        const unsigned long window = activeWindowAt(requested);
        ASSERT_NE(window, 0ul) << c.name;
        const std::optional<QRect> frame = other.frameOf(window);
        ASSERT_TRUE(frame.has_value()) << c.name;
        // The window manager kept the position asked for and added its decorations.
        EXPECT_EQ(frame->topLeft(), requested.topLeft()) << c.name;
        // The title bar makes the frame taller than the client area, so a report of the bare
        // client window would not pass the comparison below.
        EXPECT_GT(frame->height(), requested.height()) << c.name;

        const std::optional<QRect> reported = windowhints::activeWindowFrame();
        ASSERT_TRUE(reported.has_value()) << c.name;
        EXPECT_EQ(*reported, toQt(*frame, monitor)) << c.name;
        EXPECT_EQ(QGuiApplication::screenAt(reported->center()), screenOf(monitor)) << c.name;
    }
}

TEST_F(TwoMonitorsTest, NoActiveWindowFrameWhenNoneIsActiveOrItIsGone) {
    // Writes the property directly, so no window has to lose the focus first.
    other.setActiveWindow(0);
    EXPECT_FALSE(windowhints::activeWindowFrame().has_value());

    const unsigned long window = activeWindowAt(scaled(QRect(100, 100, 200, 150)));
    ASSERT_NE(window, 0ul);
    ASSERT_TRUE(windowhints::activeWindowFrame().has_value());
    // The order matters: the property is written after the window is gone, so it names an id that
    // no longer exists and looking up its frame has to fail quietly.
    other.destroyWindow(window);
    // As a window manager that has not caught up would leave it.
    other.setActiveWindow(window);
    EXPECT_FALSE(windowhints::activeWindowFrame().has_value());
}

// In the cases with an active window the pointer is on the other monitor, so following the wrong
// one of the two shows up as a wrong position.
TEST_F(TwoMonitorsTest, TheIslandGoesWhereTheActiveWindowIsElseWhereThePointerIs) {
    struct Case {
        const char* name;
        std::optional<QRect> activeFrame; // at 100%
        QPoint pointer;                   // at 100%
        bool onTheRight;
    };
    const Case cases[] = {
        {"ActiveOnTheRightPointerLeft", QRect(1500, 200, 400, 300), QPoint(200, 200), true},
        {"ActiveOnTheLeftPointerRight", QRect(600, 400, 500, 300), QPoint(1700, 300), false},
        // Mostly on the right: the window's centre decides.
        {"StraddlingMostlyRight", QRect(1100, 100, 800, 400), QPoint(200, 200), true},
        {"NoActiveWindowPointerRight", std::nullopt, QPoint(1700, 300), true},
        {"NoActiveWindowPointerLeft", std::nullopt, QPoint(1000, 700), false},
    };
    // One island serves all the cases, so the test also covers that it is placed anew on each
    // show() and does not stay where it was.
    RecordingIslandController island;
    for (const Case& c : cases) {
        if (c.activeFrame) {
            ASSERT_NE(activeWindowAt(scaled(*c.activeFrame)), 0ul) << c.name;
        } else {
            other.setActiveWindow(0);
        }
        // Focus and pointer are settled before show(), so that the placement has both to go by.
        other.warpPointer(c.pointer * desktop->scale());
        // Read before the island appears and used only in the failure message, to tell a wrong
        // active window from a wrong placement.
        const std::optional<QRect> activeFrame = windowhints::activeWindowFrame();
        island.show();
        QWidget* panel = island.panel();
        ASSERT_TRUE(waitUntil([&] { return other.isViewable(panel->winId()); }, 5000)) << c.name;

        const QRect monitor = c.onTheRight ? right : left;
        QScreen* screen = screenOf(monitor);
        const QRect expected = RecordingIslandController::placement(screen->availableGeometry());
        // Where the server has it: the island's own window is its frame.
        QRect onServer;
        // Polled because a window can be viewable before it has reached its final place.
        // `onServer` keeps the last value seen for the message; a window that is gone gives an
        // empty rectangle.
        EXPECT_TRUE(waitUntil(
            [&] {
                onServer = other.frameOf(panel->winId()).value_or(QRect());
                return onServer == toDevice(expected, screen);
            },
            3000))
            << c.name << ": " << onServer << " instead of " << toDevice(expected, screen)
            << "; the active window's frame " << activeFrame.value_or(QRect()) << ", the pointer at "
            << QCursor::pos().x() << "," << QCursor::pos().y();
        EXPECT_TRUE(monitor.contains(onServer)) << c.name;
        island.hide();
        // Without this wait the next case could take the window still showing from this one for
        // its own.
        ASSERT_TRUE(waitUntil([&] { return !other.isViewable(panel->winId()); }, 5000)) << c.name;
        // The cases without an active window need a desktop with none left that could get the
        // focus back. Clearing the list keeps TearDown() from going through them again.
        for (unsigned long window : windows) {
            other.destroyWindow(window);
        }
        windows.clear();
    }
}

TEST_F(TwoMonitorsTest, TheSettingsWindowIsCentredOnThePointersMonitor) {
    fakes::Rig rig;
    AppModel model(rig.dependencies());
    SettingsWindowManager manager(model);
    // An active window elsewhere must not matter.
    ASSERT_NE(activeWindowAt(scaled(QRect(1500, 200, 400, 300))), 0ul);
    // The last point is the bottom right pixel of the left monitor, one step from the right one.
    // At 200% it becomes (2558, 1598), still within 2560x1600.
    for (const auto& [pointer, onTheRight] :
         {std::pair{QPoint(300, 300), false}, std::pair{QPoint(2000, 500), true},
          std::pair{QPoint(1279, 799), false}}) {
        other.warpPointer(pointer * desktop->scale());
        manager.show();
        // Fetched anew in each round, as the window was closed at the end of the previous one.
        SettingsView* window = manager.window();
        ASSERT_NE(window, nullptr);
        ASSERT_TRUE(waitUntil([&] { return other.isViewable(window->winId()); }, 5000));
        const QRect monitor = onTheRight ? right : left;
        QScreen* screen = screenOf(monitor);
        // The frame the window manager drew, decorations included, centred once they are known.
        const QPoint centre = toDevice(screen->availableGeometry(), screen).center();
        std::optional<QRect> frame;
        const bool centred = waitUntil(
            [&] {
                frame = other.frameOf(window->winId());
                // A size equal to the window's own means that it has no decorations yet, and a
                // position centred without them must not count. The tolerance is 2 Qt pixels for
                // both directions together: 4 device pixels at 200%.
                return frame && frame->size() != window->size() * desktop->scale() &&
                       (frame->center() - centre).manhattanLength() <= 2 * desktop->scale();
            },
            3000);
        // Checked before the messages below, which read the frame even when centring timed out.
        ASSERT_TRUE(frame.has_value());
        EXPECT_TRUE(centred) << "the frame " << *frame << " is " << (frame->center() - centre).x() << ","
                             << (frame->center() - centre).y() << " off centre";
        EXPECT_TRUE(monitor.contains(*frame)) << *frame << " is not within " << monitor;
        window->close();
    }
}

TEST_F(TwoMonitorsTest, ThePopoverOpensOnTheTrayIconsMonitorElseThePointers) {
    fakes::Rig rig;
    rig.seedApiKey(QStringLiteral("gsk_good"));
    AppModel model(rig.dependencies());
    MenuBarPopover popover(model);
    QScreen* leftScreen = screenOf(left);
    QScreen* rightScreen = screenOf(right);
    // Icons in Qt's coordinates, as the tray reports them.
    const QRect rightTopCorner(rightScreen->geometry().right() - 22, rightScreen->geometry().top(), 22, 22);
    // The counterpart for a panel along the lower edge: at 100% it starts at (1249, 777), so the
    // popover has to open without leaving the screen at the bottom.
    const QRect leftBottomCorner(leftScreen->geometry().right() - 30, leftScreen->geometry().bottom() - 22,
                                 22, 22);
    struct Case {
        const char* name;
        QRect icon;
        QPoint pointer; // at 100%
        bool onTheRight;
    };
    const Case cases[] = {
        {"IconOnTheRightPointerLeft", rightTopCorner, QPoint(200, 200), true},
        {"IconOnTheLeftPointerRight", leftBottomCorner, QPoint(1700, 300), false},
        {"NoIconPointerRight", QRect(), QPoint(1700, 300), true},
    };
    for (const Case& c : cases) {
        other.warpPointer(c.pointer * desktop->scale());
        popover.popUp(c.icon);
        ASSERT_TRUE(waitUntil([&] { return other.isViewable(popover.winId()); }, 5000)) << c.name;
        const QRect monitor = c.onTheRight ? right : left;
        QScreen* screen = screenOf(monitor);
        // Checks the place Qt believes in; the wait below checks that the server agrees, in device
        // pixels.
        EXPECT_TRUE(screen->geometry().contains(popover.geometry())) << c.name << ": " << popover.geometry();
        QRect onServer;
        EXPECT_TRUE(waitUntil(
            [&] {
                onServer = other.frameOf(popover.winId()).value_or(QRect());
                // The geometry is read again on each try, so a late move by Qt is followed.
                // Equality also implies that the window manager put no frame around the popover.
                return onServer == toDevice(popover.geometry(), screen);
            },
            3000))
            << c.name << ": " << onServer << " instead of " << toDevice(popover.geometry(), screen);
        EXPECT_TRUE(monitor.contains(onServer)) << c.name;
        popover.close();
        ASSERT_TRUE(waitUntil([&] { return !other.isViewable(popover.winId()); }, 5000)) << c.name;
    }
}

} // namespace

int main(int argc, char** argv) {
    // Only the value 2 selects 200%; unset or anything else runs at 100%.
    const int scale = qEnvironmentVariableIntValue("TALVEX_SCREENS_SCALE") == 2 ? 2 : 1;
    // Declared ahead of the application so that the server is still there when Qt closes its
    // connection.
    TwoMonitorDesktop twoMonitors(scale);
    if (const std::optional<QString> error = twoMonitors.start()) {
        std::fprintf(stderr, "cannot set up the desktop of two monitors: %s\n", qPrintable(*error));
        return 1;
    }
    desktop = &twoMonitors;
    std::printf("two monitors on display %s at %d00%%\n", qPrintable(twoMonitors.display()), scale);
    // QApplication picks its platform and display while it is constructed, so the environment has
    // to be complete before that.
    qputenv("DISPLAY", twoMonitors.display().toLatin1());
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("WAYLAND_DISPLAY");
    // An inherited factor would come on top of the one from Xft.dpi and upset the expected
    // coordinates.
    qunsetenv("QT_SCALE_FACTOR");
    int result = 0;
    {
        // Built before GoogleTest reads the arguments, so Qt has already taken out its own; it is
        // destroyed at the end of this block, while the server still runs.
        QApplication app(argc, argv);
        ::testing::InitGoogleTest(&argc, argv);
        result = RUN_ALL_TESTS();
    }
    return result;
}
