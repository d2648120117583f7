/*
 * Polls a condition between short rounds of event processing; `settle` reuses that loop with a
 * condition that is never true.
 */
#include "support/WaitUntil.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>

namespace talvex::testsupport {

bool waitUntil(const std::function<bool()>& condition, int limitMs) {
    const QDeadlineTimer deadline(limitMs);
    // The condition is tested before the deadline, so a limit of 0 still tests it once.
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

void settle(int ms) {
    waitUntil([] { return false; }, ms);
}

} // namespace talvex::testsupport
