#pragma once

#include "support/LoopbackListener.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace talvex::testsupport {

// A TCP relay on 127.0.0.1 (ephemeral port) to another loopback port that holds every byte for half the
// round-trip time in each direction, so that a client of a loopback server sees a network with that round
// trip: a TCP connect, a TLS handshake and every request wait for it as they would on the Internet. The
// relay takes bytes from either side at once and only delays passing them on, so the arrival time of a
// client's bytes is when the client sent them. The kernel completes a TCP connect to the relay at once, so
// the relay stands in for the handshake's round trip: a new connection passes nothing from the client on
// until one round trip after it was accepted, the moment a client could first send on a real network.
// A certificate for 127.0.0.1 still matches through it.
class DelayingProxy {
public:
    using Clock = std::chrono::steady_clock;

    DelayingProxy(quint16 targetPort, std::chrono::microseconds roundTrip);
    ~DelayingProxy();
    DelayingProxy(const DelayingProxy&) = delete;
    DelayingProxy& operator=(const DelayingProxy&) = delete;

    quint16 port() const { return listener_.port(); }
    // `scheme`://127.0.0.1:<port>
    QString baseUrl(const QString& scheme) const;
    int connectionsAccepted() const { return connections_.load(); }

    // Makes the relay a shaped link as well: each direction of each connection carries at most this many
    // bits a second (0, the default: no limit), the bytes leaving one by one as a slow link sends them, with
    // a router's queue of `queueBytes` in front; a sender that fills it waits, as TCP makes it. Set before
    // the connections it should apply to.
    void setRate(qint64 bitsPerSecond, qint64 queueBytes = 64 * 1024) {
        bitsPerSecond_.store(bitsPerSecond);
        queueBytes_.store(queueBytes);
    }

    // The bytes clients sent since the last `resetClientBytes`: how many, and when the first and the last of
    // them were sent, as seen on the simulated network (on a new connection, not before its connect is
    // done).
    struct ClientBytes {
        qint64 count = 0;
        std::optional<Clock::time_point> first;
        std::optional<Clock::time_point> last;
        // When the last of them reached the server: on a shaped link, much later than it was sent.
        std::optional<Clock::time_point> lastDelivered;
    };
    ClientBytes clientBytes() const;
    void resetClientBytes();

private:
    struct Link;
    void acceptLoop();
    void relay(int from, int to, bool fromClient, Clock::time_point accepted);
    void noteClientBytes(qint64 count, Clock::time_point when);

    quint16 targetPort_;
    std::chrono::microseconds roundTrip_;
    std::chrono::microseconds oneWay_;
    LoopbackListener listener_;
    std::atomic<int> connections_{0};
    std::atomic<qint64> bitsPerSecond_{0};
    std::atomic<qint64> queueBytes_{64 * 1024};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    ClientBytes clientBytes_;
    std::list<std::unique_ptr<Link>> links_;
};

} // namespace talvex::testsupport
