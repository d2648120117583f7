/*
 * Reads, owns and watches the Wayland clipboard and primary selection through one connection
 * served by one thread. That thread polls the display socket, a wake descriptor and the pipes of
 * pastes being written; it handles the compositor's events and is the one that sends requests.
 * Other threads hand it work with call() and wait for a round trip with sync(), so that state they
 * read afterwards reflects what the compositor had sent. mutex_ guards the jobs, flags and slot
 * fields that both sides use, while offers, sources and writers stay with the thread. Slot 0 is
 * the clipboard, slot 1 the primary selection.
 */
#include "platform/linux/wayland/clipboard/DataControlConnection.h"

#include "models/Logging.h"
#include "platform/linux/wayland/clipboard/MimeFormats.h"

#include "ext-data-control-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <QElapsedTimer>

#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace talvex::wayland {

namespace {

// Both protocols have the same requests and events in the same order: one set of calls and listeners
// serves either.
static_assert(ZWLR_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE ==
              EXT_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE);
static_assert(ZWLR_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE == EXT_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE);
static_assert(ZWLR_DATA_CONTROL_MANAGER_V1_DESTROY == EXT_DATA_CONTROL_MANAGER_V1_DESTROY);
static_assert(ZWLR_DATA_CONTROL_DEVICE_V1_SET_SELECTION == EXT_DATA_CONTROL_DEVICE_V1_SET_SELECTION);
static_assert(ZWLR_DATA_CONTROL_DEVICE_V1_SET_PRIMARY_SELECTION ==
              EXT_DATA_CONTROL_DEVICE_V1_SET_PRIMARY_SELECTION);
static_assert(ZWLR_DATA_CONTROL_DEVICE_V1_DESTROY == EXT_DATA_CONTROL_DEVICE_V1_DESTROY);
static_assert(ZWLR_DATA_CONTROL_SOURCE_V1_OFFER == EXT_DATA_CONTROL_SOURCE_V1_OFFER);
static_assert(ZWLR_DATA_CONTROL_SOURCE_V1_DESTROY == EXT_DATA_CONTROL_SOURCE_V1_DESTROY);
static_assert(ZWLR_DATA_CONTROL_OFFER_V1_RECEIVE == EXT_DATA_CONTROL_OFFER_V1_RECEIVE);
static_assert(ZWLR_DATA_CONTROL_OFFER_V1_DESTROY == EXT_DATA_CONTROL_OFFER_V1_DESTROY);
static_assert(sizeof(zwlr_data_control_device_v1_listener) == sizeof(ext_data_control_device_v1_listener));
static_assert(sizeof(zwlr_data_control_source_v1_listener) == sizeof(ext_data_control_source_v1_listener));
static_assert(sizeof(zwlr_data_control_offer_v1_listener) == sizeof(ext_data_control_offer_v1_listener));

// A reader that takes nothing for this long is given up (it went away, or hangs).
constexpr auto writerStallLimit = std::chrono::seconds(10);
constexpr std::size_t writeChunk = 64 * 1024;
// How often a read looks at its cancel flag while it waits.
constexpr int cancelPollMs = 50;

// Casts the listener to the untyped table libwayland wants. The library keeps the pointer and does
// not copy the struct, so a listener must outlive its proxy; that is why those passed here are
// static.
template <typename Listener> void addListener(wl_proxy* proxy, const Listener& listener, void* data) {
    wl_proxy_add_listener(proxy, reinterpret_cast<void (**)(void)>(const_cast<Listener*>(&listener)), data);
}

wl_proxy* proxy(void* object) {
    return static_cast<wl_proxy*>(object);
}

uint32_t versionOf(wl_proxy* object) {
    return wl_proxy_get_version(object);
}

// A write to a reader that closed its end raises SIGPIPE on the writing thread: blocked there, the write
// fails with EPIPE instead, and the pending signal is taken away.
void discardPendingSigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec now{0, 0};
    while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
    }
}

// tooLarge costs the read one format; unanswered ends it, and covers a cancel, either timeout and
// a failed poll or read alike.
enum class PipeOutcome { data, tooLarge, unanswered };

// Everything the owner writes into `fd` up to its end, waiting at most one answer's bound for each
// piece, within the whole read's bound and the memory left.
PipeOutcome readPipe(int fd, const ClipboardReadLimits& limits, const QElapsedTimer& total, qint64 budget,
                     QByteArray& data) {
    char buffer[64 * 1024];
    QElapsedTimer answer;
    answer.start();
    for (;;) {
        if (limits.cancelled && limits.cancelled->load()) {
            return PipeOutcome::unanswered;
        }
        // The nearer of the two bounds counts. With 500 ms per answer of which 120 are gone, and
        // 2000 ms in total of which 1900 are gone, left is min(380, 100) = 100, and the poll below
        // waits 50 ms of it before the flag is looked at again.
        const qint64 left = std::min<qint64>(limits.answerTimeoutMs - answer.elapsed(),
                                             limits.totalTimeoutMs - total.elapsed());
        if (left <= 0) {
            return PipeOutcome::unanswered;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, int(std::min<qint64>(left, cancelPollMs)));
        if (ready < 0 && errno != EINTR) {
            return PipeOutcome::unanswered;
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return PipeOutcome::unanswered;
        }
        if (n == 0) {
            return PipeOutcome::data;
        }
        // Reaching the budget exactly is allowed: with a budget of 100 and 60 bytes held, 40 more
        // fit and 41 do not.
        if (data.size() + n > budget) {
            return PipeOutcome::tooLarge;
        }
        data.append(buffer, n);
        answer.restart();
    }
}

} // namespace

// ---- set-up and shut-down

std::unique_ptr<DataControlConnection> DataControlConnection::open(const QByteArray& displayName,
                                                                   int timeoutMs) {
    // timeoutMs bounds each wait, not the whole set-up: two calls with one wait each and two syncs
    // with two each can take about six times as long. An early return destroys the half-built
    // connection, and the destructor checks which parts exist.
    wl_display* display = wl_display_connect(displayName.isEmpty() ? nullptr : displayName.constData());
    if (!display) {
        return nullptr;
    }
    std::unique_ptr<DataControlConnection> connection(new DataControlConnection);
    connection->display_ = display;
    connection->wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (connection->wakeFd_ < 0) {
        return nullptr;
    }
    DataControlConnection* c = connection.get();
    c->thread_ = std::thread([c]() { c->run(); });
    // Stored before the first call(): call() and sync() compare it to tell whether they run on the
    // connection's own thread.
    c->threadId_ = c->thread_.get_id();

    static const wl_registry_listener registryListener{&DataControlConnection::global,
                                                       &DataControlConnection::globalRemove};
    // The order matters: the sync returns once the registry has announced its globals, and only
    // then can bindGlobals() choose among them. device_ stays null when there is no seat or no
    // data-control manager, which ends the attempt.
    if (!c->call(
            [c]() {
                c->registry_ = proxy(wl_display_get_registry(c->display_));
                wl_registry_add_listener(reinterpret_cast<wl_registry*>(c->registry_), &registryListener, c);
            },
            timeoutMs) ||
        !c->sync(timeoutMs) || !c->call([c]() { c->bindGlobals(); }, timeoutMs) || !c->device_) {
        return nullptr;
    }
    // The first selection events come right after the device is made.
    if (!c->sync(timeoutMs)) {
        return nullptr;
    }
    return connection;
}

DataControlConnection::~DataControlConnection() {
    // run() looks at stopping_ once per pass and may be asleep in poll(), so the flag is set first
    // and the wake follows. A thread that ended by itself after a lost connection still has to be
    // joined.
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
        thread_.join();
    }
    // The thread has ended: nothing else touches the proxies now.
    closeWriters();
    for (auto& [object, offer] : offers_) {
        wl_proxy_destroy(object);
    }
    offers_.clear();
    for (auto& [object, source] : sources_) {
        wl_proxy_destroy(object);
    }
    sources_.clear();
    for (SyncWait* wait : syncs_) {
        if (wait->callback) {
            wl_proxy_destroy(wait->callback);
        }
        delete wait;
    }
    syncs_.clear();
    for (wl_proxy* object : {device_, manager_, seat_, registry_}) {
        if (object) {
            wl_proxy_destroy(object);
        }
    }
    if (display_) {
        wl_display_disconnect(display_);
    }
    if (wakeFd_ >= 0) {
        close(wakeFd_);
    }
}

void DataControlConnection::bindGlobals() {
    wl_registry* registry = reinterpret_cast<wl_registry*>(registry_);
    if (!seatName_ || (!extName_ && !wlrName_)) {
        return;
    }
    seat_ = proxy(wl_registry_bind(registry, seatName_, &wl_seat_interface, 1));
    // The successor first: a compositor offering both keeps the old one for old programs.
    if (extName_) {
        interfaces_ = {&ext_data_control_manager_v1_interface, &ext_data_control_device_v1_interface,
                       &ext_data_control_source_v1_interface};
        manager_ = proxy(wl_registry_bind(registry, extName_, interfaces_.manager, 1));
        protocolName_ = QStringLiteral("ext_data_control_manager_v1");
        hasPrimary_ = true;
    } else {
        interfaces_ = {&zwlr_data_control_manager_v1_interface, &zwlr_data_control_device_v1_interface,
                       &zwlr_data_control_source_v1_interface};
        // Binds no higher than the code below knows: a compositor at version 1 gives 1 and no
        // primary selection, one at 5 gives 2.
        const uint32_t version = std::min<uint32_t>(wlrVersion_, 2);
        manager_ = proxy(wl_registry_bind(registry, wlrName_, interfaces_.manager, version));
        protocolName_ = QStringLiteral("zwlr_data_control_manager_v1");
        // The primary selection came with version 2.
        hasPrimary_ = version >= 2;
    }
    device_ = wl_proxy_marshal_flags(manager_, ZWLR_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE,
                                     interfaces_.device, versionOf(manager_), 0, nullptr, seat_);
    static const zwlr_data_control_device_v1_listener deviceListener{
        [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
            static_cast<DataControlConnection*>(data)->dataOffer(proxy(offer));
        },
        [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
            static_cast<DataControlConnection*>(data)->selection(0, proxy(offer));
        },
        [](void* data, zwlr_data_control_device_v1*) {
            static_cast<DataControlConnection*>(data)->finished();
        },
        [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
            static_cast<DataControlConnection*>(data)->selection(1, proxy(offer));
        },
    };
    addListener(device_, deviceListener, this);
}

void DataControlConnection::global(void* data, wl_registry*, uint32_t name, const char* interface,
                                   uint32_t version) {
    // Only notes names and versions; binding waits for bindGlobals(), so the order in which the
    // compositor lists its globals does not matter. The first seat is kept and later ones are
    // ignored.
    auto* c = static_cast<DataControlConnection*>(data);
    const QByteArray iface(interface);
    if (iface == wl_seat_interface.name && !c->seatName_) {
        c->seatName_ = name;
    } else if (iface == zwlr_data_control_manager_v1_interface.name) {
        c->wlrName_ = name;
        c->wlrVersion_ = version;
    } else if (iface == ext_data_control_manager_v1_interface.name) {
        c->extName_ = name;
    }
}

void DataControlConnection::globalRemove(void*, wl_registry*, uint32_t) {
    // A seat that goes away ends the device with `finished`.
}

// ---- calls from other threads

bool DataControlConnection::call(std::function<void()> work, int timeoutMs) {
    // Queuing from the connection's own thread would wait for a job that only this thread can run,
    // so the work runs inline.
    if (std::this_thread::get_id() == threadId_) {
        work();
        return true;
    }
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    std::unique_lock lock(mutex_);
    if (dead_ || stopping_) {
        return false;
    }
    jobs_.push_back(job);
    lock.unlock();
    wake();
    lock.lock();
    if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&]() { return job->finished; })) {
        // The work refers to the caller's variables: it must not start once the caller has gone, nor be
        // left running (it never blocks, so this wait is short).
        job->abandoned = true;
        changed_.wait(lock, [&]() { return !job->running; });
        return job->finished && !job->failed;
    }
    return !job->failed;
}

bool DataControlConnection::sync(int timeoutMs) {
    // A round trip: the compositor answers requests in order, so its answer to wl_display_sync
    // means the events it sent before have been dispatched. Up to two waits of timeoutMs, one for
    // the job and one for the answer.
    if (std::this_thread::get_id() == threadId_) {
        return true; // every event before this one is handled already
    }
    SyncWait* wait = nullptr;
    static const wl_callback_listener listener{[](void* data, wl_callback*, uint32_t) {
        auto* w = static_cast<SyncWait*>(data);
        w->connection->syncDone(w);
    }};
    if (!call(
            [&]() {
                // Runs on the thread that dispatches events, so the answer cannot arrive before
                // the listener is attached.
                wait = new SyncWait{this};
                wait->callback = proxy(wl_display_sync(display_));
                wl_callback_add_listener(reinterpret_cast<wl_callback*>(wait->callback), &listener, wait);
                std::lock_guard lock(mutex_);
                syncs_.insert(wait);
            },
            timeoutMs)) {
        return false;
    }
    std::unique_lock lock(mutex_);
    const bool answered =
        changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&]() { return dead_ || wait->done; });
    if (answered && wait->done) {
        syncs_.erase(wait);
        delete wait; // its callback is destroyed already
        return true;
    }
    // Late: the answer, if it comes, frees nothing but the callback; the wait stays until shut-down.
    return false;
}

void DataControlConnection::syncDone(SyncWait* wait) {
    // The callback goes first: once done is set and the lock released, the waiting sync() deletes
    // wait, so nothing may touch it after that.
    wl_proxy_destroy(wait->callback);
    wait->callback = nullptr;
    std::lock_guard lock(mutex_);
    wait->done = true;
    changed_.notify_all();
}

bool DataControlConnection::isConnected() {
    std::lock_guard lock(mutex_);
    return !dead_;
}

void DataControlConnection::wake() {
    // Adds to an eventfd counter that stays readable until run() reads it. A wake sent before the
    // thread reaches poll() is therefore not lost, and several wakes merge into one.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

// Marks the connection dead for good and fails the jobs still queued, so their callers return now
// and not at their timeouts. Takes mutex_ itself, so the caller must not hold it. The notify also
// wakes syncs waiting on dead_.
void DataControlConnection::loseConnection(const char* why) {
    qCWarning(lcClipboard, "Wayland clipboard: %s", why);
    std::lock_guard lock(mutex_);
    dead_ = true;
    for (const std::shared_ptr<Job>& job : jobs_) {
        job->finished = true;
        job->failed = true;
    }
    jobs_.clear();
    for (Slot& slot : slots_) {
        slot.owned = false;
    }
    changed_.notify_all();
}

// ---- the connection's thread

void DataControlConnection::run() {
    // Blocked on this thread alone, as writes to readers happen here. discardPendingSigpipe()
    // relies on it: an unblocked SIGPIPE would by default end the program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    const int displayFd = wl_display_get_fd(display_);
    for (;;) {
        runJobs();
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
        }
        // libwayland lets a thread prepare a read only when no event is queued, so queued ones are
        // dispatched first. Each successful prepare must be matched by one read or cancel, which
        // is why the paths below that leave without reading cancel first.
        while (wl_display_prepare_read(display_) != 0) {
            if (wl_display_dispatch_pending(display_) < 0) {
                loseConnection("the compositor closed the connection");
                return;
            }
        }
        bool flushPending = false;
        if (wl_display_flush(display_) < 0) {
            if (errno != EAGAIN) {
                wl_display_cancel_read(display_);
                loseConnection("the compositor's connection failed");
                return;
            }
            flushPending = true;
        }
        std::vector<pollfd> fds{{displayFd, short(POLLIN | (flushPending ? POLLOUT : 0)), 0},
                                {wakeFd_, POLLIN, 0}};
        for (const Writer& writer : writers_) {
            fds.push_back({writer.fd, POLLOUT, 0});
        }
        // Writers that stall are looked at again within their limit.
        const int timeout = writers_.empty() ? -1 : 1000;
        const int ready = poll(fds.data(), nfds_t(fds.size()), timeout);
        if (ready < 0 && errno != EINTR) {
            wl_display_cancel_read(display_);
            loseConnection("waiting for the compositor failed");
            return;
        }
        if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            if (wl_display_read_events(display_) < 0) {
                loseConnection("the compositor closed the connection");
                return;
            }
        } else {
            wl_display_cancel_read(display_);
        }
        if (wl_display_dispatch_pending(display_) < 0) {
            loseConnection("the compositor ended the connection with an error");
            return;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
        }
        std::vector<int> writable;
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents) {
                writable.push_back(fds[i].fd);
            }
        }
        // Called even with nothing writable, because this is also where stalled writers are
        // dropped: poll() returns at least each second while there are writers, so one goes about
        // 10 to 11 seconds after its last progress.
        serveWriters(writable);
    }
}

void DataControlConnection::runJobs() {
    std::unique_lock lock(mutex_);
    while (!jobs_.empty()) {
        std::shared_ptr<Job> job = jobs_.front();
        jobs_.pop_front();
        // Its caller has left, and the variables the work refers to went with it.
        if (job->abandoned) {
            continue;
        }
        job->running = true;
        // Unlocked while the work runs, because jobs take mutex_ themselves and callers must be
        // able to time out meanwhile.
        lock.unlock();
        job->work();
        lock.lock();
        job->running = false;
        job->finished = true;
        changed_.notify_all();
    }
}

// Each writable reader gets the next piece; a reader that finished, closed its end or stalled is let go.
void DataControlConnection::serveWriters(const std::vector<int>& ready) {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = writers_.begin(); it != writers_.end();) {
        bool done = false;
        if (std::find(ready.begin(), ready.end(), it->fd) != ready.end()) {
            // For 150000 bytes the pieces are at most 65536, 65536 and 18928; a pipe that takes
            // less moves sent by what it took. With empty data length is 0, nothing is written,
            // and the writer is done at once: closing gives the reader its end of file.
            const std::size_t length =
                std::min<std::size_t>(writeChunk, std::size_t(it->data.size() - it->sent));
            const ssize_t n = length ? ::write(it->fd, it->data.constData() + it->sent, length) : 0;
            if (n > 0) {
                it->sent += n;
                it->lastProgress = now;
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                discardPendingSigpipe();
                done = true;
            }
            done = done || it->sent == it->data.size();
        } else if (now - it->lastProgress > writerStallLimit) {
            done = true;
        }
        if (done) {
            close(it->fd);
            it = writers_.erase(it);
        } else {
            ++it;
        }
    }
}

void DataControlConnection::closeWriters() {
    for (const Writer& writer : writers_) {
        close(writer.fd);
    }
    writers_.clear();
}

// ---- requests

wl_proxy* DataControlConnection::createSource() {
    return wl_proxy_marshal_flags(manager_, ZWLR_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE,
                                  interfaces_.source, versionOf(manager_), 0, nullptr);
}

void DataControlConnection::setSelection(int index, wl_proxy* source) {
    wl_proxy_marshal_flags(device_,
                           index == 0 ? ZWLR_DATA_CONTROL_DEVICE_V1_SET_SELECTION
                                      : ZWLR_DATA_CONTROL_DEVICE_V1_SET_PRIMARY_SELECTION,
                           nullptr, versionOf(device_), 0, source);
}

void DataControlConnection::destroySource(Source* source) {
    // source is freed by the erase at the end, so its proxy is copied out and slots pointing at it
    // are cleared first. The destroy flag also frees the proxy with the request.
    wl_proxy* object = source->proxy;
    for (Slot& slot : slots_) {
        if (slot.source == source) {
            slot.source = nullptr;
        }
    }
    wl_proxy_marshal_flags(object, ZWLR_DATA_CONTROL_SOURCE_V1_DESTROY, nullptr, versionOf(object),
                           WL_MARSHAL_FLAG_DESTROY);
    sources_.erase(object);
}

void DataControlConnection::destroyOffer(wl_proxy* offer) {
    offers_.erase(offer);
    wl_proxy_marshal_flags(offer, ZWLR_DATA_CONTROL_OFFER_V1_DESTROY, nullptr, versionOf(offer),
                           WL_MARSHAL_FLAG_DESTROY);
}

// ---- events

void DataControlConnection::dataOffer(wl_proxy* offer) {
    static const zwlr_data_control_offer_v1_listener listener{
        [](void* data, zwlr_data_control_offer_v1* offer, const char* mimeType) {
            static_cast<DataControlConnection*>(data)->offerMimeType(proxy(offer), mimeType);
        }};
    // The compositor introduces an offer here, then lists its types one by one, and only then
    // names it in selection(). The entry has to exist before offerMimeType() looks for it.
    offers_[offer] = std::make_unique<Offer>(Offer{offer, {}});
    addListener(offer, listener, this);
}

void DataControlConnection::offerMimeType(wl_proxy* offer, const char* mimeType) {
    const auto found = offers_.find(offer);
    if (found != offers_.end()) {
        found->second->mimeTypes.append(QString::fromUtf8(mimeType));
    }
}

void DataControlConnection::selection(int index, wl_proxy* offer) {
    Slot& slot = slots_[index];
    // A new announcement makes the former offer useless. read() reaches slot.offer only from jobs
    // on this thread, so it cannot be destroyed under a request.
    if (slot.offer && slot.offer != offer) {
        destroyOffer(slot.offer);
    }
    slot.offer = offer;
    const auto found = offer ? offers_.find(offer) : offers_.end();
    {
        std::lock_guard lock(mutex_);
        // A null offer means an empty selection, so the list becomes empty. changes counts each
        // announcement, those caused by own() included; own() and read() both compare it.
        slot.mimeTypes = found != offers_.end() ? found->second->mimeTypes : QStringList{};
        ++slot.changes;
        changed_.notify_all();
    }
    // Runs on the connection's thread with handlerMutex_ held and mutex_ free. A handler may ask
    // for counts, but setting a handler from inside one would deadlock.
    std::lock_guard lock(handlerMutex_);
    if (changeHandler_) {
        changeHandler_(index == 0 ? Clipboard::Selection::clipboard : Clipboard::Selection::primary);
    }
}

void DataControlConnection::finished() {
    // The seat went away: the device can do nothing more.
    loseConnection("the compositor ended the clipboard device (its seat went away)");
}

void DataControlConnection::send(Source* source, const char* mimeType, int fd) {
    const auto found = source->offers.constFind(QString::fromUtf8(mimeType));
    // fd belongs to this program now, so each way out closes it or gives it to a writer. It must
    // not block: one slow reader would otherwise stall the whole thread.
    if (found == source->offers.constEnd() || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0) {
        close(fd);
        return;
    }
    // The writer holds its own QByteArray, which shares the bytes, so it can go on after the
    // source is destroyed.
    writers_.push_back({fd, *found, 0, std::chrono::steady_clock::now()});
    // Small data goes at once; the rest as the reader takes it.
    serveWriters({fd});
    // A replaced source still serves a paste under way, but what it holds is no longer this program's.
    const int index = source->index;
    if (slots_[index].source != source) {
        return;
    }
    {
        std::lock_guard lock(mutex_);
        ++slots_[index].reads;
    }
    std::lock_guard lock(handlerMutex_);
    if (readHandler_) {
        readHandler_(index == 0 ? Clipboard::Selection::clipboard : Clipboard::Selection::primary);
    }
}

void DataControlConnection::cancelled(Source* source) {
    const int index = source->index;
    // Decided before destroySource(), which clears the slot's pointer and frees source. When own()
    // has replaced this source, the slot points to the newer one and stays owned; when another
    // program took the selection, the slot still points here and is given up.
    const bool current = slots_[index].source == source;
    destroySource(source);
    if (current) {
        std::lock_guard lock(mutex_);
        slots_[index].owned = false;
        slots_[index].item.clear();
        slots_[index].text.clear();
    }
}

// ---- the port's calls

bool DataControlConnection::holds(int index) {
    // The sync lets a cancel already on its way take effect first. Its result can be ignored:
    // loseConnection() clears owned, and after a timeout the last known state is returned.
    sync(callTimeoutMs);
    std::lock_guard lock(mutex_);
    return slots_[index].owned;
}

ClipboardItem DataControlConnection::ownItem(int index) {
    std::lock_guard lock(mutex_);
    return slots_[index].item;
}

QString DataControlConnection::ownText(int index) {
    std::lock_guard lock(mutex_);
    return slots_[index].text;
}

// Every call after a lost connection counts as a change, so nothing read earlier is taken for current.
quint64 DataControlConnection::changeCount(int index) {
    const bool synced = sync(callTimeoutMs);
    std::lock_guard lock(mutex_);
    if (!synced) {
        ++slots_[index].changes;
    }
    return slots_[index].changes;
}

void DataControlConnection::setChangeHandler(std::function<void(Clipboard::Selection)> handler) {
    // Also waits for a handler that is running, so the old one is not called once this returns.
    std::lock_guard lock(handlerMutex_);
    changeHandler_ = std::move(handler);
}

quint64 DataControlConnection::readCount(int index) {
    std::lock_guard lock(mutex_);
    return slots_[index].reads;
}

void DataControlConnection::setReadHandler(std::function<void(Clipboard::Selection)> handler) {
    std::lock_guard lock(handlerMutex_);
    readHandler_ = std::move(handler);
}

// Offers the data as a new source, then checks that the compositor really handed the selection
// over. It needs a thread other than the connection's: there sync() returns at once, no
// announcement can have come in, and the check at the end fails.
Result<void> DataControlConnection::own(int index, const QMap<QString, QByteArray>& offers,
                                        const ClipboardItem& item, const QString& text) {
    const QString name = index == 0 ? QStringLiteral("clipboard") : QStringLiteral("primary selection");
    if (index == 1 && !hasPrimary_) {
        return Error::platform(
            QStringLiteral("The compositor offers no primary selection to clipboard tools."));
    }
    quint64 changesBefore = 0;
    quint64 serial = 0;
    static const zwlr_data_control_source_v1_listener listener{
        [](void* data, zwlr_data_control_source_v1*, const char* mimeType, int32_t fd) {
            auto* source = static_cast<Source*>(data);
            source->connection->send(source, mimeType, fd);
        },
        [](void* data, zwlr_data_control_source_v1*) {
            auto* source = static_cast<Source*>(data);
            source->connection->cancelled(source);
        }};
    const bool sent = call(
        [&]() {
            wl_proxy* object = createSource();
            auto source = std::make_unique<Source>(Source{this, object, index, offers});
            addListener(object, listener, source.get());
            // Types have to be offered before the source is set: both protocols treat a later
            // offer as an error.
            for (auto it = offers.begin(); it != offers.end(); ++it) {
                wl_proxy_marshal_flags(object, ZWLR_DATA_CONTROL_SOURCE_V1_OFFER, nullptr, versionOf(object),
                                       0, it.key().toUtf8().constData());
            }
            // The source it replaces stays until the compositor cancels it: a paste under way still
            // gets its data.
            setSelection(index, object);
            slots_[index].source = source.get();
            sources_[object] = std::move(source);
            std::lock_guard lock(mutex_);
            Slot& slot = slots_[index];
            // Taken in the job, before the thread can dispatch the announcement this request leads
            // to; a count above it is what the check below looks for.
            changesBefore = slot.changes;
            slot.owned = true;
            // Tells this call from a later one for the same slot: if this one got 4 and another
            // then took 5, this one reports failure and leaves owned to the other.
            serial = ++slot.ownSerial;
            slot.item = item;
            slot.text = text;
        },
        callTimeoutMs);
    if (!sent) {
        return Error::platform(
            QStringLiteral("The Wayland compositor is gone; the %1 was not set.").arg(name));
    }
    // Requests are handled in order, so after this round trip the announcement or cancel that
    // answers the request has been dispatched.
    if (!sync(callTimeoutMs)) {
        return Error::platform(
            QStringLiteral("The Wayland compositor did not answer; the %1 was not set.").arg(name));
    }
    std::lock_guard lock(mutex_);
    Slot& slot = slots_[index];
    // A compositor without a primary selection ignores the request and announces nothing.
    if (!slot.owned || slot.ownSerial != serial || slot.changes == changesBefore) {
        if (slot.ownSerial == serial) {
            slot.owned = false;
        }
        return Error::platform(QStringLiteral("The Wayland compositor did not hand over the %1.").arg(name));
    }
    return {};
}

void DataControlConnection::disown(int index) {
    // Clearing without holding the selection would wipe what another program put there.
    if (!holds(index)) {
        return;
    }
    call(
        [&]() {
            setSelection(index, nullptr);
            std::lock_guard lock(mutex_);
            slots_[index].owned = false;
            slots_[index].item.clear();
            slots_[index].text.clear();
        },
        callTimeoutMs);
    sync(callTimeoutMs);
}

// The total starts before the sync, so that wait counts against it. Must not run on the
// connection's thread: the receive request would sit unflushed there while readPipe() waits for
// its answer.
ClipboardContents DataControlConnection::read(int index, const ClipboardReadLimits& limits) {
    QElapsedTimer total;
    total.start();
    if (!sync(std::max(1, std::min(limits.answerTimeoutMs, limits.totalTimeoutMs)))) {
        return {{}, false}; // the compositor is gone or hangs
    }
    QStringList offered;
    quint64 changes = 0;
    bool any = false;
    {
        std::lock_guard lock(mutex_);
        offered = slots_[index].mimeTypes;
        // The count identifies this selection; each format below is asked for only while it is
        // unchanged, so one item never mixes two copies.
        changes = slots_[index].changes;
        any = !offered.isEmpty();
    }
    if (!any) {
        return {};
    }
    ClipboardItem item;
    // Shared by all formats and lowered only by those kept. With 1000 bytes, a format of 600
    // leaves 400, one of 500 is left out, and one of 300 still fits and leaves 100.
    qint64 budget = limits.maxBytes;
    for (const PlannedFormat& format : formatsToRead(offered)) {
        if (limits.cancelled && limits.cancelled->load()) {
            return {{std::move(item)}, false};
        }
        int readFd = -1;
        bool changed = false;
        // Runs on the connection's thread, where selections change, so the offer cannot go between
        // the check and the request.
        const bool asked = call(
            [&]() {
                {
                    std::lock_guard lock(mutex_);
                    changed = slots_[index].changes != changes || !slots_[index].offer;
                }
                int fds[2];
                if (changed || pipe2(fds, O_CLOEXEC) != 0) {
                    return;
                }
                wl_proxy_marshal_flags(slots_[index].offer, ZWLR_DATA_CONTROL_OFFER_V1_RECEIVE, nullptr,
                                       versionOf(slots_[index].offer), 0,
                                       format.mimeType.toUtf8().constData(), fds[1]);
                close(fds[1]); // the request carries a copy
                readFd = fds[0];
            },
            std::max(1, limits.answerTimeoutMs));
        if (!asked || changed || readFd < 0) {
            // Gone, or another copy took the selection's place mid-read: what arrived is only part of it.
            if (readFd >= 0) {
                close(readFd);
            }
            return {{std::move(item)}, false};
        }
        QByteArray data;
        const PipeOutcome outcome = readPipe(readFd, limits, total, budget, data);
        close(readFd);
        if (outcome == PipeOutcome::unanswered) {
            return {{std::move(item)}, false}; // hung, out of time or called off: keep what arrived
        }
        if (outcome == PipeOutcome::tooLarge) {
            // Only the format and its size: the contents are the user's business.
            qCWarning(lcClipboard,
                      "Clipboard snapshot: left out %s (more than %lld bytes), over the bound of %lld bytes",
                      qPrintable(format.mimeType), static_cast<long long>(budget),
                      static_cast<long long>(limits.maxBytes));
            continue;
        }
        budget -= data.size();
        // Latin-1 text is turned into UTF-8: the byte E9 becomes C3 A9. Other data is stored as it
        // came.
        item.insert(format.format, format.latin1 ? QString::fromLatin1(data).toUtf8() : data);
    }
    return {{std::move(item)}, true};
}

} // namespace talvex::wayland
