#pragma once

#include <QString>

#include <chrono>

namespace talvex {

// How far a connection to an HTTPS host gets: name lookup, TCP, then the TLS handshake with the peer and
// host verified. Nothing is sent over the connection (no request, no key); it is closed at once.
struct HostReach {
    enum class Reached { nothing, nameLookup, tcp, tls };
    Reached reached = Reached::nothing;
    QString failure; // empty when the handshake succeeded: the library's word for what failed

    // Blocks for at most `timeout`; on a worker or where nothing else waits (--diagnose).
    static HostReach probe(const QString& url, std::chrono::milliseconds timeout);
};

} // namespace talvex
