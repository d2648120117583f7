#include "services/cloud/HttpSession.h"

#include "models/Logging.h"
#include "services/cloud/CurlLibrary.h"

#include <QElapsedTimer>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace talvex {

namespace {

using Clock = std::chrono::steady_clock;

// The readable descriptions of transport failures. They never quote the URL or libcurl's own error
// text, which can carry the query and so a key.
const char* const timedOutMessage = "The request timed out.";
const char* const cannotConnectMessage = "Could not connect to the server.";
const char* const hostNotFoundMessage = "A server with the specified hostname could not be found.";
const char* const proxyNotFoundMessage = "The proxy server could not be found.";
const char* const connectionLostMessage = "The network connection was lost.";
const char* const secureConnectionMessage = "A secure connection to the server could not be made.";
const char* const certificateMessage = "The certificate for this server is invalid.";
const char* const genericMessage = "The network request could not be completed.";

// Idle connections kept per session beyond those in use; more only when requests overlap.
constexpr std::size_t maximumIdleHandles = 4;
// A warm connection the server closes is opened again for as long as the recording lasts, but no sooner
// than this after the previous one was opened: a server that closes every connection at once gets one
// handshake a second from us, not a loop.
constexpr std::chrono::milliseconds minimumWarmReopenInterval{std::chrono::seconds(1)};
// The longest a warm-up waits for the answer to its HEAD without a byte moving.
constexpr std::chrono::milliseconds maximumWarmUpSilence{std::chrono::seconds(5)};

// Every path into libcurl passes `send`, `warmUp` or `isValidURL` first, which return early when the
// library could not be opened.
const CurlLibrary& curl() {
    return *CurlLibrary::process();
}

// Per-exchange state shared with the libcurl callbacks, all on the calling thread.
struct Transfer {
    QByteArray body;
    qint64 limit = 0;
    std::chrono::milliseconds idleTimeout{0};
    Clock::time_point lastActivity = Clock::now();
    curl_off_t lastDownloaded = 0;
    curl_off_t lastUploaded = 0;
    bool tooLarge = false;
    bool timedOut = false;
};

size_t onBody(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const size_t length = size * count;
    transfer->lastActivity = Clock::now();
    if (transfer->body.size() + qint64(length) > transfer->limit) {
        transfer->tooLarge = true;
        return 0; // any count but `length` stops the transfer
    }
    transfer->body.append(data, qsizetype(length));
    return length;
}

size_t onHeader(char*, size_t size, size_t count, void* context) {
    static_cast<Transfer*>(context)->lastActivity = Clock::now();
    return size * count;
}

int onProgress(void* context, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* transfer = static_cast<Transfer*>(context);
    const auto now = Clock::now();
    if (downloaded != transfer->lastDownloaded || uploaded != transfer->lastUploaded) {
        transfer->lastDownloaded = downloaded;
        transfer->lastUploaded = uploaded;
        transfer->lastActivity = now;
        return 0;
    }
    if (now - transfer->lastActivity >= transfer->idleTimeout) {
        transfer->timedOut = true;
        return 1;
    }
    return 0;
}

Error transportError(CURLcode code) {
    const char* message = genericMessage;
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        message = timedOutMessage;
        break;
    case CURLE_COULDNT_CONNECT:
        message = cannotConnectMessage;
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
        message = hostNotFoundMessage;
        break;
    case CURLE_COULDNT_RESOLVE_PROXY:
        message = proxyNotFoundMessage;
        break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        message = connectionLostMessage;
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        message = certificateMessage;
        break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
        message = secureConnectionMessage;
        break;
    default:
        break;
    }
    return Error::platform(QString::fromLatin1(message),
                           QStringLiteral("libcurl error %1 (%2)")
                               .arg(static_cast<int>(code))
                               .arg(QString::fromLatin1(curl().easy_strerror(code))));
}

// Every session of the process, so that a quit can end all of their exchanges.
struct SessionRegistry {
    std::mutex mutex;
    std::set<HttpSession*> sessions;
    bool allAborted = false;

    static SessionRegistry& instance() {
        static SessionRegistry* const registry = new SessionRegistry(); // outlives every static session
        return *registry;
    }
};

} // namespace

struct HttpSession::Pool {
    // An easy handle runs inside a multi handle of its own: the multi keeps the handle's connections, and
    // its wait can be woken from another thread, which is what makes an abort immediate.
    struct Handle {
        CURL* easy = nullptr;
        CURLM* multi = nullptr;
        QByteArray origin; // the server of the handle's last exchange, whose connection it may still hold
    };

    std::mutex mutex;
    std::vector<Handle> idle;
    // The server a warm-up is connecting to right now, and the signal that it is done.
    QByteArray warmingOrigin;
    std::condition_variable warmUpDone;
    std::vector<CURLM*> busy; // the multi handles of the exchanges in flight
    std::atomic<bool> aborted{false};
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    std::once_flag started;

    // libcurl itself and its global state (the TLS library, its certificate store) come with the first
    // exchange or warm-up (CurlLibrary), not when the program starts: a program waiting in the tray never
    // needs them.
    void start() {
        std::call_once(started, [this] {
            share = curl().share_init();
            if (share) {
                curl().share_setopt(share, CURLSHOPT_USERDATA, this);
                curl().share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
                curl().share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
                curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
                curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
            }
        });
    }

    ~Pool() {
        for (const Handle& handle : idle) {
            destroy(handle);
        }
        if (share) {
            curl().share_cleanup(share);
        }
    }

    static void destroy(const Handle& handle) {
        curl().multi_cleanup(handle.multi);
        curl().easy_cleanup(handle.easy);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* context) {
        if (data >= 0 && data < CURL_LOCK_DATA_LAST) {
            static_cast<Pool*>(context)->locks[std::size_t(data)].lock();
        }
    }
    static void unlock(CURL*, curl_lock_data data, void* context) {
        if (data >= 0 && data < CURL_LOCK_DATA_LAST) {
            static_cast<Pool*>(context)->locks[std::size_t(data)].unlock();
        }
    }

    // A handle that last spoke to `origin` first, the most recent of them: it is the one most likely to
    // hold a live connection there. While a warm-up is connecting there, `waitForWarmUp` waits for its
    // connection rather than opening another: what is left of a connect under way never takes longer than
    // a new one.
    std::optional<Handle> acquire(const QByteArray& origin, bool waitForWarmUp) {
        start();
        {
            std::unique_lock guard(mutex);
            while (true) {
                const auto match = std::find_if(idle.rbegin(), idle.rend(), [&](const Handle& handle) {
                    return handle.origin == origin;
                });
                if (match != idle.rend()) {
                    const Handle handle = *match;
                    idle.erase(std::next(match).base());
                    return handle;
                }
                if (!waitForWarmUp || aborted.load() || warmingOrigin.isEmpty() || warmingOrigin != origin) {
                    break;
                }
                warmUpDone.wait(guard);
            }
            if (!idle.empty()) {
                const Handle handle = idle.back();
                idle.pop_back();
                return handle;
            }
        }
        Handle handle{curl().easy_init(), curl().multi_init(), {}};
        if (!handle.easy || !handle.multi) {
            destroy(handle);
            return std::nullopt;
        }
        if (share) {
            curl().easy_setopt(handle.easy, CURLOPT_SHARE, share);
        }
        return handle;
    }

    void release(Handle handle, const QByteArray& origin) {
        // Options go, live connections and caches stay.
        curl().easy_reset(handle.easy);
        handle.origin = origin;
        {
            std::lock_guard guard(mutex);
            if (idle.size() < maximumIdleHandles) {
                idle.push_back(handle);
                return;
            }
        }
        destroy(handle);
    }

    void setWarming(const QByteArray& origin) {
        {
            std::lock_guard guard(mutex);
            warmingOrigin = origin;
        }
        warmUpDone.notify_all();
    }

    // Marks the exchange as in flight; false when the session was aborted already.
    bool begin(CURLM* multi) {
        std::lock_guard guard(mutex);
        if (aborted.load()) {
            return false;
        }
        busy.push_back(multi);
        return true;
    }

    void end(CURLM* multi) {
        std::lock_guard guard(mutex);
        std::erase(busy, multi);
    }

    void abort() {
        {
            std::lock_guard guard(mutex);
            aborted.store(true);
            for (CURLM* multi : busy) {
                curl().multi_wakeup(multi);
            }
        }
        warmUpDone.notify_all();
    }

    Result<HttpResponse> perform(const HttpRequest& request, const HttpSession::Options& options,
                                 bool waitForWarmUp, curl_socket_t* socket);
};

// The thread that opens and watches warm connections. It exists from the first warm-up to the end of the
// session and sleeps on a condition, or on the watched socket and an eventfd; a timeout only holds back a
// reopen that would come less than a second after the previous one.
struct HttpSession::Warmer {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<QByteArray> target; // the URL to keep warm
    quint64 generation = 0;           // counts every change of `target`, so the thread notices a replaced one
    bool closing = false;
    int wakeFd = -1;
    std::thread thread;

    Warmer() : wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Warmer() {
        if (wakeFd >= 0) {
            ::close(wakeFd);
        }
    }

    // Ends a watch in progress; called with `mutex` held after `target` or `closing` changed.
    void wake() {
        changed.notify_all();
        if (wakeFd >= 0) {
            const quint64 one = 1;
            [[maybe_unused]] const ssize_t written = ::write(wakeFd, &one, sizeof one);
        }
    }

    void retarget(const QByteArray& url) {
        target = url;
        ++generation;
        wake();
    }
    void dropTarget() {
        target.reset();
        ++generation;
        wake();
    }

    // Until the server closes the socket (true) or the thread is woken (false).
    bool watch(int socket) const {
        pollfd fds[2] = {{socket, POLLRDHUP, 0}, {wakeFd, POLLIN, 0}};
        while (true) {
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready < 0 || (fds[1].revents & POLLIN)) {
                drainWake();
                return false;
            }
            return (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
        }
    }

    // Until `deadline` (true) or until the thread is woken (false).
    bool sleepUntil(std::chrono::steady_clock::time_point deadline) const {
        while (true) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return true;
            }
            pollfd fd{wakeFd, POLLIN, 0};
            const int ready = ::poll(&fd, 1, int(left.count()));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready != 0) {
                drainWake();
                return false;
            }
        }
    }

    void drainWake() const {
        quint64 count = 0;
        [[maybe_unused]] const ssize_t read = ::read(wakeFd, &count, sizeof count);
    }

    void run(Pool& pool, HttpSession::Options options) {
        // A request waits for a warm-up under way: a server slow to answer the HEAD must not hold it up
        // for long.
        options.idleTimeout = std::min(options.idleTimeout, maximumWarmUpSilence);
        std::unique_lock lock(mutex);
        while (true) {
            changed.wait(lock, [&] { return closing || target.has_value(); });
            if (closing) {
                return;
            }
            const QByteArray url = *target;
            const quint64 started = generation;
            auto current = [&] { return !closing && generation == started; };
            // libcurl is opened here, at the first warm-up, rather than by the caller: that is the main
            // thread at the press of the shortcut.
            lock.unlock();
            const QByteArray origin = CurlLibrary::process() && HttpSession::isValidURL(url)
                                          ? HttpSession::originOf(url)
                                          : QByteArray();
            lock.lock();
            std::optional<std::chrono::steady_clock::time_point> lastOpened;
            while (!origin.isEmpty() && current()) {
                if (lastOpened) {
                    lock.unlock();
                    const bool slept = sleepUntil(*lastOpened + minimumWarmReopenInterval);
                    lock.lock();
                    if (!slept || !current()) {
                        break;
                    }
                }
                lastOpened = std::chrono::steady_clock::now();
                // Marked under the lock that `stopWarming` takes: a request after the stop never waits for
                // a warm-up that starts after it.
                pool.setWarming(origin);
                lock.unlock();
                curl_socket_t socket = CURL_SOCKET_BAD;
                const HttpRequest request{HttpRequest::Method::head, url, {}, {}, {}};
                const bool connected = pool.perform(request, options, false, &socket).ok();
                pool.setWarming({});
                lock.lock();
                if (!connected || socket == CURL_SOCKET_BAD) {
                    break; // the request will connect as it would have
                }
                bool closed = false;
                while (current() && !closed) {
                    lock.unlock();
                    closed = watch(int(socket));
                    lock.lock();
                }
                if (!closed) {
                    break;
                }
            }
            if (generation == started) {
                target.reset();
            }
        }
    }
};

HttpSession::HttpSession() : HttpSession(Options{}) {}

HttpSession::HttpSession(Options options) : options_(std::move(options)) {
    pool_ = std::make_unique<Pool>();
    warmer_ = std::make_unique<Warmer>();
    SessionRegistry& registry = SessionRegistry::instance();
    std::lock_guard guard(registry.mutex);
    registry.sessions.insert(this);
    if (registry.allAborted) {
        pool_->abort();
    }
}

HttpSession::~HttpSession() {
    {
        SessionRegistry& registry = SessionRegistry::instance();
        std::lock_guard guard(registry.mutex);
        registry.sessions.erase(this);
    }
    // Only a warm-up can still be in flight; ending it is immediate (see `abort`).
    abort();
    if (warmer_->thread.joinable()) {
        warmer_->thread.join();
    }
}

void HttpSession::abort() {
    {
        std::lock_guard guard(warmer_->mutex);
        warmer_->closing = true;
        warmer_->wake();
    }
    pool_->abort();
}

void HttpSession::warmUp(const QByteArray& url) {
    // Checked by the warming thread, which also opens libcurl: this call must return at once.
    if (pool_->aborted.load()) {
        return;
    }
    std::lock_guard guard(warmer_->mutex);
    if (warmer_->closing) {
        return;
    }
    warmer_->retarget(url);
    if (!warmer_->thread.joinable()) {
        warmer_->thread = std::thread([this] { warmer_->run(*pool_, options_); });
    }
}

void HttpSession::stopWarming() {
    std::lock_guard guard(warmer_->mutex);
    if (warmer_->target) {
        warmer_->dropTarget();
    }
}

void HttpSession::abortAll() {
    SessionRegistry& registry = SessionRegistry::instance();
    std::lock_guard guard(registry.mutex);
    registry.allAborted = true;
    for (HttpSession* session : registry.sessions) {
        session->abort();
    }
}

HttpSession& HttpSession::shared() {
    static HttpSession* const session = new HttpSession();
    return *session;
}

bool HttpSession::isValidURL(const QByteArray& url) {
    for (const char c : url) {
        if (c <= 0x20 || c >= 0x7F) {
            return false; // also rejects the NUL that would cut the text short for libcurl
        }
    }
    // libcurl reads "http:///x" as the host "x"; such a text names no host.
    const qsizetype authority = url.indexOf("://");
    if (authority <= 0 || url.mid(authority + 3, 1) == "/") {
        return false;
    }
    if (!CurlLibrary::process()) {
        return true; // `send` tells why nothing can be sent
    }
    CURLU* parsed = curl().url();
    if (!parsed) {
        return false;
    }
    bool valid = false;
    if (curl().url_set(parsed, CURLUPART_URL, url.constData(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl().url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl().url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            const QByteArray schemeText(scheme);
            valid = (schemeText == "http" || schemeText == "https") && host[0] != '\0';
        }
        curl().free(scheme);
        curl().free(host);
    }
    curl().url_cleanup(parsed);
    return valid;
}

QByteArray HttpSession::originOf(const QByteArray& url) {
    if (!CurlLibrary::process() || !isValidURL(url)) {
        return {};
    }
    CURLU* parsed = curl().url();
    if (!parsed) {
        return {};
    }
    QByteArray origin;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl().url_set(parsed, CURLUPART_URL, url.constData(), 0) == CURLUE_OK &&
        curl().url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl().url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl().url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        origin = QByteArray(scheme) + "://" + QByteArray(host).toLower() + ':' + QByteArray(port);
    }
    curl().free(scheme);
    curl().free(host);
    curl().free(port);
    curl().url_cleanup(parsed);
    return origin;
}

Result<HttpResponse> HttpSession::send(const HttpRequest& request) {
    if (!CurlLibrary::process()) {
        return Error::platform(CurlLibrary::failure());
    }
    if (!isValidURL(request.url)) {
        return DictationError::invalidURL();
    }
    if (pool_->aborted.load()) {
        return Error::platform(QString::fromLatin1(cancelledMessage));
    }
    {
        // This request is what the warm connection was kept for: no more watching it.
        std::lock_guard guard(warmer_->mutex);
        if (warmer_->target && originOf(*warmer_->target) == originOf(request.url)) {
            warmer_->dropTarget();
        }
    }
    return pool_->perform(request, options_, true, nullptr);
}

namespace {

// Hands libcurl a body kept in pieces, a buffer at a time.
struct BodyReader {
    const std::vector<QByteArrayView>* pieces;
    std::size_t piece = 0;
    qsizetype offset = 0; // into `piece`

    qsizetype total() const {
        qsizetype sum = 0;
        for (const QByteArrayView stretch : *pieces) {
            sum += stretch.size();
        }
        return sum;
    }

    static std::size_t read(char* buffer, std::size_t size, std::size_t count, void* data) {
        auto* reader = static_cast<BodyReader*>(data);
        std::size_t written = 0;
        const std::size_t room = size * count;
        while (written < room && reader->piece < reader->pieces->size()) {
            const QByteArrayView stretch = (*reader->pieces)[reader->piece];
            const std::size_t taken = std::min(room - written, std::size_t(stretch.size() - reader->offset));
            if (taken > 0) {
                std::memcpy(buffer + written, stretch.data() + reader->offset, taken);
            }
            written += taken;
            reader->offset += qsizetype(taken);
            if (reader->offset == stretch.size()) {
                ++reader->piece;
                reader->offset = 0;
            }
        }
        return written;
    }

    static int seek(void* data, curl_off_t offset, int origin) {
        auto* reader = static_cast<BodyReader*>(data);
        if (origin != SEEK_SET || offset < 0) {
            return CURL_SEEKFUNC_CANTSEEK;
        }
        reader->piece = 0;
        reader->offset = 0;
        curl_off_t left = offset;
        while (reader->piece < reader->pieces->size()) {
            const curl_off_t size = (*reader->pieces)[reader->piece].size();
            if (left < size) {
                reader->offset = qsizetype(left);
                return CURL_SEEKFUNC_OK;
            }
            left -= size;
            ++reader->piece;
        }
        return left == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
    }
};

} // namespace

// One exchange on a handle of the pool. `socket`, when given, receives the connection's socket once the
// exchange is done, while the handle still knows it.
Result<HttpResponse> HttpSession::Pool::perform(const HttpRequest& request,
                                                const HttpSession::Options& options, bool waitForWarmUp,
                                                curl_socket_t* socket) {
    const QByteArray origin = HttpSession::originOf(request.url);
    QElapsedTimer took;
    took.start();
    const std::optional<Pool::Handle> acquired = acquire(origin, waitForWarmUp);
    if (!acquired) {
        return Error::platform(QString::fromLatin1(genericMessage));
    }
    CURL* const handle = acquired->easy;
    CURLM* const multi = acquired->multi;

    curl_slist* headers = nullptr;
    bool headersComplete = true;
    auto appendHeader = [&](const char* line) {
        curl_slist* extended = curl().slist_append(headers, line);
        if (extended) {
            headers = extended;
        } else {
            headersComplete = false;
        }
    };
    for (const QByteArray& line : request.headers) {
        appendHeader(line.constData());
    }
    // libcurl would otherwise wait for a "100 Continue" before sending a large body.
    appendHeader("Expect:");
    if (!headersComplete) {
        curl().slist_free_all(headers);
        release(*acquired, origin);
        return Error::platform(QString::fromLatin1(genericMessage));
    }

    Transfer transfer;
    transfer.limit = options.maximumResponseBytes;
    transfer.idleTimeout = options.idleTimeout;

    curl().easy_setopt(handle, CURLOPT_URL, request.url.constData());
    curl().easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // An exchange ended during name lookup leaves the resolver's thread to finish on its own instead of
    // waiting for it, so an abort is immediate.
    curl().easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
    if (!options.certificateAuthorities.isEmpty()) {
        curl().easy_setopt(handle, CURLOPT_CAINFO, options.certificateAuthorities.constData());
    }
    curl().easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl().easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl().easy_setopt(handle, CURLOPT_USERAGENT, "TalvexVoice");
    curl().easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, long(options.connectTimeout.count()));
    curl().easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(options.maximumResponseBytes));
    curl().easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl().easy_setopt(handle, CURLOPT_WRITEFUNCTION, &onBody);
    curl().easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl().easy_setopt(handle, CURLOPT_HEADERFUNCTION, &onHeader);
    curl().easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl().easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl().easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl().easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
    BodyReader reader{&request.bodyPieces};
    if (request.method == HttpRequest::Method::post && !request.bodyPieces.empty()) {
        curl().easy_setopt(handle, CURLOPT_POST, 1L);
        curl().easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(reader.total()));
        curl().easy_setopt(handle, CURLOPT_READFUNCTION, &BodyReader::read);
        curl().easy_setopt(handle, CURLOPT_READDATA, &reader);
        // A kept connection that turns out closed is retried on a new one, from the start of the body.
        curl().easy_setopt(handle, CURLOPT_SEEKFUNCTION, &BodyReader::seek);
        curl().easy_setopt(handle, CURLOPT_SEEKDATA, &reader);
    } else if (request.method == HttpRequest::Method::post) {
        curl().easy_setopt(handle, CURLOPT_POST, 1L);
        curl().easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
        curl().easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.constData());
    } else if (request.method == HttpRequest::Method::head) {
        curl().easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else {
        curl().easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }

    // The exchange runs in the handle's multi, waiting on its sockets at most a second at a time (the
    // progress callback's idle clock needs the turns); `abort` wakes the wait at once.
    CURLcode code = CURLE_FAILED_INIT;
    bool cancelled = !begin(multi);
    if (!cancelled && curl().multi_add_handle(multi, handle) == CURLM_OK) {
        int running = 1;
        while (running > 0 && !(cancelled = aborted.load())) {
            if (curl().multi_perform(multi, &running) != CURLM_OK ||
                (running > 0 && curl().multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK)) {
                break;
            }
        }
        int left = 0;
        while (const CURLMsg* message = curl().multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
                code = message->data.result;
            }
        }
        if (socket && code == CURLE_OK &&
            curl().easy_getinfo(handle, CURLINFO_ACTIVESOCKET, socket) != CURLE_OK) {
            *socket = CURL_SOCKET_BAD;
        }
        // Removing an unfinished exchange closes its connection.
        curl().multi_remove_handle(multi, handle);
    }
    end(multi);
    long status = 0;
    curl().easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl().slist_free_all(headers);
    release(*acquired, origin);

    // The origin only: neither the path nor the query (which a key could be in) reaches the log.
    if (cancelled) {
        qCInfo(lcCloud, "%s: exchange cancelled after %lld ms", origin.constData(),
               static_cast<long long>(took.elapsed()));
        return Error::platform(QString::fromLatin1(cancelledMessage));
    }

    if (code == CURLE_OK) {
        // An error status is the client's to judge (a warm-up's HEAD may well get one): it logs the failure.
        qCInfo(lcCloud, "%s: HTTP %ld after %lld ms, %lld bytes", origin.constData(), status,
               static_cast<long long>(took.elapsed()), static_cast<long long>(transfer.body.size()));
        return HttpResponse{status, std::move(transfer.body), false};
    }
    qCWarning(lcCloud, "%s: exchange failed after %lld ms: libcurl code %d%s", origin.constData(),
              static_cast<long long>(took.elapsed()), int(code),
              transfer.timedOut ? " (no bytes moved for too long)" : "");
    if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        return HttpResponse{status, QByteArray(), true};
    }
    if (transfer.timedOut) {
        return Error::platform(QString::fromLatin1(timedOutMessage));
    }
    if (code == CURLE_WEIRD_SERVER_REPLY || code == CURLE_UNSUPPORTED_PROTOCOL) {
        // The scheme was checked above, so this is a peer that did not answer in HTTP (libcurl refuses
        // HTTP/0.9).
        return DictationError::invalidResponse();
    }
    return transportError(code);
}

} // namespace talvex
