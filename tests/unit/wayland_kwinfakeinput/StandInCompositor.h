#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct wl_display;
struct wl_global;

namespace talvex::testsupport {

// A Wayland compositor that is nothing but the fake input global, on a socket of its own in a temporary
// folder and a thread of its own, recording the requests it gets. It can stop answering, as a hung
// compositor does (its socket still takes connections and requests).
class StandInCompositor {
public:
    struct Request {
        enum class Kind { authenticate, key } kind;
        QString application; // authenticate
        QString reason;
        std::uint32_t code = 0; // key
        bool pressed = false;
    };

    explicit StandInCompositor(bool offerFakeInput = true);
    ~StandInCompositor();
    StandInCompositor(const StandInCompositor&) = delete;
    StandInCompositor& operator=(const StandInCompositor&) = delete;

    bool ok() const { return display_ != nullptr; }
    QByteArray socketPath() const { return socketPath_; }
    std::vector<Request> requests() const;
    // Returns once the compositor's thread has taken the change.
    void setSilent(bool silent);

    void record(Request request);

private:
    void run();

    QTemporaryDir folder_;
    QByteArray socketPath_;
    wl_display* display_ = nullptr;
    wl_global* global_ = nullptr;
    std::atomic<bool> stop_ = false;
    std::atomic<bool> silent_ = false;
    std::atomic<bool> silentNow_ = false; // what the thread last acted on
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::thread thread_;
};

} // namespace talvex::testsupport
