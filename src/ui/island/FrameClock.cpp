/*
 * Drives a single-shot timer along a grid of nanosecond deadlines. Starting sets the first
 * deadline; each firing moves it on, emits the tick and arms the timer again unless a receiver
 * stopped or restarted the clock.
 */
#include "ui/island/FrameClock.h"

#include <cmath>

namespace talvex {

FrameClock::FrameClock(QObject* parent) : QObject(parent) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &FrameClock::fire);
}

void FrameClock::start(qreal refreshRate) {
    // Some X servers (Xvfb among them) report 0 or absurd rates.
    refreshRate_ = (refreshRate >= 1.0 && refreshRate <= 1000.0) ? refreshRate : fallbackRefreshRate;
    periodNs_ = static_cast<qint64>(std::llround(1e9 / refreshRate_));
    running_ = true;
    clock_.start();
    nextTickNs_ = periodNs_;
    arm();
}

void FrameClock::stop() {
    running_ = false;
    timer_.stop();
}

void FrameClock::fire() {
    if (!running_) {
        return;
    }
    ++ticks_;
    // Moved on before the signal, so a receiver that calls start() keeps the grid it sets.
    nextTickNs_ += periodNs_;
    const qint64 now = clock_.nsecsElapsed();
    if (nextTickNs_ <= now) {
        // At 100 Hz, a tick due at 10 ms but run at 25 finds 20 already past and aims for 35.
        nextTickNs_ = now + periodNs_;
    }
    emit tick();
    // A receiver may have stopped or restarted the clock.
    if (running_ && !timer_.isActive()) {
        arm();
    }
}

void FrameClock::arm() {
    const qint64 remainingNs = nextTickNs_ - clock_.nsecsElapsed();
    const int ms =
        remainingNs > 0 ? static_cast<int>(std::lround(static_cast<double>(remainingNs) / 1e6)) : 0;
    timer_.start(ms);
}

} // namespace talvex
