#pragma once

#include <QObject>

#include <functional>
#include <mutex>

namespace talvex {

// Hands work from any thread to the thread of one QObject, as a queued call. Once closed (or once the
// object is gone, which drops its pending calls) nothing more is delivered, so a late callback from a
// worker can never reach a destroyed receiver.
class MainThreadMailbox {
public:
    explicit MainThreadMailbox(QObject* receiver) : receiver_(receiver) {}

    // Any thread. Runs `work` later on the receiver's thread, never inside this call.
    void post(std::function<void()> work);
    // The receiver's thread, before the receiver is destroyed.
    void close();

private:
    std::mutex mutex_;
    QObject* receiver_;
};

} // namespace talvex
