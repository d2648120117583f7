#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace talvex {

// Whether the one connection to the sound server is up, and what a request that needs it does: use it,
// join the attempt under way, start a new attempt, or take the answer of an attempt that has only just
// failed. Nothing here runs on a timer: a failed or lost connection is tried again only when something
// needs it, so nothing wakes up while the server is away.
//
// Plain bookkeeping, without libpulse; the audio thread owns it and is the only one to call it.
class ServerLink {
public:
    using Clock = std::chrono::steady_clock;
    // Told once: an empty failure when the link is up, otherwise the reason for the user.
    using Waiter = std::function<void(const QString& failure)>;
    enum class State { down, connecting, up };

    // An attempt that failed answers the requests of the next `failureKept` with its failure, so the
    // checks of one key press (availability, the microphone question, the start) wait for a server that
    // does not answer once, not three times.
    explicit ServerLink(std::chrono::milliseconds failureKept = std::chrono::milliseconds(500));

    // True when the caller is to start a connection attempt now. The waiter is told at once when the
    // link is up or a failure is still kept, otherwise when the attempt ends.
    bool request(Waiter waiter, Clock::time_point now);
    // The attempt under way has succeeded: the waiters are told, in the order they asked.
    void up();
    // The attempt under way failed, or the server stopped answering on a link that was up: the waiters are
    // told the reason, which is kept for the next requests.
    void failed(const QString& reason, Clock::time_point now);
    // The connection closed. During an attempt that is the attempt's failure; a link that was up has gone
    // (the server stopped or restarted), and the next request connects again at once.
    void lost(const QString& reason, Clock::time_point now);

    State state() const { return state_; }

private:
    void tell(const QString& failure);

    const std::chrono::milliseconds failureKept_;
    State state_ = State::down;
    std::vector<Waiter> waiters_;
    QString failure_;
    std::optional<Clock::time_point> failedAt_;
};

} // namespace talvex
