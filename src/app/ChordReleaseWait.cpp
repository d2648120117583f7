/*
 * Holds back the keystrokes that follow a chord: chordReleased() stamps the moment, and
 * waitForModifiersReleased() sleeps out what remains of the settling time before it asks the inner
 * poster.
 */
#include "app/ChordReleaseWait.h"

#include <QThread>

#include <algorithm>

namespace talvex {

ChordReleaseWait::ChordReleaseWait(std::shared_ptr<KeystrokePoster> inner, int settleMs, Clock clock,
                                   Sleeper sleeper)
    : inner_(std::move(inner)), settleMs_(settleMs), clock_(std::move(clock)), sleep_(std::move(sleeper)) {
    if (!clock_) {
        clock_ = [] { return std::chrono::steady_clock::now(); };
    }
    if (!sleep_) {
        sleep_ = [](int milliseconds) { QThread::msleep(static_cast<unsigned long>(milliseconds)); };
    }
}

void ChordReleaseWait::chordReleased() {
    releasedAt_ = clock_();
}

bool ChordReleaseWait::waitForModifiersReleased(int timeoutMs) {
    int left = timeoutMs;
    if (releasedAt_) {
        const auto since =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - *releasedAt_).count();
        // The elapsed time is capped before the cast to int, so a release long ago cannot overflow
        // it. With 500 ms to settle, 120 ms gone and a timeout of 200, the 380 left is cut to 200
        // and the inner poster gets 0.
        const int wait = std::clamp(static_cast<int>(settleMs_ - std::min<long long>(since, settleMs_)), 0,
                                    std::max(timeoutMs, 0));
        if (wait > 0) {
            sleep_(wait);
            left -= wait;
        }
    }
    return inner_->waitForModifiersReleased(std::max(left, 0));
}

} // namespace talvex
