#pragma once

#include <chrono>

namespace talvex::relaunch {

// Starts a detached copy of the running executable with the same arguments and quits this instance, at
// once and whatever the launch did. The copy is told to wait until this process has gone, so the
// single-instance check does not find this instance still running and hand over to it.
void restartApp();

// To be called early in main(), before the single-instance check: in a copy started by restartApp(),
// waits until the instance that started it has exited, at most `bound`. Returns at once otherwise.
void waitForPredecessor(std::chrono::milliseconds bound = std::chrono::seconds(10));

// The environment variable that carries the predecessor's process id.
inline constexpr const char* predecessorVariable = "TALVEX_RELAUNCHED_FROM_PID";

} // namespace talvex::relaunch
