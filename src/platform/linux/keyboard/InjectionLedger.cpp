/*
 * Keeps a short queue of injected key presses and releases, so that each can be recognised once
 * when it comes back. Recording appends at the back, a match is removed wherever it sits, and
 * expired entries leave from the front. One mutex guards the queue.
 */
#include "platform/linux/keyboard/InjectionLedger.h"

#include <algorithm>

namespace talvex::x11 {

InjectionLedger::InjectionLedger(std::chrono::milliseconds lifetime, std::function<Clock::time_point()> now)
    : lifetime_(lifetime), now_(std::move(now)) {}

std::shared_ptr<InjectionLedger> InjectionLedger::processWide() {
    static const auto ledger = std::make_shared<InjectionLedger>();
    return ledger;
}

void InjectionLedger::record(std::uint32_t x11KeyCode, bool press) {
    const auto now = now_();
    std::lock_guard lock(mutex_);
    dropExpired(now);
    if (entries_.size() == capacity) {
        entries_.pop_front();
    }
    entries_.push_back({x11KeyCode, press, now + lifetime_});
}

bool InjectionLedger::consume(std::uint32_t x11KeyCode, bool press) {
    const auto now = now_();
    std::lock_guard lock(mutex_);
    dropExpired(now);
    // The search starts at the oldest entry: after two recorded presses of one key, two calls
    // succeed and a third returns false.
    const auto match = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        return entry.keyCode == x11KeyCode && entry.press == press;
    });
    if (match == entries_.end()) {
        return false;
    }
    entries_.erase(match);
    return true;
}

std::size_t InjectionLedger::pending() const {
    const auto now = now_();
    std::lock_guard lock(mutex_);
    // A const method cannot drop expired entries, so it leaves them out of the count.
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                  [&](const Entry& entry) { return entry.expiry > now; }));
}

// Call with the mutex held. Entries share one lifetime, so the loop can stop at the first live
// one.
void InjectionLedger::dropExpired(Clock::time_point now) {
    while (!entries_.empty() && entries_.front().expiry <= now) {
        entries_.pop_front();
    }
}

} // namespace talvex::x11
