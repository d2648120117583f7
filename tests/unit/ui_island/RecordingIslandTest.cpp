/*
 * Checks the recording island at three depths: static geometry and text functions against worked
 * numbers, the view by stepping it and reading rendered pixels, and the controller that owns the
 * panel. The view has two looks, scrolling bars and a transcribing text with a turning arc; the
 * first is moved by the frame clock, the second by the dot timer, and hiding stops both. Most
 * tests replace chance and time with a fixed jitter or clock and call animateBars() or
 * advanceTranscribingDots() themselves. The last ones let the event loop run to see the real
 * timers start, tick and stop.
 */
#include "ui/island/RecordingIslandController.h"
#include "ui/island/RecordingIslandView.h"

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <cmath>
#include <limits>
#include <numbers>

using namespace talvex;

namespace {

// Standard size of the island in logical pixels; the worked numbers in the geometry tests hold for
// this size.
const QSizeF islandSize(320, 36);

// A jitter source that hands out a fixed list of values, then repeats the last one.
RecordingIslandView::Jitter scriptedJitter(std::vector<float> values) {
    auto index = std::make_shared<std::size_t>(0);
    return [values = std::move(values), index] {
        const float value = values[std::min(*index, values.size() - 1)];
        ++*index;
        return value;
    };
}

// Draws the widget as a screen of the given ratio would: at ratio 2 the 320 x 36 island fills 640
// x 72 device pixels. The widget need not be shown.
QImage render(QWidget& widget, qreal devicePixelRatio = 1.0) {
    QImage image((QSizeF(widget.size()) * devicePixelRatio).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    // A new QImage holds undefined pixels, so without this the corners outside the capsule could
    // not be checked for transparency.
    image.fill(Qt::transparent);
    widget.render(&image);
    return image.convertToFormat(QImage::Format_ARGB32);
}

// The colour `top` (straight alpha) composited over `bottom` (straight alpha).
QColor over(const QColor& top, const QColor& bottom) {
    const double a = top.alphaF() + bottom.alphaF() * (1 - top.alphaF());
    auto channel = [&](double t, double b) {
        return (t * top.alphaF() + b * bottom.alphaF() * (1 - top.alphaF())) / a;
    };
    return QColor::fromRgbF(static_cast<float>(channel(top.redF(), bottom.redF())),
                            static_cast<float>(channel(top.greenF(), bottom.greenF())),
                            static_cast<float>(channel(top.blueF(), bottom.blueF())), static_cast<float>(a));
}

// Compares the 8-bit channels one by one without ending the test, so a single run reports each
// channel that is off.
void expectColourNear(const QColor& actual, const QColor& expected, int tolerance, const char* what) {
    EXPECT_NEAR(actual.red(), expected.red(), tolerance) << what;
    EXPECT_NEAR(actual.green(), expected.green(), tolerance) << what;
    EXPECT_NEAR(actual.blue(), expected.blue(), tolerance) << what;
    EXPECT_NEAR(actual.alpha(), expected.alpha(), tolerance) << what;
}

// The bar colours the design names at known places (straight alpha 0.9): red A at bar 0, purple B at the
// middle (t = 0.5), blue C at bar 29, and in between mixes of the two anchors around them.
struct BarColour {
    int index;
    QColor colour;
};
// The place t is index / 29. With an even number of bars none sits exactly on B: bar 14 is at
// 0.483 and bar 15 at 0.517, which is why both are listed.
const BarColour designBarColours[] = {
    {0, QColor::fromRgbF(0.91f, 0.4f, 0.4f, 0.9f)},       // A
    {7, QColor::fromRgbF(0.7603f, 0.4f, 0.5931f, 0.9f)},  // t 0.241: half-way from A to B
    {14, QColor::fromRgbF(0.6107f, 0.4f, 0.7862f, 0.9f)}, // t 0.483: nearly B
    {15, QColor::fromRgbF(0.5931f, 0.4f, 0.8024f, 0.9f)}, // t 0.517: just past B, towards C
    {22, QColor::fromRgbF(0.4966f, 0.4f, 0.8362f, 0.9f)}, // t 0.759: half-way from B to C
    {29, QColor::fromRgbF(0.4f, 0.4f, 0.87f, 0.9f)},      // C
};
// Black at 0.85.
const QColor designCapsule = QColor::fromRgbF(0, 0, 0, 0.85f);

// Holds a view at the standard size that is not shown. Its clocks therefore stand still and the
// bars move just when a test calls animateBars(); tests about timers call show() first.
class IslandViewTest : public ::testing::Test {
protected:
    IslandViewTest() { view.resize(islandSize.toSize()); }
    RecordingIslandView view;
};

} // namespace

// --- Placement -------------------------------------------------------------------------------------------

TEST(RecordingIslandPlacement, CentredTwelvePixelsBelowTheTopOfTheAvailableArea) {
    struct Case {
        QRect available;
        QRect expected;
    };
    // The left edge is the area's left plus half of its width less 320, the top is the area's top
    // plus 12. For the second case that is 64 + (1216 - 320) / 2 = 512 and 28 + 12 = 40; for the
    // narrow one (300 - 320) / 2 = -10.
    const Case cases[] = {
        {{0, 0, 1280, 800}, {480, 12, 320, 36}},
        // A top panel of 28 pixels and a left dock of 64: the island follows the available area.
        {{64, 28, 1216, 772}, {512, 40, 320, 36}},
        // A second screen to the right of the first.
        {{1920, 0, 2560, 1440}, {3040, 12, 320, 36}},
        // An area narrower than the island still centres it (spilling over both sides).
        {{0, 0, 300, 200}, {-10, 12, 320, 36}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RecordingIslandController::placement(c.available), c.expected) << c.available.x();
    }
}

// The panel is made by the first show() and kept from then on, so the calls that may come earlier
// have to cope with there being neither panel nor view.
TEST(RecordingIslandController, CreatesOnePanelOnFirstShowAndPlacesItEveryTime) {
    RecordingIslandController controller;
    EXPECT_EQ(controller.panel(), nullptr);
    EXPECT_EQ(controller.islandView(), nullptr);
    // Before the first show, levels and the transcribing look go nowhere and break nothing.
    controller.setAudioLevel(0.7f);
    controller.setTranscribing(true);
    controller.hide();
    EXPECT_EQ(controller.panel(), nullptr);

    controller.show();
    QWidget* panel = controller.panel();
    ASSERT_NE(panel, nullptr);
    ASSERT_NE(controller.islandView(), nullptr);
    const QRect expected =
        RecordingIslandController::placement(QGuiApplication::primaryScreen()->availableGeometry());
    EXPECT_EQ(panel->geometry(), expected);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_EQ(controller.islandView()->geometry(), QRect(0, 0, 320, 36)) << "the view fills the panel";

    // Moved away by someone, hidden and shown again: the same panel, put back in place.
    panel->move(5, 5);
    controller.hide();
    EXPECT_FALSE(panel->isVisible());
    controller.show();
    // The pointer shows that the panel is reused, the geometry that placing it belongs to every
    // show() and not to its creation; otherwise it would come back at 5, 5.
    EXPECT_EQ(controller.panel(), panel);
    EXPECT_EQ(panel->geometry(), expected);
}

// The panel is a translucent window: around the capsule's rounded ends the desktop shows through. That
// the window system never focuses it (shown or clicked), keeps it above other windows and on every
// desktop, and draws no frame around it is checked in the desktop session: the offscreen platform here
// activates every window it shows and has no window manager.
TEST(RecordingIslandController, PanelShowsTheDesktopAroundTheCapsule) {
    RecordingIslandController controller;
    controller.show();
    QWidget* panel = controller.panel();
    // grab() delivers device pixels, so on a scaled screen the image is larger than 320 x 36; the
    // helper below takes logical coordinates and scales them by the same ratio.
    QImage image = panel->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    image.setDevicePixelRatio(panel->devicePixelRatioF());
    const qreal ratio = image.devicePixelRatio();
    ASSERT_EQ(image.size(), QSize(320, 36) * ratio);
    auto pixel = [&](double x, double y) {
        return image.pixelColor(static_cast<int>(x * ratio), static_cast<int>(y * ratio));
    };
    EXPECT_EQ(pixel(0.5, 0.5).alpha(), 0) << "the top-left corner hides the desktop";
    EXPECT_EQ(pixel(319.5, 35.5).alpha(), 0) << "the bottom-right corner hides the desktop";
    // The point lies inside the capsule but above the bars, whose area starts at y 6, so nothing
    // but the capsule's own alpha is measured.
    EXPECT_EQ(pixel(160, 2).alpha(), designCapsule.alpha()) << "the capsule is not black at 0.85";
}

TEST(RecordingIslandController, ShowReturnsToTheBarsAndStopsTheDotTimer) {
    RecordingIslandController controller;
    controller.show();
    RecordingIslandView* view = controller.islandView();
    controller.setTranscribing(true);
    view->advanceTranscribingDots();
    // These three make sure that the starting point is right: dot timer on and frame clock off,
    // the reverse of what has to hold after the next show().
    ASSERT_TRUE(view->isTranscribing());
    ASSERT_TRUE(view->transcribingTimer().isActive());
    ASSERT_FALSE(view->frameClock().isRunning());

    // The panel is still visible, so Qt sends no show event this time; the return to the bars has
    // to come from the controller's show() itself.
    controller.show();
    EXPECT_FALSE(view->isTranscribing());
    EXPECT_FALSE(view->transcribingTimer().isActive());
    EXPECT_TRUE(view->frameClock().isRunning());
    EXPECT_EQ(view->transcribingDots(), 1) << "the dots keep their value, as the look no longer shows them";
}

TEST(RecordingIslandController, LevelsReachTheViewAndSurviveHiding) {
    RecordingIslandController controller;
    controller.show();
    RecordingIslandView* view = controller.islandView();
    // With no jitter each new bar equals the level, so five frames put five bars of 0.6 at the
    // right end, behind 25 low ones.
    view->setJitter([] { return 0.0f; });
    controller.setAudioLevel(0.6f);
    for (int i = 0; i < 5; ++i) {
        view->animateBars();
    }
    // A copy, so that it keeps the state from before hiding whatever happens to the view's own
    // values.
    const std::vector<float> before = view->barValues();
    controller.hide();
    controller.show();
    EXPECT_EQ(view->barValues(), before);
    EXPECT_FLOAT_EQ(view->audioLevel(), 0.6f);
}

// --- Bars ------------------------------------------------------------------------------------------------

TEST_F(IslandViewTest, StartsWithThirtyLowBarsAndNoLevel) {
    EXPECT_EQ(view.barValues(), std::vector<float>(30, 0.1f));
    EXPECT_EQ(view.audioLevel(), 0.0f);
    EXPECT_FALSE(view.isTranscribing());
    EXPECT_EQ(view.transcribingDots(), 0);
}

TEST_F(IslandViewTest, NewBarIsLevelPlusJitterClampedToTheBarRange) {
    struct Case {
        float level;
        float jitter;
        float expected;
    };
    // The level and the jitter are added first and the sum is then held to 0.1..1: 0.5 - 0.12
    // gives 0.38, while 1.0 + 0.12 ends at 1. NaN needs care of its own, because it fails every
    // comparison and would pass through a plain std::clamp unchanged.
    const Case cases[] = {
        {0.5f, 0.0f, 0.5f},
        {0.5f, 0.12f, 0.62f},
        {0.5f, -0.12f, 0.38f},
        {0.0f, 0.05f, 0.1f},   // at or below 0.1: 0.1
        {0.05f, 0.05f, 0.1f},  // exactly 0.1
        {0.05f, 0.06f, 0.11f}, // just above
        {1.0f, 0.12f, 1.0f},   // above 1.0: 1.0
        {1.0f, -0.12f, 0.88f},
        {0.0f, -0.12f, 0.1f},
        {std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.1f},
        {std::numeric_limits<float>::infinity(), 0.0f, 1.0f},
        {-std::numeric_limits<float>::infinity(), 0.0f, 0.1f},
    };
    for (const Case& c : cases) {
        view.setAudioLevel(c.level);
        view.setJitter([&c] { return c.jitter; });
        view.animateBars();
        // The newest bar is the last one; the rest of the row still holds the results of earlier
        // cases.
        EXPECT_FLOAT_EQ(view.barValues().back(), c.expected) << c.level << " + " << c.jitter;
    }
}

TEST_F(IslandViewTest, BarsScrollLeftOnePlacePerFrame) {
    view.setAudioLevel(0.0f);
    // At level 0 a bar is the jitter itself, and all three values lie above 0.1, so the clamp
    // leaves them as they are and they can be recognised in the row.
    view.setJitter(scriptedJitter({0.2f, 0.3f, 0.4f}));
    for (int i = 0; i < 3; ++i) {
        view.animateBars();
    }
    // Three frames push three old bars out on the left, leaving 27 at the starting value with the
    // new ones after them in the order they came.
    std::vector<float> expected(27, 0.1f);
    expected.insert(expected.end(), {0.2f, 0.3f, 0.4f});
    ASSERT_EQ(view.barValues().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_FLOAT_EQ(view.barValues()[i], expected[i]) << i;
    }
}

TEST_F(IslandViewTest, ManyFramesWithTheSystemJitterStayInRangeAndKeepThirtyBars) {
    struct Case {
        float level;
        float low;
        float high;
    };
    // Silence gives 0.1 to 0.12; the capture's floor 0.05 gives 0.1 to 0.17; full level 0.88 to 1.
    const Case cases[] = {
        {0.0f, 0.1f, 0.12f}, {0.05f, 0.1f, 0.17f}, {1.0f, 0.88f, 1.0f}, {0.5f, 0.38f, 0.62f}};
    for (const Case& c : cases) {
        // Passing null puts the view back on its own random source, which adds up to 0.12 either
        // way: at level 0.5 the bars run from 0.38 to 0.62.
        view.setJitter(nullptr);
        view.setAudioLevel(c.level);
        // Both start outside the range of the bars, so the first value replaces them.
        float seenLow = 2;
        float seenHigh = -1;
        for (int frame = 0; frame < 3000; ++frame) {
            view.animateBars();
            ASSERT_EQ(view.barValues().size(), 30u);
            const float v = view.barValues().back();
            // The small margin is for float rounding in the sum. A fatal assertion ends the test
            // at the first bad frame instead of reporting thousands.
            ASSERT_GE(v, c.low - 1e-6f) << "level " << c.level;
            ASSERT_LE(v, c.high + 1e-6f) << "level " << c.level;
            seenLow = std::min(seenLow, v);
            seenHigh = std::max(seenHigh, v);
        }
        // The jitter really is random and spans (nearly) its whole range where no clamp cuts it.
        if (c.level == 0.5f) {
            // If the jitter is spread evenly, the lowest 0.02 of the 0.24 range is a twelfth of
            // it, so 3000 frames that all miss it are practically impossible. The other levels are
            // cut by the clamp and prove nothing about the spread.
            EXPECT_LT(seenLow, 0.40f);
            EXPECT_GT(seenHigh, 0.60f);
        }
    }
}

TEST_F(IslandViewTest, TranscribingLookFreezesTheBars) {
    // Level and jitter add up to 0.5, well away from the starting 0.1, so even one bar that
    // slipped in would change the row.
    view.setJitter([] { return 0.3f; });
    view.setAudioLevel(0.2f);
    view.setTranscribing(true);
    const std::vector<float> before = view.barValues();
    for (int i = 0; i < 10; ++i) {
        view.animateBars();
    }
    EXPECT_EQ(view.barValues(), before);
}

TEST(RecordingIslandGeometry, BarAreaAndBarRectsOnTheStandardIsland) {
    EXPECT_EQ(RecordingIslandView::barArea(islandSize), QRectF(12, 6, 296, 24));
    // Each of the 30 bars has a slot of 296 / 30, about 9.87, and leaves 0.75 free on both sides:
    // bar 0 starts at 12 + 0.75 and is 9.87 - 1.5 = 8.37 wide.
    const double slot = 296.0 / 30;
    const QRectF bar0 = RecordingIslandView::barRect(islandSize, 0, 1.0f);
    EXPECT_DOUBLE_EQ(bar0.x(), 12.75);
    EXPECT_NEAR(bar0.width(), 8.37, 0.01);
    EXPECT_DOUBLE_EQ(bar0.y(), 6);
    EXPECT_DOUBLE_EQ(bar0.height(), 24);
    const QRectF bar29 = RecordingIslandView::barRect(islandSize, 29, 0.5f);
    EXPECT_DOUBLE_EQ(bar29.x(), 12 + slot * 29 + 0.75);
    // QRectF's right() is x plus width, so the edge comes out exactly; the integer QRect would
    // give one less.
    EXPECT_DOUBLE_EQ(bar29.right(), 12 + 296 - 0.75);
    // Bars are centred vertically.
    EXPECT_DOUBLE_EQ(bar29.height(), 12);
    // Half a level is half of the 24 pixels, 12 high, and centring it in the area gives 6 + (24 -
    // 12) / 2 = 12.
    EXPECT_DOUBLE_EQ(bar29.y(), 12);
    const QRectF low = RecordingIslandView::barRect(islandSize, 3, 0.1f);
    EXPECT_NEAR(low.center().y(), 18, 1e-9);
}

TEST(RecordingIslandGeometry, GradientRunsFromRedThroughPurpleToBlue) {
    for (const BarColour& bar : designBarColours) {
        const QColor colour = RecordingIslandView::barColor(bar.index);
        // The table has four decimals and QColor stores 16 bits per channel, so neither rounding
        // reaches this tolerance.
        EXPECT_NEAR(colour.redF(), bar.colour.redF(), 1e-4) << bar.index;
        EXPECT_NEAR(colour.greenF(), bar.colour.greenF(), 1e-4) << bar.index;
        EXPECT_NEAR(colour.blueF(), bar.colour.blueF(), 1e-4) << bar.index;
        EXPECT_NEAR(colour.alphaF(), bar.colour.alphaF(), 1e-4) << bar.index;
    }
}

TEST_F(IslandViewTest, DrawsTheCapsuleAndGradientBarsAtEveryPixelRatio) {
    view.setJitter([] { return 0.0f; });
    view.setAudioLevel(1.0f);
    // Thirty frames replace every starting bar by one of full height; with fewer, the first bars
    // of the table would still be low.
    for (int i = 0; i < 30; ++i) {
        view.animateBars();
    }
    const QColor capsule = designCapsule;
    for (const qreal dpr : {1.0, 2.0}) {
        const QImage image = render(view, dpr);
        ASSERT_EQ(image.size(), (islandSize * dpr).toSize());
        auto pixel = [&](double x, double y) {
            return image.pixelColor(static_cast<int>(x * dpr), static_cast<int>(y * dpr));
        };
        // Outside the capsule's rounded ends nothing is drawn; inside, black at 0.85.
        EXPECT_EQ(pixel(0.5, 0.5).alpha(), 0) << dpr;
        expectColourNear(pixel(4, 18), capsule, 2, "capsule between the left end and the bars");
        expectColourNear(pixel(160, 2), capsule, 2, "capsule above the bars");
        for (const BarColour& design : designBarColours) {
            const QRectF bar = RecordingIslandView::barRect(islandSize, design.index, 1.0f);
            // The bars are translucent and the capsule shows through, so a rendered pixel has to
            // match the blend and not the table's colour.
            const QColor expected = over(design.colour, capsule);
            expectColourNear(pixel(bar.center().x(), bar.center().y()), expected, 2, "bar colour");
            // The gap between two slots shows the capsule (a whole device pixel of it only at ratio 2).
            if (dpr == 2.0) {
                expectColourNear(pixel(bar.left() - 0.7, bar.center().y()), capsule, 2,
                                 "gap left of the bar");
            }
        }
    }
}

// --- Transcribing look -------------------------------------------------------------------------------------

TEST(RecordingIslandGeometry, TranscribingTextsAndArcAngles) {
    const char* texts[] = {"Transcribing", "Transcribing.", "Transcribing..", "Transcribing..."};
    for (int dots = 0; dots < 4; ++dots) {
        EXPECT_EQ(RecordingIslandView::transcribingText(dots), QString::fromLatin1(texts[dots]));
        EXPECT_EQ(RecordingIslandView::arcStartAngle(dots), dots * 90);
    }
    EXPECT_EQ(RecordingIslandView::arcSpan, 270);
    EXPECT_EQ(RecordingIslandView::arcSquare(islandSize), QRectF(16, 11, 14, 14));
    EXPECT_EQ(RecordingIslandView::arcCircle(islandSize).center(), QPointF(23, 18));
    EXPECT_EQ(RecordingIslandView::arcCircle(islandSize).width(), 12);
    EXPECT_EQ(RecordingIslandView::transcribingFont().pixelSize(), 13);
    EXPECT_EQ(RecordingIslandView::transcribingFont().weight(), QFont::Medium);
}

// Walks once through all four states and back to the first, checking in the rendered image where
// the arc is open and how wide the text is. The steps are made by hand; the real timer would need
// the event loop, which nothing here runs.
TEST_F(IslandViewTest, DotsAndArcTurnAQuarterPerStep) {
    view.show();
    view.setTranscribing(true);
    EXPECT_EQ(view.transcribingDots(), 0);
    EXPECT_TRUE(view.transcribingTimer().isActive());
    EXPECT_EQ(view.transcribingTimer().interval(), 400);

    // Screen directions (y down) of the middle of each quarter of the circle, anticlockwise from the
    // top-right quarter; the arc's gap sits in quarter (3 + dots) mod 4, i.e. bottom-right at dots 0.
    const double diagonal = 6 / std::numbers::sqrt2;
    const QPointF quarterMiddles[] = {
        {diagonal, -diagonal}, {-diagonal, -diagonal}, {-diagonal, diagonal}, {diagonal, diagonal}};
    // The most purple pixel near a point of the circle (the 2-pixel line is antialiased).
    auto bluestNear = [](const QImage& image, QPointF at) {
        int bluest = 0;
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                bluest = std::max(bluest, image.pixelColor(at.toPoint() + QPoint(dx, dy)).blue());
            }
        }
        return bluest;
    };
    const int arcBlue = RecordingIslandView::arcColor().blue(); // 204, a little less over black
    const int expectedDots[] = {0, 1, 2, 3, 0};
    int previousTextWidth = 0;
    for (int step = 0; step < 5; ++step) {
        ASSERT_EQ(view.transcribingDots(), expectedDots[step]);
        const QImage image = render(view);
        // The arc covers 270 degrees anticlockwise from dots * 90, which leaves the quarter just
        // before its start open. At one dot it starts at 90 degrees, so quarter 0, the top right,
        // is the gap.
        const int gapQuarter = (3 + expectedDots[step]) % 4;
        for (int quarter = 0; quarter < 4; ++quarter) {
            const int blue = bluestNear(image, QPointF(23, 18) + quarterMiddles[quarter]);
            if (quarter == gapQuarter) {
                EXPECT_LT(blue, 20) << "the arc's gap, step " << step << ", quarter " << quarter;
            } else {
                EXPECT_GT(blue, arcBlue * 3 / 4) << "the arc, step " << step << ", quarter " << quarter;
            }
        }
        // The text is centred in the whole island and grows by one dot per step.
        int left = 320;
        int right = -1;
        for (int y = 0; y < 36; ++y) {
            for (int x = 40; x < 320; ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.red() > 150 && c.green() > 150 && c.blue() > 150) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
            }
        }
        ASSERT_GE(right, left) << "no text drawn";
        EXPECT_NEAR((left + right) / 2.0, 160, 3) << "step " << step;
        // Skips the first step, which has nothing to compare with, and the last, where the dots
        // are back at 0 and the text gets shorter.
        if (step > 0 && expectedDots[step] > 0) {
            EXPECT_GT(right - left, previousTextWidth);
        }
        previousTextWidth = right - left;
        view.advanceTranscribingDots();
    }
}

TEST_F(IslandViewTest, RepeatedTranscribingRestartsTheDotsWithASingleTimer) {
    view.show();
    view.setTranscribing(true);
    view.advanceTranscribingDots();
    view.advanceTranscribingDots();
    // The dots stand at 2 here, so a call in the transcribing look has to start them over and not
    // merely leave them running.
    view.setTranscribing(true);
    view.setTranscribing(true);
    view.setTranscribing(true);
    EXPECT_EQ(view.transcribingDots(), 0);
    EXPECT_TRUE(view.transcribingTimer().isActive());
    // Three timers would all fire in the same pass and move the dots by three.
    QTRY_VERIFY_WITH_TIMEOUT(view.transcribingDots() != 0, 5000);
    // The wait above returns soon after the first step, well inside the 400 ms before a second one
    // is due, so a single timer is seen at exactly 1.
    EXPECT_EQ(view.transcribingDots(), 1);
}

TEST_F(IslandViewTest, LeavingTheTranscribingLookStopsTheDotsButKeepsThem) {
    view.show();
    view.setTranscribing(true);
    view.advanceTranscribingDots();
    view.advanceTranscribingDots();
    // Entering the look resets the dots, leaving it does not: the count stays at 2 while the dot
    // timer gives way to the frame clock.
    view.setTranscribing(false);
    EXPECT_FALSE(view.transcribingTimer().isActive());
    EXPECT_EQ(view.transcribingDots(), 2);
    EXPECT_TRUE(view.frameClock().isRunning());
}

// --- Elapsed time (a recording that runs until the shortcut is pressed again) -----------------------------

TEST(RecordingIslandGeometry, ElapsedTimeIsMinutesAndTwoDigitSecondsInItsOwnRoom) {
    struct Case {
        qint64 milliseconds;
        const char* text;
    };
    // Parts of a second are dropped, not rounded, so 599'999 is still 9:59. Minutes go on past 60
    // with no hours, and a negative time, as from a clock set back, reads 0:00.
    const Case cases[] = {{0, "0:00"},       {999, "0:00"},      {1000, "0:01"},        {65'000, "1:05"},
                          {599'999, "9:59"}, {600'000, "10:00"}, {7'200'000, "120:00"}, {-20, "0:00"}};
    for (const Case& c : cases) {
        EXPECT_EQ(RecordingIslandView::elapsedText(c.milliseconds), QString::fromLatin1(c.text))
            << c.milliseconds;
    }
    // The longest time the limit allows fits its room, and the bars end before it.
    EXPECT_LE(
        QFontMetricsF(RecordingIslandView::transcribingFont()).horizontalAdvance(QStringLiteral("120:00")),
        RecordingIslandView::elapsedTimeWidth);
    const QRectF time = RecordingIslandView::elapsedTimeRect(islandSize);
    // 308 is 12 + 296, the right edge of the full bar area: the time takes the place of the last
    // bars and keeps the same margin.
    EXPECT_DOUBLE_EQ(time.right(), 308);
    EXPECT_LT(RecordingIslandView::barRect(islandSize, 29, 1.0f, true).right(), time.left());
    EXPECT_EQ(RecordingIslandView::barArea(islandSize, false), RecordingIslandView::barArea(islandSize))
        << "the bars of a held recording keep their place";
}

TEST_F(IslandViewTest, ElapsedTimeIsDrawnRightOfNarrowerBarsOnlyWhenShown) {
    qint64 now = 50'000;
    // The view reads the variable through the reference, so time passes just when the test adds to
    // it. It starts at 50'000 to show that the elapsed time is a difference and not the clock's
    // own value.
    view.setClock([&now] { return now; });
    view.setJitter([] { return 0.0f; });
    view.setAudioLevel(1.0f);
    for (int i = 0; i < 30; ++i) {
        view.animateBars();
    }
    const QRectF time = RecordingIslandView::elapsedTimeRect(islandSize);
    // Counts the pixels with all three channels above 150. The bars have a green of 0.4, about 93
    // when blended with the capsule, so even a full-height bar in the area counts as nothing.
    auto whiteIn = [](const QImage& image, const QRectF& area) {
        int white = 0;
        for (int y = int(area.top()); y < int(area.bottom()); ++y) {
            for (int x = int(area.left()); x < int(area.right()); ++x) {
                const QColor c = image.pixelColor(x, y);
                white += c.red() > 150 && c.green() > 150 && c.blue() > 150;
            }
        }
        return white;
    };
    // Looks for the bar where it belongs with or without the time: the same index sits at a
    // different place, since the slots shrink.
    auto barAt = [](const QImage& image, int index, bool withTime) {
        return image.pixelColor(
            RecordingIslandView::barRect(islandSize, index, 1.0f, withTime).center().toPoint());
    };

    const QImage held = render(view);
    EXPECT_EQ(view.elapsedTimeText(), QString());
    EXPECT_EQ(whiteIn(held, time), 0) << "a held recording shows no time";
    expectColourNear(barAt(held, 29, false), over(RecordingIslandView::barColor(29), designCapsule), 2,
                     "the last bar at the right end");

    view.setElapsedTimeShown(true);
    EXPECT_EQ(view.elapsedTimeText(), QStringLiteral("0:00"));
    // 65'400 ms after it was shown; the 400 ms are dropped, so the text is 1:05.
    now += 65'400;
    EXPECT_EQ(view.elapsedTimeText(), QStringLiteral("1:05"));
    const QImage toggled = render(view);
    EXPECT_GT(whiteIn(toggled, time), 20) << "no time drawn";
    expectColourNear(barAt(toggled, 29, true), over(RecordingIslandView::barColor(29), designCapsule), 2,
                     "the last bar left of the time");
    expectColourNear(toggled.pixelColor(time.center().toPoint() + QPoint(0, 14)), designCapsule, 2,
                     "below the time only the capsule");

    // Shown again, the time starts from zero; hidden, the bars take the whole width again.
    now += 1000;
    // Calling this while the time is already shown sets a new start; without that the text would
    // go on to 1:06.
    view.setElapsedTimeShown(true);
    EXPECT_EQ(view.elapsedTimeText(), QStringLiteral("0:00"));
    view.setElapsedTimeShown(false);
    EXPECT_EQ(whiteIn(render(view), time), 0);
    EXPECT_EQ(view.barValues().size(), 30u);
}

TEST(RecordingIslandController, ShowWithElapsedTimeShowsTheTimeAndAPlainShowDoesNot) {
    RecordingIslandController controller;
    // A first show through this call has to create the panel just as show() does.
    controller.showWithElapsedTime();
    ASSERT_NE(controller.islandView(), nullptr);
    EXPECT_TRUE(controller.panel()->isVisible());
    EXPECT_TRUE(controller.islandView()->isElapsedTimeShown());
    controller.setTranscribing(true);
    EXPECT_TRUE(controller.islandView()->isTranscribing());
    controller.hide();
    // The elapsed time and the transcribing look are both left switched on above, and the panel
    // and view are reused, so a plain show() must clear both.
    controller.show();
    EXPECT_FALSE(controller.islandView()->isElapsedTimeShown());
    EXPECT_FALSE(controller.islandView()->isTranscribing());
}

// --- Clocks ----------------------------------------------------------------------------------------------

TEST_F(IslandViewTest, FrameClockRunsOnlyWhileTheBarsAreOnScreen) {
    EXPECT_FALSE(view.frameClock().isRunning()) << "a view never shown costs nothing";
    view.setAudioLevel(0.5f);
    view.show();
    EXPECT_TRUE(view.frameClock().isRunning());
    const qreal rate = view.screen()->refreshRate();
    // A screen's rate is used if it lies in 1..1000, otherwise 60, because an offscreen or virtual
    // screen may report something unusable.
    EXPECT_DOUBLE_EQ(view.frameClock().refreshRate(), rate >= 1 && rate <= 1000 ? rate : 60.0);
    QTRY_VERIFY_WITH_TIMEOUT(view.frameClock().ticks() >= 3, 5000);
    // At level 0.5 even the lowest jitter gives 0.38, so each frame adds a bar that differs from
    // the starting 0.1 and chance cannot make the rows equal.
    EXPECT_NE(view.barValues(), std::vector<float>(30, 0.1f)) << "the clock moves the bars";

    view.setTranscribing(true);
    // Visible is not enough: the clock needs the view on screen and the bars look at the same
    // time.
    EXPECT_FALSE(view.frameClock().isRunning()) << "frozen bars need no frames";
    view.setTranscribing(false);
    EXPECT_TRUE(view.frameClock().isRunning());

    view.hide();
    EXPECT_FALSE(view.frameClock().isRunning());
    EXPECT_FALSE(view.transcribingTimer().isActive());
    // Taken after hide() and compared after a real wait: at 60 frames a second about 15 would fit
    // into the 250 ms if the clock still ran.
    const quint64 ticks = view.frameClock().ticks();
    const std::vector<float> bars = view.barValues();
    QTest::qWait(250);
    EXPECT_EQ(view.frameClock().ticks(), ticks) << "a hidden island woke up";
    EXPECT_EQ(view.barValues(), bars);

    view.show();
    EXPECT_TRUE(view.frameClock().isRunning());
}

TEST_F(IslandViewTest, HiddenTranscribingIslandRunsNoDotTimer) {
    view.show();
    view.setTranscribing(true);
    view.hide();
    EXPECT_FALSE(view.transcribingTimer().isActive());
    // While hidden, the call changes the look and resets the dots but must not start the timer;
    // the next show() starts it, since the look is remembered.
    view.setTranscribing(true);
    EXPECT_FALSE(view.transcribingTimer().isActive());
    EXPECT_EQ(view.transcribingDots(), 0);
    view.show();
    EXPECT_TRUE(view.transcribingTimer().isActive());
}

TEST(FrameClock, AveragesToTheRequestedRate) {
    FrameClock clock;
    // start() on a running clock takes over the new rate, so the calls follow each other without a
    // stop(). Rates of 0 and 5000 lie outside the accepted range and become 60.
    clock.start(0);
    EXPECT_DOUBLE_EQ(clock.refreshRate(), 60.0) << "a rate the server could not tell falls back to 60";
    clock.start(5000);
    EXPECT_DOUBLE_EQ(clock.refreshRate(), 60.0);
    clock.start(144);
    EXPECT_DOUBLE_EQ(clock.refreshRate(), 144.0);
    int ticks = 0;
    QObject::connect(&clock, &FrameClock::tick, [&] {
        // Stops the clock from inside its own signal. The clock has to notice this after the
        // signal returns and must not arm itself again for a third tick.
        if (++ticks == 2) {
            clock.stop();
        }
    });
    QTRY_COMPARE_WITH_TIMEOUT(ticks, 2, 5000);
    EXPECT_FALSE(clock.isRunning()) << "a receiver's stop holds";
    // At 144 a second a tick comes about every 7 ms, so 50 ms would show several if the stop had
    // not held.
    QTest::qWait(50);
    EXPECT_EQ(ticks, 2);
}
