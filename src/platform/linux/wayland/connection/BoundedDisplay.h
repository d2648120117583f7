#pragma once

#include <chrono>

struct wl_display;

namespace talvex::wayland {

// Waits on a Wayland client connection that never outlast their bound: libwayland's own
// wl_display_roundtrip and a blocking flush wait as long as the compositor keeps silent. For connections
// a single thread reads.
namespace bounded {

using Clock = std::chrono::steady_clock;

// Sends what is queued; false when the compositor has not taken it all by the deadline or the connection
// failed.
bool flush(wl_display* display, Clock::time_point deadline);

// Sends what is queued and dispatches events until the compositor has handled everything sent before;
// false when that did not happen within timeoutMs or the connection failed (then it is of no further use).
bool roundtrip(wl_display* display, int timeoutMs);

} // namespace bounded

} // namespace talvex::wayland
