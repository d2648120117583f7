// The recording island and the tray popover on a real X server with a window manager: focus, stacking,
// virtual desktops, the island's own pixels, and screenshots of each look for a person to check.
#include "support/AppModelRig.h"
#include "support/WaitUntil.h"
#include "ui/island/RecordingIslandController.h"
#include "ui/island/RecordingIslandView.h"
#include "ui/popover/MenuBarContentView.h"
#include "ui/popover/MenuBarPopover.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QWindow>

#include <cstdio>

using namespace talvex;
using talvex::testsupport::settle;
using talvex::testsupport::waitUntil;

namespace {

// Runs a command to its end, at most `limitMs`; its standard output, trimmed (empty on failure).
QString run(const QString& program, const QStringList& arguments, int limitMs = 5000) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(limitMs)) {
        process.kill();
        process.waitForFinished(1000);
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QString activeWindow() {
    return run(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")});
}
QString focusWindow() {
    return run(QStringLiteral("xdotool"), {QStringLiteral("getwindowfocus")});
}

QString property(WId window, const char* name) {
    return run(QStringLiteral("xprop"),
               {QStringLiteral("-id"), QString::number(window), QString::fromLatin1(name)});
}

QString artefactDirectory() {
    const QString dir = QStringLiteral(TALVEX_ARTEFACT_DIR);
    QDir().mkpath(dir);
    return dir;
}

void saveArtefact(const QImage& image, const char* name) {
    const QString path = artefactDirectory() + QLatin1Char('/') + QString::fromLatin1(name);
    ASSERT_TRUE(image.save(path)) << path.toStdString();
    std::printf("artefact: %s\n", qPrintable(path));
}

// The island window's own contents as the X server holds them (alpha included), in device pixels.
QImage windowImage(QWidget* window) {
    QImage image =
        window->screen()->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_ARGB32);
    image.setDevicePixelRatio(window->devicePixelRatioF());
    return image;
}

// The pixel at a point given in device-independent pixels.
QColor pixelAt(const QImage& image, double x, double y) {
    const double ratio = image.devicePixelRatio();
    return image.pixelColor(static_cast<int>(x * ratio), static_cast<int>(y * ratio));
}

// A terminal of another process that has the focus, as the application receiving a dictation would.
class TargetWindow {
public:
    TargetWindow() {
        process_.start(QStringLiteral("xterm"),
                       {QStringLiteral("-class"), QStringLiteral("TalvexIslandTarget"),
                        QStringLiteral("-geometry"), QStringLiteral("60x12+80+300")});
        process_.waitForStarted(5000);
        waitUntil(
            [&] {
                id_ = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--class"),
                                                      QStringLiteral("TalvexIslandTarget")})
                          .section(QLatin1Char('\n'), 0, 0);
                return !id_.isEmpty();
            },
            10000);
    }
    ~TargetWindow() {
        process_.terminate();
        if (!process_.waitForFinished(3000)) {
            process_.kill();
            process_.waitForFinished(1000);
        }
    }
    QString id() const { return id_; }
    bool activate() {
        run(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), id_});
        // Both the window manager's idea (the active window) and the X server's (the input focus).
        return waitUntil([&] { return activeWindow() == id_ && focusWindow() == id_; }, 5000);
    }

private:
    QProcess process_;
    QString id_;
};

class IslandSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(target.id().isEmpty()) << "the target terminal did not appear";
        ASSERT_TRUE(target.activate()) << "the target terminal could not be activated";
    }
    TargetWindow target;
};

} // namespace

TEST_F(IslandSessionTest, IslandAppearsAndIsClickedWithoutTakingTheFocus) {
    RecordingIslandController island;
    island.show();
    QWidget* panel = island.panel();
    ASSERT_TRUE(waitUntil(
        [&] {
            return run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(panel->winId())})
                .contains(QStringLiteral("IsViewable"));
        },
        5000))
        << "the island never mapped";
    settle(300);
    EXPECT_EQ(activeWindow(), target.id()) << "showing the island moved the activation";
    EXPECT_EQ(focusWindow(), target.id()) << "showing the island moved the keyboard focus";
    EXPECT_EQ(QApplication::activeWindow(), nullptr);

    // Where the window manager put it: centred, 12 pixels below the top of the free area.
    const QRect logical =
        RecordingIslandController::placement(QGuiApplication::primaryScreen()->availableGeometry());
    const qreal ratio = panel->devicePixelRatioF();
    const QRect expected(logical.topLeft() * ratio, logical.size() * ratio);
    const QString info =
        run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(panel->winId())});
    EXPECT_TRUE(info.contains(QStringLiteral("Absolute upper-left X:  %1").arg(expected.x())))
        << info.toStdString();
    EXPECT_TRUE(info.contains(QStringLiteral("Absolute upper-left Y:  %1").arg(expected.y())))
        << info.toStdString();
    EXPECT_TRUE(info.contains(QStringLiteral("Width: %1").arg(expected.width()))) << info.toStdString();
    EXPECT_TRUE(info.contains(QStringLiteral("Height: %1").arg(expected.height()))) << info.toStdString();

    // A click on the island leaves the focus where it was.
    const QPoint centre = expected.center(); // xdotool speaks in device pixels
    run(QStringLiteral("xdotool"),
        {QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(centre.x()),
         QString::number(centre.y()), QStringLiteral("click"), QStringLiteral("1")});
    settle(400);
    EXPECT_EQ(activeWindow(), target.id()) << "clicking the island activated it";
    EXPECT_EQ(focusWindow(), target.id()) << "clicking the island took the keyboard focus";
    EXPECT_EQ(QApplication::activeWindow(), nullptr);

    // Hidden and shown again (the next dictation): still no activation.
    island.hide();
    settle(200);
    island.show();
    settle(400);
    EXPECT_EQ(activeWindow(), target.id());
    EXPECT_EQ(focusWindow(), target.id());
}

TEST_F(IslandSessionTest, IslandAsksForEveryDesktopTheTopLayerAndNoInput) {
    RecordingIslandController island;
    island.show();
    const WId window = island.panel()->winId();
    settle(300);
    EXPECT_TRUE(property(window, "_NET_WM_DESKTOP").endsWith(QStringLiteral("= 4294967295")))
        << property(window, "_NET_WM_DESKTOP").toStdString();
    EXPECT_TRUE(property(window, "_NET_WM_STATE").contains(QStringLiteral("_NET_WM_STATE_ABOVE")))
        << property(window, "_NET_WM_STATE").toStdString();
    EXPECT_TRUE(
        property(window, "WM_HINTS").contains(QStringLiteral("Client accepts input or input focus: False")))
        << property(window, "WM_HINTS").toStdString();
    // No frame: the window manager draws nothing around the capsule.
    EXPECT_TRUE(property(window, "_NET_FRAME_EXTENTS").endsWith(QStringLiteral("= 0, 0, 0, 0")))
        << property(window, "_NET_FRAME_EXTENTS").toStdString();

    // Window cycling (Alt+Tab in openbox) never lands on the island.
    for (int i = 0; i < 3; ++i) {
        run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("alt+Tab")});
        settle(250);
        EXPECT_NE(activeWindow(), QString::number(window)) << "window cycling activated the island";
        EXPECT_NE(focusWindow(), QString::number(window)) << "window cycling focused the island";
    }
    EXPECT_EQ(QApplication::activeWindow(), nullptr);
    ASSERT_TRUE(target.activate());

    // On another desktop the island stays on screen; so it does after a hide and show there.
    const QString desktops = run(QStringLiteral("xdotool"), {QStringLiteral("get_num_desktops")});
    if (desktops.toInt() < 2) {
        GTEST_SKIP() << "the window manager has a single desktop";
    }
    run(QStringLiteral("xdotool"), {QStringLiteral("set_desktop"), QStringLiteral("1")});
    settle(300);
    auto viewable = [&] {
        return run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window)})
            .contains(QStringLiteral("IsViewable"));
    };
    EXPECT_TRUE(viewable()) << "the island vanished with the desktop switch";
    island.hide();
    settle(200);
    island.show();
    EXPECT_TRUE(waitUntil(viewable, 5000)) << "the island did not come back on the second desktop";
    run(QStringLiteral("xdotool"), {QStringLiteral("set_desktop"), QStringLiteral("0")});
    settle(300);
    EXPECT_TRUE(viewable());
}

TEST_F(IslandSessionTest, IslandWindowHoldsTheTranslucentCapsuleAndItsLooks) {
    RecordingIslandController island;
    island.show();
    RecordingIslandView* view = island.islandView();
    // A voice-like level that rises and falls, frame by frame.
    auto phase = std::make_shared<int>(0);
    view->setJitter([phase] { return 0.12f * static_cast<float>(((*phase)++ * 37) % 21 - 10) / 10.0f; });
    for (int i = 0; i < 30; ++i) {
        island.setAudioLevel(0.15f + 0.8f * static_cast<float>(std::abs((i % 12) - 6)) / 6.0f);
        view->animateBars();
    }
    // The frame clock keeps the bars moving at a speaking level while the window settles.
    island.setAudioLevel(0.5f);
    view->setJitter(nullptr);
    settle(300);
    QImage image = windowImage(island.panel());
    ASSERT_EQ(image.size(), QSize(320, 36) * island.panel()->devicePixelRatio());
    EXPECT_EQ(pixelAt(image, 0, 0).alpha(), 0) << "the corner outside the capsule must be see-through";
    EXPECT_EQ(pixelAt(image, 319.5, 35.5).alpha(), 0);
    const QColor capsule = pixelAt(image, 5, 18);
    EXPECT_NEAR(capsule.alpha(), 217, 2) << "black at 0.85";
    EXPECT_LE(capsule.red() + capsule.green() + capsule.blue(), 3);
    // Bar 0 is red, bar 29 blue (sampled on the middle line, where every bar is).
    const QRectF first = RecordingIslandView::barRect(QSizeF(320, 36), 0, 0.1f);
    const QRectF last = RecordingIslandView::barRect(QSizeF(320, 36), 29, 0.1f);
    const QColor red = pixelAt(image, first.center().x(), first.center().y());
    const QColor blue = pixelAt(image, last.center().x(), last.center().y());
    EXPECT_GT(red.red(), red.blue() + 60) << "bar 0";
    EXPECT_GT(blue.blue(), blue.red() + 60) << "bar 29";
    saveArtefact(image, "island-recording.png");

    island.setTranscribing(true);
    view->advanceTranscribingDots();
    view->advanceTranscribingDots();
    settle(150);
    image = windowImage(island.panel());
    // The arc's purple stroke, left of the centred text, and white text in the middle.
    bool purple = false;
    for (double y = 10; y < 26 && !purple; y += 0.5) {
        for (double x = 15; x < 32 && !purple; x += 0.5) {
            const QColor c = pixelAt(image, x, y);
            purple = c.blue() > 150 && c.red() > 100 && c.green() < c.red();
        }
    }
    EXPECT_TRUE(purple) << "no arc";
    double whiteAt = -1;
    for (double x = 100; x < 220 && whiteAt < 0; x += 0.5) {
        for (double y = 8; y < 28; y += 0.5) {
            const QColor c = pixelAt(image, x, y);
            if (c.red() > 200 && c.green() > 200 && c.blue() > 200) {
                whiteAt = x;
                break;
            }
        }
    }
    EXPECT_GE(whiteAt, 0) << "no text";
    saveArtefact(image, "island-transcribing.png");
}

TEST_F(IslandSessionTest, PopoverShowsFlagsClosesOnAClickElsewhereAndStaysOnScreen) {
    fakes::Rig rig;
    rig.seedApiKey(QStringLiteral("gsk_good"));
    rig.store->setValue(QStringLiteral("dictation.language"), QStringLiteral("de"));
    rig.store->setValue(QStringLiteral("dictation.recentLanguages"),
                        QStringList{QStringLiteral("en"), QStringLiteral("fr")});
    AppModel model(rig.dependencies());
    model.showError(QStringLiteral("Transcription failed: the service did not answer within 60 seconds."),
                    false);
    MenuBarPopover popover(model);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // An icon in the top right corner, as a panel's tray would hold it.
    const QRect icon(screen.right() - 60, 0, 24, 24);
    popover.toggle(icon);
    ASSERT_TRUE(waitUntil([&] { return popover.isVisible(); }, 5000));
    settle(400);
    EXPECT_EQ(popover.width(), 280);
    EXPECT_EQ(popover.geometry().top(), icon.bottom() + 1 + MenuBarPopover::gap);
    EXPECT_LE(popover.geometry().right(), screen.right());

    // The screenshot comes from the screen itself: the popover is opaque.
    QImage shot = QGuiApplication::primaryScreen()
                      ->grabWindow(0, popover.x(), popover.y(), popover.width(), popover.height())
                      .toImage();
    shot.setDevicePixelRatio(popover.devicePixelRatioF());
    saveArtefact(shot, "popover-idle-error.png");

    // The flag before the language name is drawn in colour by the emoji font.
    QComboBox* picker = popover.content()->languagePicker();
    const QRect pickerArea(picker->mapTo(&popover, QPoint(0, 0)), picker->size());
    int colourful = 0;
    for (int y = pickerArea.top(); y <= pickerArea.bottom(); ++y) {
        for (int x = pickerArea.left(); x < pickerArea.left() + 40; ++x) {
            const QColor c = pixelAt(shot, x, y);
            colourful += c.hsvSaturation() > 120 && c.value() > 80 ? 1 : 0;
        }
    }
    EXPECT_GT(colourful, 20) << "no coloured flag in the language picker";

    // The popover has the keyboard while open, without taking the focus from the terminal for good.
    run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")});
    EXPECT_TRUE(waitUntil([&] { return !popover.isVisible(); }, 3000)) << "Escape did not reach the popover";
    settle(200);
    EXPECT_EQ(activeWindow(), target.id());
    EXPECT_EQ(focusWindow(), target.id()) << "the focus did not return to the terminal";
    popover.toggle(icon);
    ASSERT_TRUE(waitUntil([&] { return popover.isVisible(); }, 5000));
    settle(200);

    // A click on the terminal closes the popover.
    run(QStringLiteral("xdotool"),
        {QStringLiteral("mousemove"), QStringLiteral("--sync"), QStringLiteral("200"), QStringLiteral("400"),
         QStringLiteral("click"), QStringLiteral("1")});
    EXPECT_TRUE(waitUntil([&] { return !popover.isVisible(); }, 3000)) << "a click elsewhere left it open";

    // Without an icon position it opens at the pointer, kept on screen.
    // (xdotool speaks in device pixels.)
    const QPoint corner = (screen.bottomRight() - QPoint(2, 2)) * popover.devicePixelRatioF();
    run(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--sync"),
                                    QString::number(corner.x()), QString::number(corner.y())});
    settle(100);
    popover.toggle(QRect());
    ASSERT_TRUE(waitUntil([&] { return popover.isVisible(); }, 5000));
    settle(200);
    EXPECT_TRUE(screen.contains(popover.frameGeometry())) << "off screen at the pointer";
    EXPECT_EQ(popover.geometry().right(), screen.right());
    popover.toggle(QRect());
    EXPECT_FALSE(popover.isVisible());
}
