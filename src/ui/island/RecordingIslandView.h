#pragma once

#include "ui/island/FrameClock.h"

#include <QColor>
#include <QImage>
#include <QRectF>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <vector>

namespace talvex {

// The custom-drawn content of the recording island: a black capsule with a row of bars that scroll left
// with the microphone level (recording look), or "Transcribing" with cycling dots and a turning arc
// (transcribing look). All geometry is in device-independent pixels; the painter scales it to the
// screen's device pixel ratio.
//
// A recording that runs until the shortcut is pressed again also shows the time since it began, right of
// the bars, which then take less room; it is redrawn with the bars' frames and costs no wake-up of its own.
//
// The bars move on a frame clock at the screen's refresh rate that runs only while the view is shown in
// the recording look: a hidden island costs no wake-ups at all. The dot timer likewise runs only while the
// transcribing look is on screen. The bar values survive hiding and showing.
class RecordingIslandView : public QWidget {
    Q_OBJECT
public:
    static constexpr int barCount = 30;
    static constexpr float initialBarValue = 0.1f;
    static constexpr float jitterRange = 0.12f;
    static constexpr float minimumBarValue = 0.1f;
    static constexpr float maximumBarValue = 1.0f;
    static constexpr int dotInterval = 400; // ms

    // Room of the elapsed time at the right end, and its gap to the bars.
    static constexpr double elapsedTimeWidth = 48;
    static constexpr double elapsedTimeGap = 6;

    // Draws the random offset of one new bar, uniformly from [-jitterRange, jitterRange].
    using Jitter = std::function<float()>;
    // Milliseconds on a steady clock.
    using Clock = std::function<qint64()>;

    explicit RecordingIslandView(QWidget* parent = nullptr);
    ~RecordingIslandView() override;

    // The latest microphone level; the next frame picks it up. No redraw of its own.
    void setAudioLevel(float level) { audioLevel_ = level; }
    float audioLevel() const { return audioLevel_; }

    // Switches between the recording look (false) and the transcribing look (true); true restarts the dots
    // at 0.
    void setTranscribing(bool transcribing);
    bool isTranscribing() const { return isTranscribing_; }
    int transcribingDots() const { return transcribingDots_; }

    // Shows the time from now on (true) or not; either way the bars keep their values.
    void setElapsedTimeShown(bool shown);
    bool isElapsedTimeShown() const { return elapsedTimeShown_; }
    // "m:ss" of the time since the time was shown (empty while it is not).
    QString elapsedTimeText() const;
    static QString elapsedText(qint64 milliseconds);
    // Replaces the clock the time is read from (tests step it by hand).
    void setClock(Clock clock);

    // Oldest first; always barCount values.
    const std::vector<float>& barValues() const { return barValues_; }

    // Replaces the random source of the bars' jitter (tests make it deterministic).
    void setJitter(Jitter jitter);
    static Jitter systemJitter();

    // One frame: the oldest bar leaves on the left and the level plus jitter enters on the right. Does
    // nothing in the transcribing look.
    void animateBars();
    // One step of the dot timer: 0, 1, 2, 3, 0, ...
    void advanceTranscribingDots();

    const FrameClock& frameClock() const { return frameClock_; }
    const QTimer& transcribingTimer() const { return transcribingTimer_; }

    // Geometry and colours of the drawing, for a view of the given size.
    // With `withElapsedTime` the bars end left of the time's room.
    static QRectF barArea(const QSizeF& size, bool withElapsedTime = false);
    static QRectF barRect(const QSizeF& size, int index, float value, bool withElapsedTime = false);
    static QRectF elapsedTimeRect(const QSizeF& size);
    static QColor barColor(int index);
    static QColor capsuleColor();
    static QColor textColor();
    static QColor arcColor();
    static QString transcribingText(int dots);
    // The square the arc's circle is inscribed in, and the arc's circle itself (radius 6 about its centre).
    static QRectF arcSquare(const QSizeF& size);
    static QRectF arcCircle(const QSizeF& size);
    // In degrees, anticlockwise from three o'clock; the arc spans 270 degrees from there.
    static int arcStartAngle(int dots) { return dots * 90; }
    static constexpr int arcSpan = 270;
    static QFont transcribingFont();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void drawWaveform(QPainter& painter) const;
    void drawTranscribingState(QPainter& painter) const;
    void drawElapsedTime(QPainter& painter) const;
    // Runs the frame clock and the dot timer exactly when they have something to show.
    void updateClocks();

    float audioLevel_ = 0;
    std::vector<float> barValues_;
    bool isTranscribing_ = false;
    int transcribingDots_ = 0;
    FrameClock frameClock_;
    QTimer transcribingTimer_;
    Jitter jitter_;
    Clock clock_;
    bool elapsedTimeShown_ = false;
    qint64 elapsedSince_ = 0;
    QImage capsule_;
};

} // namespace talvex
