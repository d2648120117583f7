#include "services/audio/SerialQueue.h"

#include <QThread>

namespace talvex {

SerialQueue::SerialQueue(const QString& name) {
    thread_.reset(QThread::create([this] { run(); }));
    // Qt passes the object name on to the operating system (shortened to what the kernel keeps).
    thread_->setObjectName(name);
    thread_->start();
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        quitting_ = true;
        finished_ += work_.size();
        work_.clear();
    }
    wake_.notify_all();
    idle_.notify_all();
    thread_->wait();
}

void SerialQueue::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (quitting_) {
            return;
        }
        work_.push_back(std::move(work));
        ++posted_;
    }
    wake_.notify_one();
}

bool SerialQueue::waitUntilIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const unsigned long long target = posted_;
    return idle_.wait_for(lock, timeout, [&] { return finished_ >= target || quitting_; });
}

bool SerialQueue::isCurrentThread() const {
    return QThread::currentThread() == thread_.get();
}

void SerialQueue::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return quitting_ || !work_.empty(); });
        if (quitting_) {
            return;
        }
        std::function<void()> work = std::move(work_.front());
        work_.pop_front();
        lock.unlock();
        work();
        // The item's captures (buffers, handlers) are released before anyone is told it is done.
        work = nullptr;
        lock.lock();
        ++finished_;
        idle_.notify_all();
    }
}

} // namespace talvex
