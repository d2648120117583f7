#pragma once

#include <QByteArray>

#include <chrono>

namespace talvex::relaunch {

// Starts a detached copy of the running executable with the same arguments and quits this instance, at
// once and whatever the launch did. The copy is told to wait until this process has gone, so the
// single-instance check does not find this instance still running and hand over to it.
void restartApp();

// To be called early in main(), before the single-instance check: in a copy started by restartApp(),
// waits until the instance that started it has exited. The predecessor was asked to quit, so one that is
// still there after `bound` is ended: SIGTERM, and after `grace` SIGKILL (only when the mark names that
// very process, see `markFor`). Returns whether this process is such a copy; at once when it is not.
bool waitForPredecessor(std::chrono::milliseconds bound = std::chrono::seconds(10),
                        std::chrono::milliseconds grace = std::chrono::seconds(3));

// The mark that names a running process: "<pid>:<start time>". The start time tells that process from a
// later one that was given the same id. Empty when the process is not there.
QByteArray markFor(qint64 pid);

// The environment variable that carries the predecessor's mark. A bare process id is waited for but
// never ended.
inline constexpr const char* predecessorVariable = "TALVEX_RELAUNCHED_FROM_PID";

} // namespace talvex::relaunch
