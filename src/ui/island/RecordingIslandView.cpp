/*
 * Draws the island's content and decides when it needs redrawing. Showing the view or switching
 * its look goes through updateClocks(), which runs either the frame clock or the dot timer. Frame
 * ticks push the stored audio level plus jitter into the row of bars, timer ticks advance the
 * dots, and both end in update(), so that paintEvent() draws from the members alone. The static
 * geometry, colour and text functions depend on their arguments, not on the view's state, and the
 * drawing methods take their measures from them.
 */
#include "ui/island/RecordingIslandView.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>

namespace talvex {

namespace {

// The three anchors of the bar gradient: warm red on the left, purple in the middle, blue on the right.
struct Rgb {
    // Components run from 0 to 1, the range QColor::fromRgbF() takes.
    double red;
    double green;
    double blue;
};
constexpr Rgb gradientLeft{0.91, 0.4, 0.4};
constexpr Rgb gradientMiddle{0.6, 0.4, 0.8};
constexpr Rgb gradientRight{0.4, 0.4, 0.87};
constexpr double barAlpha = 0.9;

constexpr double barInset = 12;      // left and right of the bar area
constexpr double barAreaMargin = 12; // total vertical margin of the bar area
// Taken off twice per slot, so a bar is 1.5 narrower than its slot: 296 / 30 = 9.87 gives a bar
// about 8.37 wide.
constexpr double barSpacing = 0.75;  // empty space on each side of a bar within its slot
constexpr double barCornerRadius = 1.0;

constexpr double arcSquareX = 16;
// Leaves room for the stroke: radius 6 plus half the line width of 2 makes 7, half of this side.
constexpr double arcSquareSide = 14;
constexpr double arcRadius = 6;
constexpr double arcLineWidth = 2;

qint64 steadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Neither clock starts here; showEvent() does that. The row is filled to barCount at once, because
// animateBars() replaces values and never adds to their number.
RecordingIslandView::RecordingIslandView(QWidget* parent)
    : QWidget(parent), barValues_(barCount, initialBarValue), jitter_(systemJitter()),
      clock_(steadyMilliseconds) {
    // The capsule is drawn on a transparent window: nothing may fill the background first.
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(QStringLiteral("Recording"));
    transcribingTimer_.setInterval(dotInterval);
    connect(&frameClock_, &FrameClock::tick, this, &RecordingIslandView::animateBars);
    connect(&transcribingTimer_, &QTimer::timeout, this, &RecordingIslandView::advanceTranscribingDots);
}

RecordingIslandView::~RecordingIslandView() = default;

// The engine and the distribution sit behind shared pointers, so copies of the returned function
// continue one random sequence instead of each repeating it.
RecordingIslandView::Jitter RecordingIslandView::systemJitter() {
    auto engine = std::make_shared<std::mt19937>(std::random_device{}());
    // uniform_real_distribution draws from [a, b); stepping b up by one float closes the interval.
    auto distribution = std::make_shared<std::uniform_real_distribution<float>>(
        -jitterRange, std::nextafter(jitterRange, 1.0f));
    return [engine, distribution] { return (*distribution)(*engine); };
}

void RecordingIslandView::setJitter(Jitter jitter) {
    // An empty function falls back to the system source, so animateBars() can call jitter_
    // unchecked; calling an empty std::function throws.
    jitter_ = jitter ? std::move(jitter) : systemJitter();
}

void RecordingIslandView::setTranscribing(bool transcribing) {
    isTranscribing_ = transcribing;
    // What the drawing says, for a screen reader; the dots are left out.
    setAccessibleName(transcribing ? QStringLiteral("Transcribing") : QStringLiteral("Recording"));
    if (transcribing) {
        transcribingDots_ = 0;
        // updateClocks() leaves a running timer alone, so it is stopped first: a repeated call
        // with true then gives the 0 dots a full interval again.
        transcribingTimer_.stop();
    } else {
        transcribingTimer_.stop();
    }
    // Reads isTranscribing_ and so has to come after the assignment above.
    updateClocks();
    update();
}

void RecordingIslandView::setElapsedTimeShown(bool shown) {
    elapsedTimeShown_ = shown;
    if (shown) {
        // A second call with true starts the time again from 0:00.
        elapsedSince_ = clock_();
    }
    update();
}

// elapsedSince_ is not converted to the new clock, so a clock has to be set before
// setElapsedTimeShown(true) for the difference to mean anything.
void RecordingIslandView::setClock(Clock clock) {
    clock_ = clock ? std::move(clock) : Clock(steadyMilliseconds);
}

QString RecordingIslandView::elapsedTimeText() const {
    return elapsedTimeShown_ ? elapsedText(clock_() - elapsedSince_) : QString();
}

QString RecordingIslandView::elapsedText(qint64 milliseconds) {
    // A negative difference counts as 0, and part seconds are dropped: 65999 ms gives 65 and reads
    // "1:05". Minutes are not carried into hours, so 3600000 ms reads "60:00".
    const qint64 seconds = std::max<qint64>(milliseconds, 0) / 1000;
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

void RecordingIslandView::animateBars() {
    if (isTranscribing_) {
        return;
    }
    // With a level of 0.95 and a jitter of 0.12 the sum is 1.07, which is cut to 1 below; a silent
    // level of 0 stays between 0.1 and 0.12.
    float value = audioLevel_ + jitter_();
    // NaN from a broken level source must not poison the row: it compares false everywhere.
    if (!(value > minimumBarValue)) {
        value = minimumBarValue;
    }
    if (value > maximumBarValue) {
        value = maximumBarValue;
    }
    // One out and one in keeps the size at barCount, on which the slots of barRect() and the
    // gradient steps of barColor() are based.
    barValues_.erase(barValues_.begin());
    barValues_.push_back(value);
    update();
}

void RecordingIslandView::advanceTranscribingDots() {
    transcribingDots_ = (transcribingDots_ + 1) % 4;
    update();
}

// Safe to repeat: a clock that already runs is not restarted, so its rhythm is kept.
void RecordingIslandView::updateClocks() {
    const bool onScreen = isVisible();
    if (onScreen && !isTranscribing_) {
        if (!frameClock_.isRunning()) {
            const QScreen* display = screen();
            // The refresh rate is read at the start only; a running clock keeps the rate it was
            // given until it is stopped and started again.
            frameClock_.start(display ? display->refreshRate() : FrameClock::fallbackRefreshRate);
        }
    } else {
        frameClock_.stop();
    }
    if (onScreen && isTranscribing_) {
        if (!transcribingTimer_.isActive()) {
            transcribingTimer_.start();
        }
    } else {
        transcribingTimer_.stop();
    }
}

void RecordingIslandView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Qt marks the widget visible before it delivers this event, so isVisible() is already true in
    // updateClocks().
    updateClocks();
}

void RecordingIslandView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Both are stopped directly rather than through updateClocks(), because isVisible() stays true
    // for a window that is merely minimised.
    frameClock_.stop();
    transcribingTimer_.stop();
}

// --- Geometry ------------------------------------------------------------------------------------------

QRectF RecordingIslandView::barArea(const QSizeF& size, bool withElapsedTime) {
    // For a view of 320 by 36 the area is 24 high from y = 6, and 296 wide, or 242 with the time
    // shown.
    const double height = size.height() - barAreaMargin;
    const double timeRoom = withElapsedTime ? elapsedTimeWidth + elapsedTimeGap : 0;
    return {barInset, (size.height() - height) / 2, size.width() - 2 * barInset - timeRoom, height};
}

QRectF RecordingIslandView::elapsedTimeRect(const QSizeF& size) {
    // At a width of 320 this starts at x = 260, elapsedTimeGap right of the bar area's end at 254.
    return {size.width() - barInset - elapsedTimeWidth, 0, elapsedTimeWidth, size.height()};
}

// Bars grow up and down from the middle: at a view height of 36, a value of 0.5 gives a bar 12
// high from y = 12, and the minimum of 0.1 one 2.4 high.
QRectF RecordingIslandView::barRect(const QSizeF& size, int index, float value, bool withElapsedTime) {
    const QRectF area = barArea(size, withElapsedTime);
    const double slot = area.width() / barCount;
    const double height = area.height() * static_cast<double>(value);
    return {area.left() + slot * index + barSpacing, area.top() + (area.height() - height) / 2,
            slot - 2 * barSpacing, height};
}

// The colour belongs to the position, not to the value passing through it. Index 0 is pure left
// and 29 pure right; the middle falls between two bars, as index 14 gives t = 0.483 and 15 gives
// 0.517.
QColor RecordingIslandView::barColor(int index) {
    const double t = static_cast<double>(index) / (barCount - 1);
    const Rgb& from = t < 0.5 ? gradientLeft : gradientMiddle;
    const Rgb& to = t < 0.5 ? gradientMiddle : gradientRight;
    const double u = t < 0.5 ? 2 * t : 2 * (t - 0.5);
    auto mix = [u](double a, double b) { return (1 - u) * a + u * b; };
    return QColor::fromRgbF(static_cast<float>(mix(from.red, to.red)),
                            static_cast<float>(mix(from.green, to.green)),
                            static_cast<float>(mix(from.blue, to.blue)), static_cast<float>(barAlpha));
}

QColor RecordingIslandView::capsuleColor() {
    return QColor::fromRgbF(0, 0, 0, 0.85f);
}

QColor RecordingIslandView::textColor() {
    return QColor::fromRgbF(1, 1, 1, 0.9f);
}

QColor RecordingIslandView::arcColor() {
    return QColor::fromRgbF(0.6f, 0.4f, 0.8f, 0.9f);
}

QString RecordingIslandView::transcribingText(int dots) {
    return QStringLiteral("Transcribing") + QString(std::clamp(dots, 0, 3), QLatin1Char('.'));
}

QRectF RecordingIslandView::arcSquare(const QSizeF& size) {
    return {arcSquareX, (size.height() - arcSquareSide) / 2, arcSquareSide, arcSquareSide};
}

QRectF RecordingIslandView::arcCircle(const QSizeF& size) {
    const QPointF centre = arcSquare(size).center();
    // At a height of 36 the centre is (23, 18), and the circle spans 17 to 29 across and 12 to 24
    // down.
    return {centre.x() - arcRadius, centre.y() - arcRadius, 2 * arcRadius, 2 * arcRadius};
}

QFont RecordingIslandView::transcribingFont() {
    // 13 device-independent pixels, like every other measure of the island; a point size would grow with
    // the screen's DPI setting instead.
    QFont font = QGuiApplication::font();
    font.setPixelSize(13);
    font.setWeight(QFont::Medium);
    return font;
}

// --- Drawing -------------------------------------------------------------------------------------------

void RecordingIslandView::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The capsule never changes between frames: rasterise it once per size and pixel ratio.
    const qreal ratio = devicePixelRatioF();
    if (capsule_.isNull() || capsule_.deviceIndependentSize() != QSizeF(size()) ||
        capsule_.devicePixelRatio() != ratio) {
        capsule_ = QImage((QSizeF(size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
        // Has to be set before the painter is opened on the image, so that the capsule is drawn in
        // the view's own coordinates and not in raw pixels.
        capsule_.setDevicePixelRatio(ratio);
        // A new QImage holds uninitialised memory, which would show in the corners outside the
        // capsule.
        capsule_.fill(Qt::transparent);
        QPainter capsulePainter(&capsule_);
        capsulePainter.setRenderHint(QPainter::Antialiasing);
        const QRectF bounds = rect();
        // Half the height turns both ends into semicircles.
        const double radius = bounds.height() / 2;
        capsulePainter.setPen(Qt::NoPen);
        capsulePainter.setBrush(capsuleColor());
        capsulePainter.drawRoundedRect(bounds, radius, radius);
    }
    painter.drawImage(QPointF(0, 0), capsule_);
    if (isTranscribing_) {
        drawTranscribingState(painter);
    } else {
        drawWaveform(painter);
        if (elapsedTimeShown_) {
            drawElapsedTime(painter);
        }
    }
}

void RecordingIslandView::drawWaveform(QPainter& painter) const {
    const QSizeF size = this->size();
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < static_cast<int>(barValues_.size()); ++i) {
        painter.setBrush(barColor(i));
        painter.drawRoundedRect(barRect(size, i, barValues_[static_cast<std::size_t>(i)], elapsedTimeShown_),
                                barCornerRadius, barCornerRadius);
    }
}

// Right alignment holds the seconds at the inset while the text grows to the left, as from "9:59"
// to "10:00".
void RecordingIslandView::drawElapsedTime(QPainter& painter) const {
    painter.setFont(transcribingFont());
    painter.setPen(textColor());
    painter.drawText(elapsedTimeRect(size()), Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine,
                     elapsedTimeText());
}

// The text is measured with its current dots and centred anew, so it shifts a little with each
// step, while the arc keeps its place on the left. Each dot turns the arc a quarter anticlockwise:
// 2 dots start it at 180 degrees, and four steps make a full turn.
void RecordingIslandView::drawTranscribingState(QPainter& painter) const {
    const QSizeF size = this->size();
    const QString text = transcribingText(transcribingDots_);
    const QFont font = transcribingFont();
    const QSizeF textSize = QFontMetricsF(font).size(Qt::TextSingleLine, text);
    painter.setFont(font);
    painter.setPen(textColor());
    painter.drawText(
        QRectF(QPointF((size.width() - textSize.width()) / 2, (size.height() - textSize.height()) / 2),
               textSize),
        Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);

    QPen pen(arcColor(), arcLineWidth);
    // Qt's default square cap would lengthen the arc by half the line width at each end and narrow
    // its gap.
    pen.setCapStyle(Qt::FlatCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Qt's angles run anticlockwise from three o'clock in sixteenths of a degree, as on screen.
    painter.drawArc(arcCircle(size), arcStartAngle(transcribingDots_) * 16, arcSpan * 16);
}

} // namespace talvex
