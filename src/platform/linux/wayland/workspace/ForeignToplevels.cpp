/*
 * Connects to the compositor, looks for its foreign-toplevel manager in the registry, collects the
 * announced toplevels and picks the first one that is activated and not closed. The listeners only
 * record what arrives in State and its Toplevel objects, and run on the calling thread while
 * roundtrip() dispatches. Two round trips are needed, in this order: the first brings the
 * registry's globals, the second, after the bind, the toplevels with their events. Both share one
 * deadline.
 */
#include "platform/linux/wayland/workspace/ForeignToplevels.h"

#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

#include <QDeadlineTimer>

#include <wayland-client.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace talvex::wayland {

namespace {

struct Toplevel {
    zwlr_foreign_toplevel_handle_v1* handle = nullptr;
    QString appId;
    QString title;
    bool activated = false;
    bool closed = false;
};

struct State {
    zwlr_foreign_toplevel_manager_v1* manager = nullptr;
    // Stays 0 when the registry lists no manager, which activeToplevel() reads as unsupported.
    uint32_t managerName = 0;
    uint32_t managerVersion = 0;
    // Held through unique_ptr because each handle's listener keeps the Toplevel's address, which
    // must not change when the vector grows.
    std::vector<std::unique_ptr<Toplevel>> toplevels;
};

const zwlr_foreign_toplevel_handle_v1_listener handleListener = {
    .title = [](void* data, zwlr_foreign_toplevel_handle_v1*,
                const char* title) { static_cast<Toplevel*>(data)->title = QString::fromUtf8(title); },
    .app_id = [](void* data, zwlr_foreign_toplevel_handle_v1*,
                 const char* appId) { static_cast<Toplevel*>(data)->appId = QString::fromUtf8(appId); },
    .output_enter = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
    .output_leave = [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
    .state =
        [](void* data, zwlr_foreign_toplevel_handle_v1*, wl_array* states) {
            // A state event carries the whole set of states, so the flag starts from false each
            // time: an event without ACTIVATED clears an earlier true.
            bool activated = false;
            const auto* begin = static_cast<const uint32_t*>(states->data);
            // The array's size is in bytes: 8 bytes hold two states, and an empty array leaves the
            // toplevel not activated.
            for (size_t i = 0; i < states->size / sizeof(uint32_t); ++i) {
                activated = activated || begin[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;
            }
            static_cast<Toplevel*>(data)->activated = activated;
        },
    .done = [](void*, zwlr_foreign_toplevel_handle_v1*) {},
    .closed = [](void* data,
                 zwlr_foreign_toplevel_handle_v1*) { static_cast<Toplevel*>(data)->closed = true; },
    .parent = [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {},
};

const zwlr_foreign_toplevel_manager_v1_listener managerListener = {
    .toplevel =
        [](void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
            auto toplevel = std::make_unique<Toplevel>();
            toplevel->handle = handle;
            // Must happen inside this callback: the handle's title, app_id and state events follow
            // at once and would be dropped without a listener.
            zwlr_foreign_toplevel_handle_v1_add_listener(handle, &handleListener, toplevel.get());
            static_cast<State*>(data)->toplevels.push_back(std::move(toplevel));
        },
    .finished = [](void*, zwlr_foreign_toplevel_manager_v1*) {},
};

const wl_registry_listener registryListener = {
    .global =
        [](void* data, wl_registry*, uint32_t name, const char* interface, uint32_t version) {
            if (std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0) {
                auto* state = static_cast<State*>(data);
                state->managerName = name;
                state->managerVersion = version;
            }
        },
    .global_remove = [](void*, wl_registry*, uint32_t) {},
};

// Sends what is queued and dispatches until the compositor has answered everything sent before, or the
// deadline passes (then the connection is of no further use).
bool roundtrip(wl_display* display, const QDeadlineTimer& deadline) {
    // The sync callback writes to this local through a raw pointer, so every way out destroys the
    // callback before returning.
    bool done = false;
    static const wl_callback_listener syncListener = {
        .done = [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; },
    };
    // The compositor handles requests in order, so the answer to this one comes after the events
    // that earlier requests caused.
    wl_callback* sync = wl_display_sync(display);
    wl_callback_add_listener(sync, &syncListener, &done);
    bool ok = true;
    while (!done && ok) {
        // Preparing a read fails while events are still queued; dispatching them empties the queue
        // and may already set done.
        while (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0) {
                wl_callback_destroy(sync);
                return false;
            }
        }
        // Without this check the poll could wait for data that never comes. A prepared read must
        // end in either a read or a cancel.
        if (done) {
            wl_display_cancel_read(display);
            break;
        }
        // EAGAIN only means the socket is full; the unsent requests stay buffered for the next
        // pass.
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display);
            ok = false;
            break;
        }
        pollfd p{wl_display_get_fd(display), POLLIN, 0};
        // Recomputed on each pass, so a steady stream of events cannot stretch the bound: with 100
        // of 250 ms used, this waits at most 150.
        const int ready = poll(&p, 1, int(std::max<qint64>(0, deadline.remainingTime())));
        if (ready <= 0) {
            wl_display_cancel_read(display);
            ok = false;
            break;
        }
        // Reading only queues the events; the dispatch after it runs the listeners.
        ok = wl_display_read_events(display) == 0 && wl_display_dispatch_pending(display) >= 0;
    }
    wl_callback_destroy(sync);
    return ok && done;
}

} // namespace

ActiveToplevel activeToplevel(const QByteArray& displayName, int timeoutMs) {
    ActiveToplevel result;
    wl_display* display = wl_display_connect(displayName.isEmpty() ? nullptr : displayName.constData());
    if (!display) {
        return result;
    }
    const QDeadlineTimer deadline(timeoutMs);
    State state;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &state);
    if (!roundtrip(display, deadline)) {
        result.status = ActiveToplevel::Status::timedOut;
    } else if (state.managerName != 0) {
        // Binding above the offered version is a protocol error, and handleListener covers events
        // up to version 3: an offer of 2 binds 2, an offer of 5 binds 3.
        state.manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(
            wl_registry_bind(registry, state.managerName, &zwlr_foreign_toplevel_manager_v1_interface,
                             std::min<uint32_t>(state.managerVersion, 3)));
        zwlr_foreign_toplevel_manager_v1_add_listener(state.manager, &managerListener, &state);
        // The manager announces every toplevel with its app_id, title and state right after the bind.
        if (!roundtrip(display, deadline)) {
            result.status = ActiveToplevel::Status::timedOut;
        } else {
            result.status = ActiveToplevel::Status::noneActive;
            for (const auto& toplevel : state.toplevels) {
                if (toplevel->activated && !toplevel->closed) {
                    result.status = ActiveToplevel::Status::found;
                    result.appId = toplevel->appId;
                    result.title = toplevel->title;
                    break;
                }
            }
        }
    }
    // Reached on every outcome once connected, time-outs included. The proxies must be destroyed
    // while the display still exists, so the disconnect comes last.
    for (const auto& toplevel : state.toplevels) {
        zwlr_foreign_toplevel_handle_v1_destroy(toplevel->handle);
    }
    if (state.manager) {
        zwlr_foreign_toplevel_manager_v1_stop(state.manager);
        zwlr_foreign_toplevel_manager_v1_destroy(state.manager);
    }
    wl_registry_destroy(registry);
    wl_display_flush(display);
    wl_display_disconnect(display);
    return result;
}

} // namespace talvex::wayland
