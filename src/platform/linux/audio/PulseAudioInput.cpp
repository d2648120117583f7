#include "platform/linux/audio/PulseAudioInput.h"

#include "models/Logging.h"
#include "platform/linux/audio/ServerLink.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace talvex {

namespace {

// The caller waits this much longer than the audio thread's own deadline, so that a server that does not
// answer is reported with the audio thread's reason rather than by the caller giving up.
constexpr std::chrono::milliseconds answerMargin{250};
// How long the destructor waits for the audio thread to end.
constexpr std::chrono::milliseconds shutdownLimit{5000};

// One answer the audio thread owes a caller that waits for it, for a bounded time.
class Answer {
public:
    // Audio thread. Only the first answer counts; false when the caller had stopped waiting.
    bool give(const QString& failure) {
        {
            std::lock_guard lock(mutex_);
            if (given_) {
                return false;
            }
            given_ = true;
            failure_ = failure;
            if (abandoned_) {
                return false;
            }
        }
        done_.notify_all();
        return true;
    }
    // Caller. The failure (empty on success), or nothing when no answer came within `limit`; the answer
    // is then abandoned, and a late success is undone by the audio thread.
    std::optional<QString> await(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        if (!done_.wait_for(lock, limit, [this] { return given_; })) {
            abandoned_ = true;
            return std::nullopt;
        }
        return failure_;
    }
    bool abandoned() const {
        std::lock_guard lock(mutex_);
        return abandoned_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable done_;
    bool given_ = false;
    bool abandoned_ = false;
    QString failure_;
};

// One listing of the sources, for a caller that waits for it, for a bounded time.
struct SourceListing {
    const std::shared_ptr<Answer> done = std::make_shared<Answer>();
    // Written by the audio thread before `done` is answered, read by the caller after that.
    std::vector<AudioSource> found;
};

pa_usec_t microseconds(std::chrono::milliseconds duration) {
    return static_cast<pa_usec_t>(duration.count()) * PA_USEC_PER_MSEC;
}

} // namespace

// One start's recording, shared by its caller (which stops it) and the audio thread (which feeds it).
struct PulseAudioInput::Recording {
    Recording(BufferHandler buffer, EndHandler end, std::string source)
        : onBuffer(std::move(buffer)), onEnd(std::move(end)), chosen(std::move(source)) {}

    // Held while a handler runs, and by the stop that cuts delivery off.
    std::mutex mutex;
    BufferHandler onBuffer;
    EndHandler onEnd;
    bool stopped = false;
    const std::shared_ptr<Answer> started = std::make_shared<Answer>();
    // The source the user chose; empty for the server's default.
    const std::string chosen;
    // The chosen source was not there and the default records instead. Written by the audio thread
    // before `started` is answered, read by the caller after that.
    bool missing = false;

    // Audio thread only.
    bool flowing = false; // the stream records and the caller was told so
    bool ended = false;
    double rate = 0;
    int channels = 0;
    std::vector<float> pending;

    // Cuts delivery off: no handler call starts after this returns.
    void cut() {
        std::lock_guard lock(mutex);
        stopped = true;
        onBuffer = nullptr;
        onEnd = nullptr;
    }
};

// The audio thread: a libpulse event loop of its own, the one context and, while recording, the stream.
// Everything of libpulse is created, used and freed on this thread; other threads hand it work through
// `post` and read what it publishes through `known`.
class PulseAudioInput::Engine : public std::enable_shared_from_this<Engine> {
    struct Source;
    struct Lookup;

public:
    struct Known {
        bool up = false;
        Availability availability = Availability::unavailable;
    };

    explicit Engine(const Options& options) : options_(options) {}
    ~Engine() {
        if (wakeFd_ >= 0) {
            ::close(wakeFd_);
        }
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    bool launch() {
        wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wakeFd_ < 0) {
            return false;
        }
        try {
            thread_ = std::thread([self = shared_from_this()] {
                self->run();
                self->finished_.set_value();
            });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    // Any thread: runs `work` on the audio thread, after everything posted before it.
    void post(std::function<void()> work) {
        {
            std::lock_guard lock(workMutex_);
            work_.push_back(std::move(work));
        }
        wake();
    }

    // Caller of the destructor: ends the thread, waiting at most `limit` for it.
    void shutdown(std::chrono::milliseconds limit) {
        post([this] {
            if (loop_) {
                pa_mainloop_quit(loop_, 0);
            }
        });
        if (finished_.get_future().wait_for(limit) == std::future_status::ready) {
            thread_.join();
        } else {
            // It holds the engine itself, and frees it once it ends.
            thread_.detach();
        }
    }

    Known known() const {
        std::lock_guard lock(knownMutex_);
        return known_;
    }

    // --- Audio thread ---------------------------------------------------------------------------------

    // Answers once the connection is up, connecting first when it is not.
    void whenUp(const std::shared_ptr<Answer>& answer) {
        request([answer](const QString& failure) { answer->give(failure); });
    }

    void open(const std::shared_ptr<Recording>& recording) {
        request([this, recording](const QString& failure) {
            if (!failure.isEmpty()) {
                recording->started->give(failure);
                return;
            }
            openStream(recording);
        });
    }

    void close(const std::shared_ptr<Recording>& recording) {
        if (streamRecording_ == recording) {
            retireStream();
        }
        if (lookup_ && lookup_->recording == recording) {
            freeDeadline(openDeadline_);
            lookup_.reset();
        }
    }

    void list(const std::shared_ptr<SourceListing>& listing) {
        request([this, listing](const QString& failure) {
            if (!failure.isEmpty()) {
                listing->done->give(failure);
                return;
            }
            pa_operation* operation =
                pa_context_get_source_info_list(context_, &Engine::onListedSource, this);
            if (!operation) {
                listing->done->give(noAnswerMessage());
                return;
            }
            pa_operation_unref(operation);
            listings_.push_back(listing);
        });
    }

private:
    void wake() {
        const std::uint64_t one = 1;
        // A full counter still wakes the loop, so a failed write loses nothing.
        [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof(one));
    }

    void run() {
        pthread_setname_np(pthread_self(), threadName);
        loop_ = pa_mainloop_new();
        if (!loop_) {
            return;
        }
        api_ = pa_mainloop_get_api(loop_);
        pa_io_event* wakeEvent = api_->io_new(api_, wakeFd_, PA_IO_EVENT_INPUT, &Engine::onWake, this);
        int result = 0;
        pa_mainloop_run(loop_, &result);
        retireStream();
        retireContext();
        bury();
        if (wakeEvent) {
            api_->io_free(wakeEvent);
        }
        pa_mainloop_free(loop_);
        loop_ = nullptr;
    }

    static void onWake(pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* userdata) {
        auto* engine = static_cast<Engine*>(userdata);
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t read = ::read(fd, &count, sizeof(count));
        engine->bury();
        std::deque<std::function<void()>> work;
        {
            std::lock_guard lock(engine->workMutex_);
            work.swap(engine->work_);
        }
        for (auto& item : work) {
            item();
        }
    }

    void request(ServerLink::Waiter waiter) {
        if (link_.request(std::move(waiter), ServerLink::Clock::now())) {
            connect();
        }
    }

    void connect() {
        context_ = pa_context_new(api_, "TalvexVoice");
        if (!context_) {
            link_.failed(noServerMessage(), ServerLink::Clock::now());
            return;
        }
        pa_context_set_state_callback(context_, &Engine::onContextState, this);
        pa_context_set_subscribe_callback(context_, &Engine::onSubscription, this);
        // One deadline for connecting and learning the default source: a server that accepts the
        // connection and then says nothing must not keep anyone waiting.
        connectDeadline_ = pa_context_rttime_new(context_, pa_rtclock_now() + microseconds(options_.timeout),
                                                 &Engine::onConnectDeadline, this);
        // No autospawn: starting a sound server is the desktop's business, not a dictation tool's.
        pa_context* attempt = context_;
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 &&
            context_ == attempt) {
            dropConnection(noServerMessage());
        }
    }

    // The connection failed or went away: a recording ends with what it has, the next request connects
    // again.
    void dropConnection(const QString& reason) {
        if (!context_) {
            return;
        }
        const bool wasUp = link_.state() == ServerLink::State::up;
        qCWarning(lcAudio, "sound server: connection %s: %s (libpulse: %s)", wasUp ? "lost" : "failed",
                  qPrintable(reason), pa_strerror(pa_context_errno(context_)));
        // Known to be down before any waiter hears of the failure, so that a check it makes next does not
        // find the server still up.
        publish(Known{});
        if (stream_) {
            streamFailed(serverGoneMessage(), noServerMessage());
        }
        failPending(noServerMessage());
        retireContext();
        if (wasUp) {
            link_.lost(reason, ServerLink::Clock::now());
        } else {
            link_.failed(reason, ServerLink::Clock::now());
        }
    }

    // The server stopped answering on a connection that was up: it is given up, and its silence is kept
    // for the next requests as an attempt's would be.
    void dropSilentConnection() {
        qCWarning(lcAudio, "sound server: no answer within %lld ms, connection given up",
                  static_cast<long long>(options_.timeout.count()));
        publish(Known{});
        if (stream_) {
            streamFailed(serverGoneMessage(), noAnswerMessage());
        }
        failPending(noAnswerMessage());
        retireContext();
        link_.failed(noAnswerMessage(), ServerLink::Clock::now());
    }

    // The answers still owed for the connection that goes: a chosen source's lookup and the listings.
    void failPending(const QString& reason) {
        if (lookup_) {
            lookup_->recording->started->give(reason);
            lookup_.reset();
        }
        for (const std::shared_ptr<SourceListing>& listing : listings_) {
            listing->done->give(reason);
        }
        listings_.clear();
    }

    static void onContextState(pa_context* context, void* userdata) {
        auto* engine = static_cast<Engine*>(userdata);
        if (context != engine->context_) {
            return;
        }
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY) {
            // Only the server's own changes are heard (its default source among them): the sources' state
            // changes, which every recording anywhere causes, would wake this thread for nothing.
            if (pa_operation* operation =
                    pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr)) {
                pa_operation_unref(operation);
            }
            engine->refreshSource();
        } else if (!PA_CONTEXT_IS_GOOD(state)) {
            engine->dropConnection(noServerMessage());
        }
    }

    static void onConnectDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
        auto* engine = static_cast<Engine*>(userdata);
        engine->freeDeadline(engine->connectDeadline_);
        if (engine->link_.state() == ServerLink::State::connecting) {
            engine->dropConnection(noAnswerMessage());
        }
    }

    static void onSubscription(pa_context* context, pa_subscription_event_type_t, std::uint32_t,
                               void* userdata) {
        auto* engine = static_cast<Engine*>(userdata);
        if (context == engine->context_) {
            engine->refreshSource();
        }
    }

    // --- The default source -----------------------------------------------------------------------------

    // Asks which source is the default and what it is; a change heard meanwhile asks again afterwards.
    void refreshSource() {
        if (refreshing_) {
            refreshAgain_ = true;
            return;
        }
        refreshing_ = true;
        candidate_ = Source{};
        pa_operation* operation = pa_context_get_server_info(context_, &Engine::onServerInfo, this);
        if (!operation) {
            refreshing_ = false;
            dropConnection(noServerMessage());
            return;
        }
        pa_operation_unref(operation);
    }

    static void onServerInfo(pa_context* context, const pa_server_info* info, void* userdata) {
        auto* engine = static_cast<Engine*>(userdata);
        if (context != engine->context_) {
            return;
        }
        if (info && info->default_source_name && *info->default_source_name) {
            engine->candidate_.name = info->default_source_name;
            pa_operation* operation = pa_context_get_source_info_by_name(
                context, engine->candidate_.name.c_str(), &Engine::onSourceInfo, engine);
            if (operation) {
                pa_operation_unref(operation);
                return;
            }
        }
        engine->sourceKnown();
    }

    static void onSourceInfo(pa_context* context, const pa_source_info* info, int eol, void* userdata) {
        auto* engine = static_cast<Engine*>(userdata);
        if (context != engine->context_) {
            return;
        }
        if (eol == 0 && info) {
            engine->candidate_.found = true;
            engine->candidate_.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
            engine->candidate_.sourceFormat = info->sample_spec;
            engine->candidate_.map = info->channel_map;
            return;
        }
        engine->sourceKnown();
    }

    void sourceKnown() {
        refreshing_ = false;
        source_ = candidate_;
        publish(
            Known{true, microphoneProblem().isEmpty() ? Availability::available : Availability::unavailable});
        if (link_.state() == ServerLink::State::connecting) {
            freeDeadline(connectDeadline_);
            link_.up();
        }
        if (refreshAgain_ && context_) {
            refreshAgain_ = false;
            refreshSource();
        }
    }

    // The server answers the listings in the order they were asked: each reply ends the oldest one.
    static void onListedSource(pa_context* context, const pa_source_info* info, int eol, void* userdata) {
        auto* engine = static_cast<Engine*>(userdata);
        if (context != engine->context_ || engine->listings_.empty()) {
            return;
        }
        const std::shared_ptr<SourceListing>& listing = engine->listings_.front();
        if (eol == 0 && info) {
            // A monitor records what the speakers play: not something to offer as a microphone.
            if (info->monitor_of_sink == PA_INVALID_INDEX && info->name) {
                const QString name = QString::fromUtf8(info->name);
                const QString description =
                    info->description && *info->description ? QString::fromUtf8(info->description) : name;
                listing->found.push_back(AudioSource{name, description});
            }
            return;
        }
        listing->done->give(eol < 0 ? noAnswerMessage() : QString());
        engine->listings_.pop_front();
    }

    // Empty when the default source can be recorded.
    QString microphoneProblem() const {
        // A monitor is what the speakers play, not a microphone: the server falls back to one when no
        // input device exists, and recording it would send other people's audio away.
        if (!source_.found || source_.monitor) {
            return noMicrophoneMessage();
        }
        return {};
    }

    void publish(const Known& known) {
        std::lock_guard lock(knownMutex_);
        known_ = known;
    }

    // --- The stream ---------------------------------------------------------------------------------------

    static bool wanted(Recording& recording) {
        std::lock_guard lock(recording.mutex);
        return !recording.stopped && !recording.started->abandoned();
    }

    void openStream(const std::shared_ptr<Recording>& recording) {
        if (!wanted(*recording)) {
            return;
        }
        retireStream();
        if (recording->chosen.empty()) {
            openDefault(recording);
            return;
        }
        lookup_ = Lookup{recording, Source{}};
        pa_operation* operation = pa_context_get_source_info_by_name(context_, recording->chosen.c_str(),
                                                                     &Engine::onChosenSource, this);
        if (!operation) {
            lookup_.reset();
            recording->missing = true;
            openDefault(recording);
            return;
        }
        pa_operation_unref(operation);
        // The lookup is part of opening, under the same deadline.
        openDeadline_ = pa_context_rttime_new(context_, pa_rtclock_now() + microseconds(options_.timeout),
                                              &Engine::onOpenDeadline, this);
    }

    static void onChosenSource(pa_context* context, const pa_source_info* info, int eol, void* userdata) {
        auto* engine = static_cast<Engine*>(userdata);
        if (context != engine->context_ || !engine->lookup_) {
            return;
        }
        if (eol == 0 && info) {
            Source& source = engine->lookup_->source;
            source.name = info->name ? info->name : "";
            source.found = true;
            source.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
            source.sourceFormat = info->sample_spec;
            source.map = info->channel_map;
            return;
        }
        // The end of the answer, or the server's "no such entity" for a source that is gone.
        const Lookup lookup = std::move(*engine->lookup_);
        engine->lookup_.reset();
        engine->freeDeadline(engine->openDeadline_);
        if (!wanted(*lookup.recording)) {
            return;
        }
        // A stored choice that names a monitor is as good as gone: only microphones are offered.
        if (lookup.source.found && !lookup.source.monitor) {
            engine->openSource(lookup.recording, lookup.source);
        } else {
            lookup.recording->missing = true;
            engine->openDefault(lookup.recording);
        }
    }

    void openDefault(const std::shared_ptr<Recording>& recording) {
        if (const QString problem = microphoneProblem(); !problem.isEmpty()) {
            recording->started->give(problem);
            return;
        }
        openSource(recording, source_);
    }

    void openSource(const std::shared_ptr<Recording>& recording, const Source& source) {
        pa_sample_spec format{};
        format.format = PA_SAMPLE_FLOAT32NE;
        format.rate = source.sourceFormat.rate;
        format.channels = source.sourceFormat.channels;
        if (!pa_sample_spec_valid(&format)) {
            qCWarning(lcAudio, "source %s: unusable format (%u Hz, %u channels)", source.name.c_str(),
                      unsigned(format.rate), unsigned(format.channels));
            recording->started->give(unsupportedFormatMessage());
            return;
        }
        const pa_channel_map* map =
            pa_channel_map_valid(&source.map) && source.map.channels == format.channels ? &source.map
                                                                                        : nullptr;
        stream_ = pa_stream_new(context_, "Dictation", &format, map);
        if (!stream_) {
            recording->started->give(unsupportedFormatMessage());
            return;
        }
        streamRecording_ = recording;
        pa_stream_set_state_callback(stream_, &Engine::onStreamState, this);
        pa_stream_set_read_callback(stream_, &Engine::onRead, this);

        pa_buffer_attr attributes{};
        attributes.maxlength = static_cast<std::uint32_t>(-1);
        attributes.tlength = static_cast<std::uint32_t>(-1);
        attributes.prebuf = static_cast<std::uint32_t>(-1);
        attributes.minreq = static_cast<std::uint32_t>(-1);
        attributes.fragsize = static_cast<std::uint32_t>(options_.framesPerBuffer * pa_frame_size(&format));
        // The stream stays on the source it opened: if that source goes, the recording ends with what it
        // has rather than carrying on from whatever the server picks next. The source's own rate and
        // channels are taken as they are when the stream opens, whatever was known of them before.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                          PA_STREAM_FIX_RATE | PA_STREAM_FIX_CHANNELS);
        if (pa_stream_connect_record(stream_, source.name.c_str(), &attributes, flags) < 0) {
            qCWarning(lcAudio, "recording from %s could not start (libpulse: %s)", source.name.c_str(),
                      pa_strerror(pa_context_errno(context_)));
            retireStream();
            recording->started->give(openFailedMessage());
            return;
        }
        openDeadline_ = pa_context_rttime_new(context_, pa_rtclock_now() + microseconds(options_.timeout),
                                              &Engine::onOpenDeadline, this);
    }

    static void onOpenDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
        auto* engine = static_cast<Engine*>(userdata);
        engine->freeDeadline(engine->openDeadline_);
        if (engine->lookup_ || (engine->stream_ && pa_stream_get_state(engine->stream_) != PA_STREAM_READY)) {
            engine->dropSilentConnection();
        }
    }

    static void onStreamState(pa_stream* stream, void* userdata) {
        auto* engine = static_cast<Engine*>(userdata);
        if (stream != engine->stream_) {
            return;
        }
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY) {
            engine->streamReady();
        } else if (!PA_STREAM_IS_GOOD(state)) {
            const bool serverGone = !PA_CONTEXT_IS_GOOD(pa_context_get_state(engine->context_));
            engine->streamFailed(serverGone ? serverGoneMessage() : sourceGoneMessage(),
                                 serverGone ? noServerMessage() : openFailedMessage());
        }
    }

    void streamReady() {
        freeDeadline(openDeadline_);
        const std::shared_ptr<Recording> recording = streamRecording_;
        const pa_sample_spec* sourceFormat = pa_stream_get_sample_spec(stream_);
        recording->rate = sourceFormat->rate;
        recording->channels = sourceFormat->channels;
        // The caller may have given up meanwhile: then nothing records.
        if (recording->started->give(QString())) {
            recording->flowing = true;
        } else {
            retireStream();
        }
    }

    // A stream that records ends with what it has (`ended`); one still opening fails its start.
    void streamFailed(const QString& ended, const QString& notOpened) {
        const std::shared_ptr<Recording> recording = streamRecording_;
        if (recording->flowing) {
            endRecording(*recording, ended);
        } else {
            recording->started->give(notOpened);
        }
        retireStream();
    }

    static void onRead(pa_stream* stream, std::size_t, void* userdata) {
        auto* engine = static_cast<Engine*>(userdata);
        if (stream != engine->stream_) {
            return;
        }
        Recording& recording = *engine->streamRecording_;
        const bool keep = recording.flowing && !recording.ended;
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
                break;
            }
            // No data with a size is a hole in the stream: nothing to keep, but it must still be dropped.
            if (data && keep) {
                const std::size_t count = bytes / sizeof(float);
                const std::size_t old = recording.pending.size();
                recording.pending.resize(old + count);
                std::memcpy(recording.pending.data() + old, data, count * sizeof(float));
            }
            pa_stream_drop(stream);
        }
        if (keep) {
            engine->deliverWholeBuffers(recording);
        }
    }

    void deliverWholeBuffers(Recording& recording) {
        const std::size_t perBuffer = options_.framesPerBuffer * static_cast<std::size_t>(recording.channels);
        if (recording.pending.size() < perBuffer) {
            return;
        }
        std::size_t offset = 0;
        {
            std::lock_guard lock(recording.mutex);
            while (recording.pending.size() - offset >= perBuffer) {
                const auto begin = recording.pending.begin() + static_cast<std::ptrdiff_t>(offset);
                offset += perBuffer;
                if (recording.onBuffer) {
                    AudioBuffer buffer;
                    buffer.sampleRate = recording.rate;
                    buffer.channels = recording.channels;
                    buffer.samples.assign(begin, begin + static_cast<std::ptrdiff_t>(perBuffer));
                    recording.onBuffer(std::move(buffer));
                }
            }
        }
        recording.pending.erase(recording.pending.begin(),
                                recording.pending.begin() + static_cast<std::ptrdiff_t>(offset));
    }

    void endRecording(Recording& recording, const QString& reason) {
        if (recording.ended) {
            return;
        }
        recording.ended = true;
        std::lock_guard lock(recording.mutex);
        // What was recorded is kept: the last, shorter buffer goes out before the end is reported.
        if (!recording.pending.empty() && recording.onBuffer) {
            AudioBuffer buffer;
            buffer.sampleRate = recording.rate;
            buffer.channels = recording.channels;
            buffer.samples = std::move(recording.pending);
            recording.onBuffer(std::move(buffer));
        }
        recording.pending.clear();
        if (recording.onEnd) {
            recording.onEnd(reason);
        }
    }

    // --- Teardown -----------------------------------------------------------------------------------------

    // libpulse objects are let go of from inside their own callbacks: they are only silenced there and
    // freed on the next pass of the loop.
    void retireStream() {
        freeDeadline(openDeadline_);
        if (!stream_) {
            return;
        }
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
            pa_stream_disconnect(stream_);
        }
        retiredStreams_.push_back(stream_);
        stream_ = nullptr;
        streamRecording_.reset();
        wake();
    }

    void retireContext() {
        freeDeadline(connectDeadline_);
        if (!context_) {
            return;
        }
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        retiredContexts_.push_back(context_);
        context_ = nullptr;
        refreshing_ = false;
        refreshAgain_ = false;
        source_ = Source{};
        wake();
    }

    void bury() {
        for (pa_stream* stream : retiredStreams_) {
            pa_stream_unref(stream);
        }
        retiredStreams_.clear();
        for (pa_context* context : retiredContexts_) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        retiredContexts_.clear();
    }

    void freeDeadline(pa_time_event*& deadline) {
        if (deadline) {
            api_->time_free(deadline);
            deadline = nullptr;
        }
    }

    struct Source {
        std::string name;
        bool found = false;
        bool monitor = false;
        pa_sample_spec sourceFormat{};
        pa_channel_map map{};
    };
    // A start's chosen source, while the server is asked about it.
    struct Lookup {
        std::shared_ptr<Recording> recording;
        Source source;
    };

    const Options options_;
    int wakeFd_ = -1;
    std::thread thread_;
    std::promise<void> finished_;

    std::mutex workMutex_;
    std::deque<std::function<void()>> work_;

    mutable std::mutex knownMutex_;
    Known known_;

    // Audio thread only.
    pa_mainloop* loop_ = nullptr;
    pa_mainloop_api* api_ = nullptr;
    ServerLink link_;
    pa_context* context_ = nullptr;
    pa_time_event* connectDeadline_ = nullptr;
    bool refreshing_ = false;
    bool refreshAgain_ = false;
    Source candidate_;
    Source source_;
    pa_stream* stream_ = nullptr;
    std::shared_ptr<Recording> streamRecording_;
    pa_time_event* openDeadline_ = nullptr;
    std::optional<Lookup> lookup_;
    std::deque<std::shared_ptr<SourceListing>> listings_;
    std::vector<pa_stream*> retiredStreams_;
    std::vector<pa_context*> retiredContexts_;
};

PulseAudioInput::PulseAudioInput() : PulseAudioInput(Options{}) {}

PulseAudioInput::PulseAudioInput(Options options) : options_(options) {
    if (options_.framesPerBuffer == 0) {
        options_.framesPerBuffer = 2048;
    }
}

PulseAudioInput::~PulseAudioInput() {
    std::lock_guard guard(mutex_);
    stopLocked();
    if (engine_) {
        engine_->shutdown(shutdownLimit);
        engine_.reset();
    }
}

PulseAudioInput::Engine* PulseAudioInput::engine() {
    if (!engine_) {
        auto engine = std::make_shared<Engine>(options_);
        if (engine->launch()) {
            engine_ = std::move(engine);
        }
    }
    return engine_.get();
}

Result<void> PulseAudioInput::start(BufferHandler onBuffer, EndHandler onEnd) {
    std::lock_guard guard(mutex_);
    stopLocked();
    Engine* engine = this->engine();
    if (!engine) {
        return Error::platform(noServerMessage());
    }
    auto recording =
        std::make_shared<Recording>(std::move(onBuffer), std::move(onEnd), chosenSource_.toStdString());
    engine->post([engine, recording] { engine->open(recording); });
    const std::optional<QString> failure = recording->started->await(options_.timeout + answerMargin);
    if (!failure || !failure->isEmpty()) {
        recording->cut();
        engine->post([engine, recording] { engine->close(recording); });
        return Error::platform(failure ? *failure : noAnswerMessage());
    }
    missingSource_ = recording->missing ? chosenSource_ : QString();
    recording_ = std::move(recording);
    return {};
}

Result<std::vector<AudioSource>> PulseAudioInput::sources() {
    std::lock_guard guard(mutex_);
    Engine* engine = this->engine();
    if (!engine) {
        return Error::platform(noServerMessage());
    }
    auto listing = std::make_shared<SourceListing>();
    engine->post([engine, listing] { engine->list(listing); });
    const std::optional<QString> failure = listing->done->await(options_.timeout + answerMargin);
    if (!failure || !failure->isEmpty()) {
        return Error::platform(failure ? *failure : noAnswerMessage());
    }
    return std::move(listing->found);
}

void PulseAudioInput::chooseSource(const QString& name) {
    std::lock_guard guard(mutex_);
    chosenSource_ = name;
}

QString PulseAudioInput::missingSource() {
    std::lock_guard guard(mutex_);
    return missingSource_;
}

void PulseAudioInput::stop() {
    std::lock_guard guard(mutex_);
    stopLocked();
}

void PulseAudioInput::stopLocked() {
    if (!recording_) {
        return;
    }
    const std::shared_ptr<Recording> recording = std::move(recording_);
    // Waits for a delivery that is running right now, so once this returns no handler call is running or
    // to come; the server is not waited for.
    recording->cut();
    Engine* engine = engine_.get();
    engine->post([engine, recording] { engine->close(recording); });
}

bool PulseAudioInput::isAvailable() {
    return availability() == Availability::available;
}

AudioInput::Availability PulseAudioInput::availability() {
    std::lock_guard guard(mutex_);
    Engine* engine = this->engine();
    if (!engine) {
        return Availability::serviceUnreachable;
    }
    if (const Engine::Known known = engine->known(); known.up) {
        return known.availability;
    }
    auto answer = std::make_shared<Answer>();
    engine->post([engine, answer] { engine->whenUp(answer); });
    const std::optional<QString> failure = answer->await(options_.timeout + answerMargin);
    if (!failure || !failure->isEmpty()) {
        return Availability::serviceUnreachable;
    }
    const Engine::Known known = engine->known();
    return known.up ? known.availability : Availability::serviceUnreachable;
}

} // namespace talvex
