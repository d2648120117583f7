/*
 * Answers HTTP/1.1 requests on the loopback address from a script, with one thread accepting and
 * another for each connection. acceptLoop hands a new socket to a thread running serve, which cuts
 * requests out of the byte stream, records them, gets the answer from responseFor and sends it
 * through writeAll. Accepted sockets do not block: the threads wait in poll, which also watches
 * the listener's wake descriptor, so that stop can end them. Scripts, handlers, recorded requests
 * and the connection list are shared under mutex_, which is not held while a request is read, a
 * handler runs or an answer is written.
 */
#include "support/LoopbackHttpServer.h"

#include <QTemporaryDir>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <utility>

namespace talvex::testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Tested before each read while the head is incomplete, so the buffer can pass this limit by up to
// one chunk of 64 KiB.
constexpr qsizetype maximumHeadBytes = 1 << 20;
constexpr qsizetype maximumBodyBytes = qsizetype(256) << 20;

// Used only when a response brings no reason of its own. An unlisted status still gets a word, so
// the status line keeps its three parts.
QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

// A thread blocked in recv or send would not see the wake descriptor. With O_NONBLOCK the calls
// return EAGAIN instead and the waiting is left to poll.
void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

} // namespace

// Allocated on its own, so that the connection's thread can keep a plain pointer to it while the
// owning unique_ptr moves into the list. The thread must be joined before this is destroyed.
struct LoopbackHttpServer::Connection {
    int fd = -1;
    std::thread thread;
    // Set by the thread as its last step, under mutex_, to tell acceptLoop that it can be joined.
    std::atomic<bool> finished{false};
};

// A fresh P-256 key and a self-signed certificate for the address 127.0.0.1, valid for a day; the
// certificate is also written out for the client to trust. Made once per process and shared by every TLS
// server, so that a client trusts them all through one file.
struct LoopbackHttpServer::Tls {
    static std::shared_ptr<Tls> shared() {
        static std::mutex mutex;
        // Stays null when the constructor throws, so the next caller tries again.
        static std::shared_ptr<Tls> tls;
        std::lock_guard guard(mutex);
        if (!tls) {
            tls = std::make_shared<Tls>();
            // OpenSSL writes with plain write(): a client gone must not end the test with SIGPIPE.
            ::signal(SIGPIPE, SIG_IGN);
        }
        return tls;
    }

    // Deletes the directory and the certificate in it when destroyed, so the file lasts as long as
    // this object.
    QTemporaryDir directory;
    QByteArray certificateFile;
    SSL_CTX* context = nullptr;

    // `made` carries the result from step to step: after a failure the later stages are skipped,
    // and all cleanup happens in one place at the end.
    Tls() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* certificate = X509_new();
        bool made = key && certificate && directory.isValid();
        if (made) {
            // X.509 counts versions from zero, so 2 means version 3, the one that allows
            // extensions.
            X509_set_version(certificate, 2);
            ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
            // Starts a minute in the past, so that the certificate is already valid when a client
            // checks it right away, even if the clock is set back a little.
            X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
            X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 60 * 60);
            X509_set_pubkey(certificate, key);
            X509_NAME* name = X509_get_subject_name(certificate);
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
            // Issuer and subject are the same name, as a self-signed certificate needs.
            X509_set_issuer_name(certificate, name);
            X509V3_CTX extensions;
            X509V3_set_ctx_nodb(&extensions);
            X509V3_set_ctx(&extensions, certificate, certificate, nullptr, nullptr, 0);
            // Clients match an IP address against the subject alternative name, not just the
            // common name. CA:TRUE lets the certificate act as its own issuer when a client is
            // told to trust it.
            for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                             std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
                X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &extensions, nid, value);
                // X509_add_ext stores a copy, so the extension made here is freed on every pass,
                // whether or not it was added.
                made = made && extension && X509_add_ext(certificate, extension, -1) == 1;
                X509_EXTENSION_free(extension);
            }
            // Signing comes last because the signature covers all the fields set above. X509_sign
            // returns the signature's length, hence the test for more than zero.
            made = made && X509_sign(certificate, key, EVP_sha256()) > 0;
        }
        if (made) {
            certificateFile = directory.filePath(QStringLiteral("certificate.pem")).toLocal8Bit();
            BIO* file = BIO_new_file(certificateFile.constData(), "w");
            // Only the certificate is written out; the private key stays in memory.
            made = file && PEM_write_bio_X509(file, certificate) == 1;
            BIO_free(file);
        }
        if (made) {
            context = SSL_CTX_new(TLS_server_method());
            made = context && SSL_CTX_use_certificate(context, certificate) == 1 &&
                   SSL_CTX_use_PrivateKey(context, key) == 1;
        }
        // The context holds references of its own to the certificate and key, so the local ones
        // are released on success and failure alike.
        X509_free(certificate);
        EVP_PKEY_free(key);
        // A constructor that throws gets no destructor call, so the context has to be freed here.
        if (!made) {
            SSL_CTX_free(context);
            throw std::runtime_error("cannot make the loopback server's certificate");
        }
        // Partial writes let SSL_write report progress before everything is sent, which writeAll
        // steps past. The second mode drops the demand that a retry pass the same buffer address.
        SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    ~Tls() { SSL_CTX_free(context); }
};

// One connection's byte stream, through TLS when the server speaks it.
struct LoopbackHttpServer::Stream {
    int fd = -1;
    // Null for plain HTTP, which is how the reading and writing code picks its branch. Created and
    // freed by the connection's thread in acceptLoop, not by this struct.
    SSL* ssl = nullptr;
};

std::optional<QByteArray> LoopbackHttpServer::Request::header(const QByteArray& name) const {
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return std::nullopt;
}

// Sets no Content-Length, because serve adds it when it forms the head.
LoopbackHttpServer::Response LoopbackHttpServer::Response::json(int status, const QByteArray& body) {
    Response response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = body;
    return response;
}

LoopbackHttpServer::Response LoopbackHttpServer::Response::text(int status, const QByteArray& body) {
    Response response;
    response.status = status;
    response.headers = {{"Content-Type", "text/plain"}};
    response.body = body;
    return response;
}

LoopbackHttpServer::Response LoopbackHttpServer::Response::verbatim(const QByteArray& bytes) {
    Response response;
    response.raw = bytes;
    return response;
}

// The request is still recorded, but it does not count as answered for waitUntilAnswered.
LoopbackHttpServer::Response LoopbackHttpServer::Response::hangUp() {
    Response response;
    response.closeWithoutAnswer = true;
    return response;
}

LoopbackHttpServer::LoopbackHttpServer(Transport transport) {
    defaultResponse_.status = 404;
    if (transport == Transport::tls) {
        tls_ = Tls::shared();
    }
    // Started in the body, once all members exist and tls_ is set: the new thread uses them at
    // once, and mutex_ is declared after acceptor_.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    stop();
}

QString LoopbackHttpServer::baseUrl() const {
    return QStringLiteral("%1://127.0.0.1:%2").arg(tls_ ? "https" : "http").arg(listener_.port());
}

QByteArray LoopbackHttpServer::certificateFile() const {
    return tls_ ? tls_->certificateFile : QByteArray();
}

void LoopbackHttpServer::setResponse(const QByteArray& path, Response response) {
    // A script of one entry never runs out, since the last response is kept.
    setResponses(path, {std::move(response)});
}

// The list must hold at least one response, as responseFor takes the first without checking. A
// handler for the path is removed because it would otherwise win over the script.
void LoopbackHttpServer::setResponses(const QByteArray& path, QList<Response> responses) {
    std::lock_guard guard(mutex_);
    handlers_.remove(path);
    scripts_.insert(path, std::move(responses));
}

void LoopbackHttpServer::setHandler(const QByteArray& path, Handler handler) {
    std::lock_guard guard(mutex_);
    scripts_.remove(path);
    handlers_.insert(path, std::move(handler));
}

void LoopbackHttpServer::setDefaultResponse(Response response) {
    std::lock_guard guard(mutex_);
    defaultResponse_ = std::move(response);
}

QList<LoopbackHttpServer::Request> LoopbackHttpServer::requests() const {
    std::lock_guard guard(mutex_);
    // A list of its own, not a shared copy of the server's: the server thread goes on appending to its
    // list (moving the elements when it grows), which a shared copy would still point at.
    return QList<Request>(requests_.cbegin(), requests_.cend());
}

QList<LoopbackHttpServer::Request> LoopbackHttpServer::takeRequests() {
    std::lock_guard guard(mutex_);
    // Keeps request numbers absolute across calls, so that serve can still tell whether the
    // request it is answering is in the list. The caller's copy of a request taken before its
    // answer was finished keeps a handlingTime of zero.
    takenBefore_ += requests_.size();
    return std::exchange(requests_, {});
}

bool LoopbackHttpServer::waitUntilAnswered(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // answered_ counts from the server's start and is never reset, so `count` is a running total.
    // If it has been reached already, the call returns at once.
    return answeredChanged_.wait_for(lock, timeout, [&] { return answered_ >= count; });
}

void LoopbackHttpServer::closeConnections() {
    std::lock_guard guard(mutex_);
    for (const auto& connection : connectionThreads_) {
        // A connection that has ended stays in the list with fd -1 until acceptLoop reaps it.
        if (connection->fd >= 0) {
            // The connection's thread then reads the end of the stream and closes the socket.
            ::shutdown(connection->fd, SHUT_RDWR);
        }
    }
}

void LoopbackHttpServer::stop() {
    // The first call does the work and later ones return at once, so the destructor can follow an
    // explicit stop.
    if (stopping_.exchange(true)) {
        return;
    }
    listener_.wakeAll();
    // The acceptor goes first: once it has ended, nothing can add to the connection list taken
    // below.
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    std::list<std::unique_ptr<Connection>> connections;
    {
        // The list is moved out under the lock but joined without it. Each connection thread takes
        // mutex_ before it ends, so joining with the lock held would deadlock.
        std::lock_guard guard(mutex_);
        connections.swap(connectionThreads_);
    }
    for (auto& connection : connections) {
        connection->thread.join();
    }
}

quint16 LoopbackHttpServer::unusedPort() {
    // Binding to port 0 makes the system choose a free port, and getsockname then reads back which
    // one it was.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(0);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

void LoopbackHttpServer::acceptLoop() {
    while (waitReadable(listener_.fd())) {
        const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        // The client may be gone before it is accepted; the loop just waits for the next one.
        if (fd < 0) {
            continue;
        }
        setNonBlocking(fd);
        const int noDelay = 1; // pieces of a trickled answer go out at once
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        const int number = ++connections_;
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        Connection* raw = connection.get();
        connection->thread = std::thread([this, raw, number] {
            Stream stream{raw->fd, nullptr};
            if (tls_) {
                stream.ssl = SSL_new(tls_->context);
            }
            // If the TLS object cannot be set up, serve is skipped and the socket is closed below.
            if (!tls_ || (stream.ssl && SSL_set_fd(stream.ssl, raw->fd) == 1)) {
                serve(stream, number);
            }
            if (stream.ssl) {
                SSL_shutdown(stream.ssl); // one try: the close_notify goes out if the socket takes it
                SSL_free(stream.ssl);
            }
            // Under the lock, so that `closeConnections` never shuts down a number the system has given to
            // another socket since.
            std::lock_guard guard(mutex_);
            ::close(raw->fd);
            raw->fd = -1;
            raw->finished = true;
        });
        std::lock_guard guard(mutex_);
        // Reap the threads of connections that have ended, so long runs do not pile them up.
        for (auto it = connectionThreads_.begin(); it != connectionThreads_.end();) {
            // Joining under mutex_ cannot deadlock here: `finished` is set while the thread holds
            // that lock, so seeing it under the lock means the thread has already released it.
            if ((*it)->finished) {
                (*it)->thread.join();
                it = connectionThreads_.erase(it);
            } else {
                ++it;
            }
        }
        connectionThreads_.push_back(std::move(connection));
    }
}

// True when `fd` can be read; false once the server is stopping or the timeout ran out.
bool LoopbackHttpServer::waitReadable(int fd, std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {listener_.wakeFd(), POLLIN, 0}};
    // A fixed deadline, so that a wait restarted after a signal gets only the time that is left.
    // Unused when the timeout is negative.
    const auto deadline = Clock::now() + timeout;
    while (true) {
        // Rounded up, so that 0.4 ms left waits 1 ms rather than ending early. Held at zero or
        // above, because poll takes a negative time as no limit.
        const int wait =
            timeout.count() < 0
                ? -1
                : int(std::max<qint64>(
                      0, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count()));
        const int ready = ::poll(fds, 2, wait);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // A stop wins even when `fd` has data too.
        if (ready <= 0 || (fds[1].revents & POLLIN)) {
            return false;
        }
        // A hang-up or socket error also ends up here, and the caller's next read finds out which
        // it was.
        return true;
    }
}

// True when `fd` can be written; false once the server is stopping.
bool LoopbackHttpServer::waitWritable(int fd) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {listener_.wakeFd(), POLLIN, 0}};
    // An interrupted poll leaves revents at zero and so returns true. The callers' loops then try
    // again and come back here if the socket is still full.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        return false;
    }
    return !(fds[1].revents & POLLIN);
}

bool LoopbackHttpServer::writeAll(Stream& stream, const char* data, qsizetype size) {
    while (size > 0) {
        if (stream.ssl) {
            // SSL_write takes an int, so one call is offered at most 1 GiB and the loop sends the
            // rest.
            const int sent = SSL_write(stream.ssl, data, int(std::min<qsizetype>(size, 1 << 30)));
            if (sent > 0) {
                data += sent;
                size -= sent;
                continue;
            }
            const int error = SSL_get_error(stream.ssl, sent);
            // TLS may need to read before it can go on writing, so both directions are handled.
            // `data` and `size` stay as they are, because the retry must offer the same bytes.
            if ((error == SSL_ERROR_WANT_WRITE && waitWritable(stream.fd)) ||
                (error == SSL_ERROR_WANT_READ && waitReadable(stream.fd))) {
                continue;
            }
            return false;
        }
        // MSG_NOSIGNAL makes a vanished client an error return here. Ignoring SIGPIPE for the
        // whole process happens only once a TLS server is made.
        const ssize_t sent = ::send(stream.fd, data, std::size_t(size), MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            size -= sent;
            continue;
        }
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        if (!waitWritable(stream.fd)) {
            return false;
        }
    }
    return true;
}

// Sleeps unless the server stops first; false when it does.
bool LoopbackHttpServer::pause(std::chrono::milliseconds duration) {
    pollfd fd{listener_.wakeFd(), POLLIN, 0};
    // Zero means that the time ran out with no wake-up.
    return ::poll(&fd, 1, int(duration.count())) == 0;
}

LoopbackHttpServer::Response LoopbackHttpServer::responseFor(const Request& request) {
    Handler handler;
    {
        std::lock_guard guard(mutex_);
        if (auto it = handlers_.find(request.path); it != handlers_.end()) {
            // Copied so that it can be called after the lock is released: a handler may then use
            // the server's own methods, which take mutex_, and a slow one does not hold up other
            // connections.
            handler = it.value();
        } else if (auto script = scripts_.find(request.path); script != scripts_.end()) {
            Response response = script->first();
            // With responses A and B, the first request gets A and removes it; B is then the only
            // one left and answers all later requests. The script is shared by all connections.
            if (script->size() > 1) {
                script->removeFirst();
            }
            return response;
        } else {
            return defaultResponse_;
        }
    }
    return handler(request);
}

// Returning, for whatever reason, ends the connection: the calling thread then closes the socket.
void LoopbackHttpServer::serve(Stream& stream, int number) {
    const int fd = stream.fd;
    if (stream.ssl) {
        while (true) {
            const int accepted = SSL_accept(stream.ssl);
            if (accepted == 1) {
                ++handshakes_;
                break;
            }
            const int error = SSL_get_error(stream.ssl, accepted);
            if (!((error == SSL_ERROR_WANT_READ && waitReadable(fd)) ||
                  (error == SSL_ERROR_WANT_WRITE && waitWritable(fd)))) {
                ERR_clear_error();
                return;
            }
        }
    }
    // Lives across requests: bytes read past the end of one request are the start of the next.
    QByteArray buffer;
    char chunk[64 * 1024];
    // Between requests the connection is idle: closed once the idle timeout runs out.
    auto waitForBytes = [&]() {
        const std::chrono::milliseconds idle = idleTimeout_.load();
        // The idle limit holds only while no byte of a request is waiting. Once one has begun, its
        // rest is awaited without a limit.
        return waitReadable(fd, buffer.isEmpty() && idle.count() > 0 ? idle : std::chrono::milliseconds(-1));
    };
    // True means that the caller should look at the buffer again, not that bytes were added; false
    // ends the connection.
    auto readMore = [&]() {
        if (stream.ssl) {
            // Bytes TLS has decrypted already are not in the socket any more: read before waiting.
            const int received = SSL_read(stream.ssl, chunk, int(sizeof chunk));
            if (received > 0) {
                buffer.append(chunk, received);
                return true;
            }
            const int error = SSL_get_error(stream.ssl, received);
            if (error == SSL_ERROR_WANT_READ) {
                return waitForBytes();
            }
            if (error == SSL_ERROR_WANT_WRITE) {
                return waitWritable(fd);
            }
            ERR_clear_error();
            return false;
        }
        if (!waitForBytes()) {
            return false;
        }
        const ssize_t received = ::recv(fd, chunk, sizeof chunk, 0);
        if (received > 0) {
            buffer.append(chunk, received);
            return true;
        }
        // Zero is the client's end of the stream and finishes the connection; EAGAIN and EINTR
        // only ask for another try.
        return received < 0 && (errno == EAGAIN || errno == EINTR);
    };

    while (true) {
        // The head.
        qsizetype headEnd = -1;
        std::optional<Clock::time_point> started;
        // A request sent on the heels of the previous one is partly or wholly here already, so its
        // clock starts now instead of at the next read.
        if (!buffer.isEmpty()) {
            started = Clock::now();
        }
        while ((headEnd = buffer.indexOf("\r\n\r\n")) < 0) {
            if (buffer.size() > maximumHeadBytes || !readMore()) {
                return;
            }
            if (!started && !buffer.isEmpty()) {
                started = Clock::now();
            }
        }
        Request request;
        request.connection = number;
        const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
        // The head is split at line feeds, so the carriage return is still there and trimmed()
        // removes it. "GET /a?b=1 HTTP/1.1" gives three parts, with target "/a?b=1" and path "/a".
        const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
        if (requestLine.size() != 3) {
            return;
        }
        request.method = requestLine[0];
        request.target = requestLine[1];
        const qsizetype query = request.target.indexOf('?');
        request.path = query < 0 ? request.target : request.target.left(query);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            // The last line has no carriage return, since the head was cut before its closing
            // blank line.
            const QByteArray line = lines[i].chopped(lines[i].endsWith('\r') ? 1 : 0);
            const qsizetype colon = line.indexOf(':');
            if (colon > 0) {
                request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
            }
        }
        if (request.header("Transfer-Encoding")) {
            return; // chunked request bodies are not spoken here
        }
        // A missing length, or one that is not a number, counts as 0.
        const qsizetype bodyLength = request.header("Content-Length").value_or("0").toLongLong();
        // Such a client may hold back the body until it sees this interim answer, so it has to go
        // out before the body is awaited.
        if (request.header("Expect").value_or("").compare("100-continue", Qt::CaseInsensitive) == 0) {
            static const QByteArray proceed = "HTTP/1.1 100 Continue\r\n\r\n";
            if (!writeAll(stream, proceed.constData(), proceed.size())) {
                return;
            }
        }
        // The body.
        const qsizetype total = headEnd + 4 + bodyLength;
        // Checked before waiting for the body; a refused request gets no final answer and is not
        // recorded.
        if (bodyLength < 0 || bodyLength > maximumBodyBytes) {
            return;
        }
        while (buffer.size() < total) {
            if (!readMore()) {
                return;
            }
        }
        // The buffer keeps its capacity for the next request on this connection: page faults on a fresh
        // one cost more than the upload itself.
        request.raw = buffer.left(total);
        // Takes away just this request. With headEnd 60 and a body of 10 bytes, that is 74 bytes,
        // the body starting at 64.
        buffer.remove(0, total);
        request.body = request.raw.mid(headEnd + 4, bodyLength);

        qsizetype index = 0;
        {
            std::lock_guard guard(mutex_);
            // The request's number since the server started. After three requests are taken, the
            // next is 3 + 0 = 3, found again below at position 3 - 3 = 0.
            index = takenBefore_ + requests_.size();
            // Recorded before the answer is chosen, so a handler, or a client that has its answer,
            // already finds the request in requests().
            requests_.append(request);
        }
        const Response response = responseFor(request);
        if (response.closeWithoutAnswer) {
            return;
        }

        QByteArray head;
        QByteArray body = response.body;
        // Status, reason, headers and body are ignored here. The bytes travel as the head, so
        // stallAfter still cuts them but trickling does not split them.
        if (response.raw) {
            head = *response.raw;
            body.clear();
        } else {
            head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' +
                   (response.reason.isEmpty() ? reasonPhrase(response.status) : response.reason) + "\r\n";
            if (response.status == 204 || response.status == 304) {
                body.clear(); // these never carry a body, whatever the script says
            } else if (request.method == "HEAD") {
                // The length the body would have, and no body.
                head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
                body.clear();
            } else if (!response.closeDelimited) {
                head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
            } else {
                // With no length given, only the close can mark the end of the body.
                head += "Connection: close\r\n";
            }
            // Added as they are, without looking for duplicates: a scripted Content-Length would
            // go out next to the one formed above.
            for (const auto& [name, value] : response.headers) {
                head += name + ": " + value + "\r\n";
            }
            head += "\r\n";
        }

        // The count includes the head: with a head of 80 bytes, a value of 100 lets 20 bytes of
        // the body through, and 0 sends nothing. Such a response is never counted as answered.
        if (response.stallAfter >= 0) {
            const QByteArray all = head + body;
            writeAll(stream, all.constData(), qMin(response.stallAfter, all.size()));
            // Waits on the wake descriptor alone, so a client that leaves does not end the stall.
            waitReadable(listener_.wakeFd());
            return;
        }
        if (response.trickleInterval.count() > 0) {
            if (!writeAll(stream, head.constData(), head.size())) {
                return;
            }
            // The pause comes before each piece, the first included: 10 bytes at 4 a time go out
            // as 4, 4 and 2 after three pauses. trickleBytes must be above zero for the loop to
            // advance.
            for (qsizetype offset = 0; offset < body.size(); offset += response.trickleBytes) {
                if (!pause(response.trickleInterval) ||
                    !writeAll(stream, body.constData() + offset,
                              qMin(response.trickleBytes, body.size() - offset))) {
                    return;
                }
            }
        } else {
            // Joined into one buffer because TCP_NODELAY is set: written apart, a small head would
            // go out in a packet of its own.
            const QByteArray all = head + body;
            if (!writeAll(stream, all.constData(), all.size())) {
                return;
            }
        }
        {
            const auto handlingTime = Clock::now() - started.value_or(Clock::now());
            std::lock_guard guard(mutex_);
            // The position is negative when takeRequests has handed this request out in the
            // meantime; its time is then dropped.
            if (const qsizetype position = index - takenBefore_;
                position >= 0 && position < requests_.size()) {
                requests_[position].handlingTime = handlingTime;
            }
            // Raised under the same lock as the time is stored, so a test woken by
            // waitUntilAnswered finds handlingTime filled in.
            ++answered_;
        }
        answeredChanged_.notify_all();
        // Anything else keeps the connection open, and the loop goes on to the next request.
        if (response.raw || response.closeDelimited || response.dropConnection) {
            return;
        }
    }
}

} // namespace talvex::testsupport
