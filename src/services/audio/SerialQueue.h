#pragma once

#include <QString>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QThread;

namespace talvex {

// One named thread that runs posted work items one at a time, in the order they were posted.
class SerialQueue {
public:
    explicit SerialQueue(const QString& name);
    // Drops the work items still waiting and joins the thread once the running one has finished.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Never blocks on the work itself: safe to call from a real-time audio thread's hand-over.
    void post(std::function<void()> work);

    // Waits until everything posted before this call has run; false when that took longer than `timeout`.
    bool waitUntilIdle(std::chrono::milliseconds timeout);

    bool isCurrentThread() const;

private:
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> work_;
    unsigned long long posted_ = 0;
    unsigned long long finished_ = 0;
    bool quitting_ = false;
    std::unique_ptr<QThread> thread_;
};

} // namespace talvex
