#pragma once

#include "models/DictationError.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <chrono>
#include <memory>
#include <vector>

namespace talvex {

struct HttpRequest {
    enum class Method { get, post, head };
    Method method = Method::get;
    QByteArray url;
    // Complete header lines without line ends, e.g. "Content-Type: application/json".
    QList<QByteArray> headers;
    // Sent as it is, without a copy; must stay alive until `send` returns.
    QByteArray body;
    // When not empty, the body instead: these stretches one after the other, read out as the connection
    // takes them, so a large body (a recording) is never put together in memory. They must stay alive
    // until `send` returns.
    std::vector<QByteArrayView> bodyPieces;
};

struct HttpResponse {
    long status = 0;
    QByteArray body;
    // The body went past the session's bound and was not read on; `body` then holds nothing.
    bool bodyTooLarge = false;
};

// Blocking HTTP(S) exchanges on the caller's thread, with the connections kept open between them.
//
// A session owns a small pool of libcurl easy handles: each one keeps its own connections alive, so a
// later request picks up an idle handle and with it an open connection, while overlapping requests from
// several threads each get a handle of their own. The handles share the DNS cache and the TLS session
// cache, so even a second handle resumes TLS instead of a full handshake. A session must outlive every
// call in flight on it.
//
// An exchange in flight can be ended from another thread at once (`abort`), so a program that quits during
// a long upload does not wait for it.
//
// A connection can be opened ahead of the request that needs it (`warmUp`), so that the request finds name
// lookup, TCP and TLS done. libcurl keeps only connections that have carried a request (a connect-only
// transfer's connection is never reused), so the warm-up sends one: a HEAD of the URL with no headers of
// the caller's, hence no credentials. A thread of the session's own does it and then watches the
// connection without any timer: one that the server closes is opened again, however long the recording,
// at once or one second after the previous one was opened, whichever is later, so the request still finds
// it open. At idle that thread sleeps and wakes for nothing.
class HttpSession {
public:
    struct Options {
        // Fires when no byte has moved in either direction for this long, however long the whole exchange
        // takes.
        std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
        // Bound of the TCP and TLS set-up.
        std::chrono::milliseconds connectTimeout{std::chrono::seconds(60)};
        // Longest response body read.
        qint64 maximumResponseBytes = qint64(8) * 1024 * 1024;
        // A PEM file of the certificate authorities to trust instead of the system's (a test server's
        // own certificate). Empty: the system's.
        QByteArray certificateAuthorities;
    };

    HttpSession();
    explicit HttpSession(Options options);
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    // The session that every part of the process may use for one-off requests. Never destroyed.
    static HttpSession& shared();

    const Options& options() const { return options_; }

    // Sends the request and waits for the whole response. Fails with `invalidURL` when the URL cannot
    // be parsed or is not http(s), with `invalidResponse` when the peer does not answer in HTTP, and
    // with a platform error carrying a short readable message for every transport failure or when libcurl
    // cannot be opened (a broken installation). Any HTTP status is a success here.
    Result<HttpResponse> send(const HttpRequest& request);

    // True when the text parses as an absolute http or https URL; true as well for any text that names a
    // host when libcurl cannot be opened, so the caller goes on to `send`, which says why it cannot.
    static bool isValidURL(const QByteArray& url);
    // "scheme://host:port" of a valid URL, the port always given; empty for any other text.
    static QByteArray originOf(const QByteArray& url);

    // Starts opening a connection to the server of `url` for the next request there, and returns at once
    // (any thread). Until `stopWarming` or the next request to that server, a connection the server closes
    // is opened again, at most once a second. A request to that server made while the warm-up is still
    // connecting waits for it rather than opening a second connection. A failed warm-up is dropped
    // silently: the request then connects as it would have. Replaces an earlier warm-up.
    void warmUp(const QByteArray& url);
    // Ends the watch of a warm connection; the connection itself stays open for the next request.
    void stopWarming();

    // Ends every exchange in flight on this session within moments, each failing with
    // `cancelledMessage`, and fails every later one without sending it. Any thread; cannot be undone.
    void abort();
    // `abort` on every session of the process, the shared one included, and on every one made later. For
    // quitting: a worker still uploading then ends at once instead of holding up the exit.
    static void abortAll();

    static constexpr const char* cancelledMessage = "The request was cancelled.";

private:
    struct Pool;
    struct Warmer;
    friend struct Warmer;
    Options options_;
    std::unique_ptr<Pool> pool_;
    std::unique_ptr<Warmer> warmer_; // made by the first warm-up
};

} // namespace talvex
