/*
 * Queues work to the receiver under one mutex, so once close() returns no later post() touches the
 * receiver.
 */
#include "app/MainThreadMailbox.h"

#include <QMetaObject>

namespace talvex {

void MainThreadMailbox::post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    if (receiver_) {
        QMetaObject::invokeMethod(receiver_, std::move(work), Qt::QueuedConnection);
    }
}

void MainThreadMailbox::close() {
    std::lock_guard lock(mutex_);
    receiver_ = nullptr;
}

} // namespace talvex
