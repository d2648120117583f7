#pragma once

// Waits that keep this thread's event loop running, so queued work, timers and replies from other
// processes are served while a test waits for their effect.

#include <functional>

namespace talvex::testsupport {

// Runs the event loop until `condition` holds or `limitMs` passed; true when it holds.
bool waitUntil(const std::function<bool()>& condition, int limitMs = 3000);

// Runs the event loop for `ms`, so every posted work item and timer that is due by then runs.
void settle(int ms = 30);

} // namespace talvex::testsupport
