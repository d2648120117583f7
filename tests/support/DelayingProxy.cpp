#include "support/DelayingProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <deque>
#include <optional>
#include <stdexcept>

namespace talvex::testsupport {

namespace {

void tune(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int noDelay = 1; // the delay is ours alone, not Nagle's
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
}

} // namespace

// One client connection and its own to the target, relayed by a thread per direction.
struct DelayingProxy::Link {
    int client = -1;
    int server = -1;
    std::thread up;
    std::thread down;
    ~Link() {
        if (up.joinable()) {
            up.join();
        }
        if (down.joinable()) {
            down.join();
        }
        ::close(client);
        ::close(server);
    }
};

DelayingProxy::DelayingProxy(quint16 targetPort, std::chrono::microseconds roundTrip)
    : targetPort_(targetPort), roundTrip_(roundTrip), oneWay_(roundTrip / 2) {
    acceptor_ = std::thread([this] { acceptLoop(); });
}

DelayingProxy::~DelayingProxy() {
    listener_.wakeAll();
    acceptor_.join();
    links_.clear(); // joins every relay thread
}

QString DelayingProxy::baseUrl(const QString& scheme) const {
    return QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(listener_.port());
}

DelayingProxy::ClientBytes DelayingProxy::clientBytes() const {
    std::lock_guard guard(mutex_);
    return clientBytes_;
}

void DelayingProxy::resetClientBytes() {
    std::lock_guard guard(mutex_);
    clientBytes_ = {};
}

void DelayingProxy::noteClientBytes(qint64 count, Clock::time_point when) {
    std::lock_guard guard(mutex_);
    clientBytes_.count += count;
    if (!clientBytes_.first) {
        clientBytes_.first = when;
    }
    clientBytes_.last = when;
}

void DelayingProxy::acceptLoop() {
    while (true) {
        pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {listener_.wakeFd(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (fds[1].revents & POLLIN) {
            return;
        }
        const int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        const auto accepted = Clock::now();
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in target = loopbackAddress(targetPort_);
        if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            ::close(client);
            if (server >= 0) {
                ::close(server);
            }
            continue;
        }
        ++connections_;
        tune(client);
        tune(server);
        auto link = std::make_unique<Link>();
        link->client = client;
        link->server = server;
        link->up = std::thread([this, client, server, accepted] { relay(client, server, true, accepted); });
        link->down =
            std::thread([this, client, server, accepted] { relay(server, client, false, accepted); });
        std::lock_guard guard(mutex_);
        links_.push_back(std::move(link));
    }
}

// Reads whatever `from` sends as soon as it comes and writes it to `to` one delay later; passes the end of
// the stream on the same way. Ends when both are done or the relay stops.
void DelayingProxy::relay(int from, int to, bool fromClient, Clock::time_point accepted) {
    // The client could not have sent before its connect completed.
    const Clock::time_point connected = fromClient ? accepted + roundTrip_ : accepted;
    struct Piece {
        Clock::time_point due;
        QByteArray bytes; // empty: the end of the stream
    };
    std::deque<Piece> pending;
    bool ended = false;
    char chunk[64 * 1024];
    // A shaped link sends one byte after another: when it is free to send the next.
    const qint64 rate = bitsPerSecond_.load();
    const qint64 queue = queueBytes_.load();
    Clock::time_point linkFree = connected;
    auto transmission = [rate](qint64 bytes) {
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::nanoseconds(bytes * 8 * 1'000'000'000 / rate));
    };
    while (true) {
        const auto now = Clock::now();
        while (!pending.empty() && pending.front().due <= now) {
            Piece& piece = pending.front();
            if (piece.bytes.isEmpty()) {
                ::shutdown(to, SHUT_WR);
                return;
            }
            const ssize_t sent =
                ::send(to, piece.bytes.constData(), std::size_t(piece.bytes.size()), MSG_NOSIGNAL);
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                ::shutdown(from, SHUT_RD);
                return;
            }
            if (sent < piece.bytes.size()) {
                piece.bytes.remove(0, std::max<ssize_t>(sent, 0));
                break; // the receiver is full: wait until it can take more
            }
            if (fromClient) {
                std::lock_guard guard(mutex_);
                clientBytes_.lastDelivered = Clock::now();
            }
            pending.pop_front();
        }
        const bool blocked = !pending.empty() && pending.front().due <= Clock::now();
        // A full queue in front of a shaped link takes nothing more until the link has sent some of it.
        const bool queueFull = rate > 0 && linkFree > Clock::now() + transmission(queue);
        pollfd fds[3] = {{listener_.wakeFd(), POLLIN, 0},
                         {from, short(ended || queueFull ? 0 : POLLIN), 0},
                         {to, short(blocked ? POLLOUT : 0), 0}};
        timespec timeout{};
        timespec* wait = nullptr;
        std::optional<Clock::time_point> wake;
        if (!pending.empty() && !blocked) {
            wake = pending.front().due;
        }
        if (queueFull) {
            const Clock::time_point room = linkFree - transmission(queue);
            wake = wake ? std::min(*wake, room) : room;
        }
        if (wake) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*wake - Clock::now());
            const auto nanoseconds = std::max<std::chrono::nanoseconds::rep>(left.count(), 0);
            timeout.tv_sec = time_t(nanoseconds / 1'000'000'000);
            timeout.tv_nsec = long(nanoseconds % 1'000'000'000);
            wait = &timeout;
        }
        if (::ppoll(fds, 3, wait, nullptr) < 0 && errno != EINTR) {
            return;
        }
        if (fds[0].revents & POLLIN) {
            return;
        }
        if (!ended && !queueFull && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            // On a shaped link, a queue's worth at most, so the queue stays what it is.
            const std::size_t most =
                rate > 0 ? std::size_t(std::min<qint64>(queue, sizeof chunk)) : sizeof chunk;
            const ssize_t received = ::recv(from, chunk, most, 0);
            const auto sent = std::max(Clock::now(), connected);
            Clock::time_point arrives = sent + oneWay_;
            if (rate > 0 && received > 0) {
                linkFree = std::max(linkFree, sent) + transmission(received);
                arrives = linkFree + oneWay_;
            }
            if (received > 0) {
                if (fromClient) {
                    noteClientBytes(received, sent);
                }
                pending.push_back({arrives, QByteArray(chunk, received)});
            } else if (received == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                ended = true;
                pending.push_back({std::max(arrives, linkFree + oneWay_), {}});
            }
        }
    }
}

} // namespace talvex::testsupport
