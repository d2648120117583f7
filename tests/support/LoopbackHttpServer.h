#pragma once

#include "support/LoopbackListener.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace talvex::testsupport {

// A small HTTP/1.1 server on 127.0.0.1 (ephemeral port) that answers from a script, keeps connections
// alive, and records every request byte for byte. It runs on threads of its own, so blocking clients can
// be driven straight from a test body. It speaks plain HTTP, or HTTPS with a certificate for 127.0.0.1
// that it makes for itself (the client has to be told to trust it: `certificateFile`).
class LoopbackHttpServer {
public:
    enum class Transport { plain, tls };

    struct Request {
        QByteArray raw; // head and body exactly as received
        QByteArray method;
        QByteArray target; // as on the request line, query included
        QByteArray path;   // the target without its query
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        int connection = 0; // 1-based number of the TCP connection that carried it
        // From the first byte of the request read to the last byte of the response written.
        std::chrono::nanoseconds handlingTime{0};

        // The first header of that name (case-insensitive); nothing when absent.
        std::optional<QByteArray> header(const QByteArray& name) const;
    };

    struct Response {
        int status = 200;
        QByteArray reason; // empty: the usual phrase for the status
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        // Sent verbatim instead of a formed response, then the connection closes.
        std::optional<QByteArray> raw;
        // Only this many bytes of the response go out; then the server says nothing more until it stops.
        qsizetype stallAfter = -1;
        // When set, the body goes out `trickleBytes` at a time, one piece per interval.
        std::chrono::milliseconds trickleInterval{0};
        qsizetype trickleBytes = 1;
        // No Content-Length: the body ends where the server closes the connection.
        bool closeDelimited = false;
        // The connection closes after this response without the client being told.
        bool dropConnection = false;
        // The connection closes once the request is read, with no answer at all.
        bool closeWithoutAnswer = false;

        static Response json(int status, const QByteArray& body);
        static Response text(int status, const QByteArray& body);
        static Response verbatim(const QByteArray& bytes); // `raw`
        static Response hangUp();                          // `closeWithoutAnswer`
    };

    using Handler = std::function<Response(const Request&)>;

    explicit LoopbackHttpServer(Transport transport = Transport::plain);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    quint16 port() const { return listener_.port(); }
    QString baseUrl() const; // "http://127.0.0.1:<port>", or https with TLS
    // TLS: a PEM file of the server's self-signed certificate, the same for every TLS server of the process.
    // Empty for plain HTTP.
    QByteArray certificateFile() const;
    // TLS handshakes completed so far, resumed ones included: each one costs the client a round trip.
    int handshakes() const { return handshakes_.load(); }

    // The answer to every request for `path` (the target without its query).
    void setResponse(const QByteArray& path, Response response);
    // Answers in this order; the last one repeats.
    void setResponses(const QByteArray& path, QList<Response> responses);
    void setHandler(const QByteArray& path, Handler handler);
    // For paths without a script; a 404 with an empty body unless set.
    void setDefaultResponse(Response response);

    QList<Request> requests() const;
    // The requests so far, forgotten by the server (for long runs that would otherwise pile them up).
    QList<Request> takeRequests();
    int connectionsAccepted() const { return connections_.load(); }
    // Waits until `count` responses in all have been written out in full (a client can hold the whole
    // answer a moment before the server has noted it). False when the wait ran out.
    bool waitUntilAnswered(int count, std::chrono::milliseconds timeout);

    // Ends every open connection at once (TCP shutdown, no TLS goodbye), as a server's idle time-out or a
    // restart would. The server goes on accepting new ones.
    void closeConnections();

    // Closes a kept-alive connection on which no request has begun for this long, as servers and their
    // front ends do (zero, the default: never). Applies to connections waiting from then on.
    void setIdleTimeout(std::chrono::milliseconds timeout) { idleTimeout_.store(timeout); }

    // Closes every connection and waits for the server's threads. Also done by the destructor.
    void stop();

    // A loopback port on which nothing listens (bound, then released).
    static quint16 unusedPort();

private:
    struct Connection;
    struct Tls;
    struct Stream;
    void acceptLoop();
    void serve(Stream& stream, int number);
    Response responseFor(const Request& request);
    // `timeout` below zero: no bound; false as well when it ran out.
    bool waitReadable(int fd, std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));
    bool waitWritable(int fd);
    bool writeAll(Stream& stream, const char* data, qsizetype size);
    bool pause(std::chrono::milliseconds duration);

    LoopbackListener listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> handshakes_{0};
    std::atomic<std::chrono::milliseconds> idleTimeout_{std::chrono::milliseconds(0)};
    std::shared_ptr<Tls> tls_;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    QHash<QByteArray, Handler> handlers_;
    QHash<QByteArray, QList<Response>> scripts_;
    Response defaultResponse_;
    QList<Request> requests_;
    qsizetype takenBefore_ = 0; // requests handed out by takeRequests
    int answered_ = 0;
    std::condition_variable answeredChanged_;
    std::list<std::unique_ptr<Connection>> connectionThreads_;
};

} // namespace talvex::testsupport
