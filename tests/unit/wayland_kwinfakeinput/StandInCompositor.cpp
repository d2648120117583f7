/*
 * Serves the fake input global from a small Wayland display on its own thread and logs what
 * clients request. The constructor opens the socket, hands it to the display and starts run(),
 * which dispatches until the destructor sets stop_. bind ties each client's resource to the
 * object, so the handlers can pass requests to record(). The log is shared between threads under
 * mutex_, while silent_ and silentNow_ let setSilent wait for the loop.
 */
#include "StandInCompositor.h"

#include "fake-input-server-protocol.h"
#include <wayland-server.h>

#include <chrono>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace talvex::testsupport {

namespace {

// The user data is the pointer given to wl_global_create, passed on by bind.
StandInCompositor* compositorOf(wl_resource* resource) {
    return static_cast<StandInCompositor*>(wl_resource_get_user_data(resource));
}

void authenticate(wl_client*, wl_resource* resource, const char* application, const char* reason) {
    compositorOf(resource)->record({StandInCompositor::Request::Kind::authenticate,
                                    QString::fromUtf8(application), QString::fromUtf8(reason)});
}

void keyboardKey(wl_client*, wl_resource* resource, std::uint32_t code, std::uint32_t state) {
    compositorOf(resource)->record(
        {StandInCompositor::Request::Kind::key, {}, {}, code, state == WL_KEYBOARD_KEY_STATE_PRESSED});
}

// Requests the poster never makes are left without a handler: one arriving fails the test with a crash
// of the stand-in, which is loud enough.
const struct org_kde_kwin_fake_input_interface implementation = {
    .authenticate = &authenticate,
    .pointer_motion = nullptr,
    .button = nullptr,
    .axis = nullptr,
    .touch_down = nullptr,
    .touch_motion = nullptr,
    .touch_up = nullptr,
    .touch_cancel = nullptr,
    .touch_frame = nullptr,
    .pointer_motion_absolute = nullptr,
    .keyboard_key = &keyboardKey,
    .keyboard_keymap = nullptr,
    .keyboard_keysym = nullptr,
};

void bind(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    wl_resource* resource = wl_resource_create(client, &org_kde_kwin_fake_input_interface, int(version), id);
    if (!resource) {
        wl_client_post_no_memory(client);
        return;
    }
    wl_resource_set_implementation(resource, &implementation, data, nullptr);
}

} // namespace

// Every early return leaves display_ null, which ok() reports, and starts no thread.
StandInCompositor::StandInCompositor(bool offerFakeInput) {
    if (!folder_.isValid()) {
        return;
    }
    socketPath_ = QFile::encodeName(folder_.filePath(QStringLiteral("wayland-test")));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || std::size_t(socketPath_.size()) >= sizeof(address.sun_path)) {
        if (fd >= 0) {
            ::close(fd);
        }
        return;
    }
    // The address was zeroed and the path is shorter than sun_path, so a terminating zero follows
    // the copy.
    std::memcpy(address.sun_path, socketPath_.constData(), std::size_t(socketPath_.size()));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return;
    }
    display_ = wl_display_create();
    // The display owns the socket from here on.
    if (!display_ || wl_display_add_socket_fd(display_, fd) != 0) {
        ::close(fd);
        if (display_) {
            wl_display_destroy(display_);
            display_ = nullptr;
        }
        return;
    }
    if (offerFakeInput) {
        global_ = wl_global_create(display_, &org_kde_kwin_fake_input_interface, 5, this, &bind);
    }
    // Started last, because run() needs the finished display_.
    thread_ = std::thread([this] { run(); });
}

// The join comes first: libwayland's display is not thread-safe, and run() may still be
// dispatching on it.
StandInCompositor::~StandInCompositor() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    if (display_) {
        wl_display_destroy_clients(display_);
        wl_display_destroy(display_);
    }
}

// Each pass waits about 5 ms at most, so stop_ and silent_ are noticed without client traffic.
// While silent, nothing is read or flushed, and requests stay queued in the socket.
void StandInCompositor::run() {
    wl_event_loop* loop = wl_display_get_event_loop(display_);
    while (!stop_) {
        // Set between dispatches: once setSilent sees the new value, the last dispatch under the
        // old one is over.
        silentNow_ = silent_.load();
        if (silentNow_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        wl_event_loop_dispatch(loop, 5);
        wl_display_flush_clients(display_);
    }
}

void StandInCompositor::setSilent(bool silent) {
    silent_ = silent;
    // Without the joinable check this would spin forever when construction failed and no thread
    // runs.
    while (silentNow_ != silent && thread_.joinable()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void StandInCompositor::record(Request request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
}

// Returns a copy, so a test can walk it while the thread goes on recording.
std::vector<StandInCompositor::Request> StandInCompositor::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

} // namespace talvex::testsupport
