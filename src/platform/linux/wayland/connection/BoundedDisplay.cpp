/*
 * Replaces libwayland's blocking round trip with one that polls the socket against a fixed
 * deadline. A round trip queues a sync request, then alternates between dispatching, flushing and
 * reading until the callback sets a flag. Every wait recomputes the time left, so interruptions
 * and partial progress do not extend the bound.
 */
#include "platform/linux/wayland/connection/BoundedDisplay.h"

#include <wayland-client.h>

#include <cerrno>
#include <cstdint>
#include <poll.h>

namespace talvex::wayland::bounded {

namespace {

int remainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? int(left) : 0;
}

// Each successful wl_display_prepare_read must be matched by a read or a cancel, so the exits
// between the two cancel first.
bool dispatchUntil(wl_display* display, const bool& done, Clock::time_point deadline) {
    while (!done) {
        if (wl_display_dispatch_pending(display) < 0) {
            return false;
        }
        if (done) {
            break;
        }
        if (wl_display_prepare_read(display) != 0) {
            continue; // events came in meanwhile: dispatch them first
        }
        // The sync request may still sit in the send buffer; polling without sending it would wait
        // for an answer to a question never asked.
        if (!flush(display, deadline)) {
            wl_display_cancel_read(display);
            return false;
        }
        pollfd fd{wl_display_get_fd(display), POLLIN, 0};
        const int left = remainingMs(deadline);
        const int ready = left > 0 ? poll(&fd, 1, left) : 0;
        if (ready <= 0) {
            wl_display_cancel_read(display);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        if (wl_display_read_events(display) < 0) {
            return false;
        }
    }
    return true;
}

void syncDone(void* data, wl_callback*, std::uint32_t) {
    *static_cast<bool*>(data) = true;
}

constexpr wl_callback_listener syncListener{&syncDone};

} // namespace

bool flush(wl_display* display, Clock::time_point deadline) {
    while (wl_display_flush(display) < 0) {
        // EAGAIN means the socket's buffer is full, so wait until it is writable; other errors end
        // the connection.
        if (errno != EAGAIN) {
            return false;
        }
        pollfd fd{wl_display_get_fd(display), POLLOUT, 0};
        const int left = remainingMs(deadline);
        if (left == 0 || (poll(&fd, 1, left) <= 0 && errno != EINTR)) {
            return false;
        }
    }
    return true;
}

bool roundtrip(wl_display* display, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Lives on this stack frame, so the callback that points to it must be destroyed before
    // returning.
    bool done = false;
    wl_callback* callback = wl_display_sync(display);
    wl_callback_add_listener(callback, &syncListener, &done);
    const bool answered = dispatchUntil(display, done, deadline);
    // An answer still on its way finds the callback gone, which libwayland allows.
    wl_callback_destroy(callback);
    return answered && wl_display_get_error(display) == 0;
}

} // namespace talvex::wayland::bounded
