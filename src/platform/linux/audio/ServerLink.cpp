#include "platform/linux/audio/ServerLink.h"

namespace talvex {

ServerLink::ServerLink(std::chrono::milliseconds failureKept) : failureKept_(failureKept) {}

bool ServerLink::request(Waiter waiter, Clock::time_point now) {
    switch (state_) {
    case State::up:
        waiter(QString());
        return false;
    case State::connecting:
        waiters_.push_back(std::move(waiter));
        return false;
    case State::down:
        break;
    }
    if (failedAt_ && now - *failedAt_ < failureKept_) {
        waiter(failure_);
        return false;
    }
    failedAt_.reset();
    state_ = State::connecting;
    waiters_.push_back(std::move(waiter));
    return true;
}

void ServerLink::up() {
    state_ = State::up;
    failedAt_.reset();
    tell(QString());
}

void ServerLink::failed(const QString& reason, Clock::time_point now) {
    state_ = State::down;
    failure_ = reason;
    failedAt_ = now;
    tell(reason);
}

void ServerLink::lost(const QString& reason, Clock::time_point now) {
    if (state_ == State::connecting) {
        failed(reason, now);
        return;
    }
    state_ = State::down;
    failedAt_.reset();
}

void ServerLink::tell(const QString& failure) {
    // A waiter may make a new request (a start that follows an availability check): it must see the new
    // state and a list of its own.
    std::vector<Waiter> waiters;
    waiters.swap(waiters_);
    for (Waiter& waiter : waiters) {
        waiter(failure);
    }
}

} // namespace talvex
