#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace talvex {

// A timer that ticks once per display refresh. Qt offers no vsync callback to widgets, so it keeps a grid
// of ideal tick times at the refresh period and re-arms a millisecond timer towards the next one: the
// ticks average out to the refresh rate instead of drifting to the nearest whole millisecond. A tick that
// comes late by more than a period moves the grid instead of firing a burst to catch up.
class FrameClock : public QObject {
    Q_OBJECT
public:
    explicit FrameClock(QObject* parent = nullptr);

    // Starts (or re-times) the clock at `refreshRate` ticks per second; out-of-range rates mean 60.
    void start(qreal refreshRate);
    void stop();
    bool isRunning() const { return running_; }
    qreal refreshRate() const { return refreshRate_; }
    // Every tick since construction: the wake-ups the clock has cost.
    quint64 ticks() const { return ticks_; }

    static constexpr qreal fallbackRefreshRate = 60.0;

signals:
    void tick();

private:
    void fire();
    void arm();

    QTimer timer_;
    QElapsedTimer clock_;
    bool running_ = false;
    qreal refreshRate_ = fallbackRefreshRate;
    qint64 periodNs_ = 0;
    qint64 nextTickNs_ = 0;
    quint64 ticks_ = 0;
};

} // namespace talvex
