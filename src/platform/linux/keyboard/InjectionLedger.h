#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace talvex::x11 {

// The keys this process has just injected through XTest. They come back to the key source as raw events
// of the XTEST device, like the keys of any other XTest client (a remote-desktop server, xdotool); the
// source consumes the matching entry to drop exactly our own and keep everyone else's. Entries nobody
// consumes (no source was listening) expire, so they cannot swallow a later foreign key.
class InjectionLedger {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds defaultLifetime{1000};
    static constexpr std::size_t capacity = 256;

    explicit InjectionLedger(std::chrono::milliseconds lifetime = defaultLifetime,
                             std::function<Clock::time_point()> now = &Clock::now);

    // The one ledger shared by the poster and the key source of this process.
    static std::shared_ptr<InjectionLedger> processWide();

    void record(std::uint32_t x11KeyCode, bool press);
    // True, removing the oldest matching entry, when the event is one we injected.
    bool consume(std::uint32_t x11KeyCode, bool press);
    // Entries not yet consumed nor expired.
    std::size_t pending() const;

private:
    struct Entry {
        std::uint32_t keyCode;
        bool press;
        Clock::time_point expiry;
    };
    void dropExpired(Clock::time_point now);

    const std::chrono::milliseconds lifetime_;
    const std::function<Clock::time_point()> now_;
    mutable std::mutex mutex_;
    std::deque<Entry> entries_;
};

} // namespace talvex::x11
