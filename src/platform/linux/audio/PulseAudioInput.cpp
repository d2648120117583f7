#include "platform/linux/audio/PulseAudioInput.h"

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <cstring>
#include <string>

namespace talvex {

namespace {

// Holds libpulse's event-loop lock for one scope. Every libpulse call outside the loop's own
// callbacks happens under it.
class LoopLock {
public:
    explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

private:
    pa_threaded_mainloop* loop_;
};

} // namespace

// One connection to the sound server: an event loop, a context and, while recording, a stream. The
// destructor tears down whatever was set up, from any stage.
struct PulseAudioInput::Session {
    explicit Session(const Options& options) : options(options) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Options options;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    pa_time_event* deadline = nullptr;
    bool timedOut = false;

    // The answers of the server, filled in by the callbacks.
    bool serverInfoDone = false;
    std::string defaultSource;
    bool sourceInfoDone = false;
    bool sourceFound = false;
    bool sourceIsMonitor = false;
    pa_sample_spec sourceSpec{};
    pa_channel_map sourceMap{};

    // The recording; from here on touched only on the loop thread or with the loop lock held.
    BufferHandler onBuffer;
    EndHandler onEnd;
    bool recording = false;
    bool ended = false;
    double rate = 0;
    int channels = 0;
    std::vector<float> pending;

    // Each step returns an empty string on success, otherwise the message for the user.
    QString connect();
    QString findDefaultSource();
    QString openStream();

    // Waits, with the loop lock held, until `done` holds or the deadline has passed.
    template <typename Done> bool waitFor(Done done) {
        while (!done()) {
            if (timedOut) {
                return false;
            }
            pa_threaded_mainloop_wait(loop);
        }
        return true;
    }
    bool contextFailed() const { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context)); }
    void clearDeadline();
    void deliverWholeBuffers();
    void endRecording(const QString& reason);

    static void onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata);
    static void onContextState(pa_context*, void* userdata);
    static void onServerInfo(pa_context*, const pa_server_info* info, void* userdata);
    static void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata);
    static void onStreamState(pa_stream*, void* userdata);
    static void onRead(pa_stream*, std::size_t, void* userdata);
};

PulseAudioInput::Session::~Session() {
    if (!loop) {
        return;
    }
    {
        LoopLock lock(loop);
        recording = false;
        onBuffer = nullptr;
        onEnd = nullptr;
        clearDeadline();
        if (stream) {
            pa_stream_set_state_callback(stream, nullptr, nullptr);
            pa_stream_set_read_callback(stream, nullptr, nullptr);
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
            stream = nullptr;
        }
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
    }
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
}

QString PulseAudioInput::Session::connect() {
    loop = pa_threaded_mainloop_new();
    if (!loop) {
        return noServerMessage();
    }
    pa_threaded_mainloop_set_name(loop, "voice.audio.in");
    if (pa_threaded_mainloop_start(loop) < 0) {
        pa_threaded_mainloop_free(loop);
        loop = nullptr;
        return noServerMessage();
    }
    LoopLock lock(loop);
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), "TalvexVoice");
    if (!context) {
        return noServerMessage();
    }
    // One deadline for the whole setup: a server that accepts the connection and then says nothing
    // must not hold the caller.
    const auto timeoutUsec = static_cast<pa_usec_t>(options.timeout.count()) * PA_USEC_PER_MSEC;
    deadline = pa_context_rttime_new(context, pa_rtclock_now() + timeoutUsec, &Session::onDeadline, this);
    if (!deadline) {
        return noServerMessage();
    }
    pa_context_set_state_callback(context, &Session::onContextState, this);
    // No autospawn: starting a sound server is the desktop's business, not a dictation tool's.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return noServerMessage();
    }
    const bool answered =
        waitFor([this] { return pa_context_get_state(context) == PA_CONTEXT_READY || contextFailed(); });
    if (!answered) {
        return noAnswerMessage();
    }
    if (pa_context_get_state(context) != PA_CONTEXT_READY) {
        return noServerMessage();
    }
    return {};
}

QString PulseAudioInput::Session::findDefaultSource() {
    LoopLock lock(loop);
    pa_operation* operation = pa_context_get_server_info(context, &Session::onServerInfo, this);
    if (!operation) {
        return noServerMessage();
    }
    pa_operation_unref(operation);
    if (!waitFor([this] { return serverInfoDone || contextFailed(); })) {
        return noAnswerMessage();
    }
    if (!serverInfoDone) {
        return noServerMessage();
    }
    if (defaultSource.empty()) {
        return noMicrophoneMessage();
    }
    operation =
        pa_context_get_source_info_by_name(context, defaultSource.c_str(), &Session::onSourceInfo, this);
    if (!operation) {
        return noServerMessage();
    }
    pa_operation_unref(operation);
    if (!waitFor([this] { return sourceInfoDone || contextFailed(); })) {
        return noAnswerMessage();
    }
    if (!sourceInfoDone) {
        return noServerMessage();
    }
    // A monitor is what the speakers play, not a microphone: the server falls back to one when no
    // input device exists, and recording it would send other people's audio away.
    if (!sourceFound || sourceIsMonitor) {
        return noMicrophoneMessage();
    }
    return {};
}

QString PulseAudioInput::Session::openStream() {
    LoopLock lock(loop);
    pa_sample_spec streamFormat{};
    streamFormat.format = PA_SAMPLE_FLOAT32NE;
    streamFormat.rate = sourceSpec.rate;
    streamFormat.channels = sourceSpec.channels;
    if (!pa_sample_spec_valid(&streamFormat)) {
        return unsupportedFormatMessage();
    }
    const pa_channel_map* map =
        pa_channel_map_valid(&sourceMap) && sourceMap.channels == streamFormat.channels ? &sourceMap
                                                                                        : nullptr;
    stream = pa_stream_new(context, "Dictation", &streamFormat, map);
    if (!stream) {
        return unsupportedFormatMessage();
    }
    rate = streamFormat.rate;
    channels = streamFormat.channels;
    pa_stream_set_state_callback(stream, &Session::onStreamState, this);
    pa_stream_set_read_callback(stream, &Session::onRead, this);

    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(options.framesPerBuffer * pa_frame_size(&streamFormat));
    // The stream stays on the source it opened: if that source goes, the recording ends with what it
    // has rather than carrying on from whatever the server picks next.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream, defaultSource.c_str(), &attributes, flags) < 0) {
        return openFailedMessage();
    }
    const bool answered = waitFor([this] {
        const pa_stream_state_t state = pa_stream_get_state(stream);
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state) || contextFailed();
    });
    if (!answered) {
        return noAnswerMessage();
    }
    if (pa_stream_get_state(stream) != PA_STREAM_READY) {
        return contextFailed() ? noServerMessage() : openFailedMessage();
    }
    clearDeadline();
    recording = true;
    return {};
}

void PulseAudioInput::Session::clearDeadline() {
    if (deadline) {
        pa_threaded_mainloop_get_api(loop)->time_free(deadline);
        deadline = nullptr;
    }
}

void PulseAudioInput::Session::deliverWholeBuffers() {
    const std::size_t perBuffer = options.framesPerBuffer * static_cast<std::size_t>(channels);
    std::size_t offset = 0;
    while (pending.size() - offset >= perBuffer) {
        AudioBuffer buffer;
        buffer.sampleRate = rate;
        buffer.channels = channels;
        const auto begin = pending.begin() + static_cast<std::ptrdiff_t>(offset);
        buffer.samples.assign(begin, begin + static_cast<std::ptrdiff_t>(perBuffer));
        offset += perBuffer;
        if (onBuffer) {
            onBuffer(std::move(buffer));
        }
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
}

void PulseAudioInput::Session::endRecording(const QString& reason) {
    if (!recording || ended) {
        return;
    }
    ended = true;
    // What was recorded is kept: the last, shorter buffer goes out before the end is reported.
    if (!pending.empty() && onBuffer) {
        AudioBuffer buffer;
        buffer.sampleRate = rate;
        buffer.channels = channels;
        buffer.samples = std::move(pending);
        onBuffer(std::move(buffer));
    }
    pending.clear();
    if (onEnd) {
        onEnd(reason);
    }
}

void PulseAudioInput::Session::onDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                                          void* userdata) {
    auto* session = static_cast<Session*>(userdata);
    session->timedOut = true;
    pa_threaded_mainloop_signal(session->loop, 0);
}

void PulseAudioInput::Session::onContextState(pa_context*, void* userdata) {
    auto* session = static_cast<Session*>(userdata);
    if (session->contextFailed()) {
        session->endRecording(serverGoneMessage());
    }
    pa_threaded_mainloop_signal(session->loop, 0);
}

void PulseAudioInput::Session::onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* session = static_cast<Session*>(userdata);
    if (info && info->default_source_name) {
        session->defaultSource = info->default_source_name;
    }
    session->serverInfoDone = true;
    pa_threaded_mainloop_signal(session->loop, 0);
}

void PulseAudioInput::Session::onSourceInfo(pa_context*, const pa_source_info* info, int eol,
                                            void* userdata) {
    auto* session = static_cast<Session*>(userdata);
    if (eol == 0 && info) {
        session->sourceFound = true;
        session->sourceSpec = info->sample_spec;
        session->sourceMap = info->channel_map;
        session->sourceIsMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
        return;
    }
    session->sourceInfoDone = true;
    pa_threaded_mainloop_signal(session->loop, 0);
}

void PulseAudioInput::Session::onStreamState(pa_stream* stream, void* userdata) {
    auto* session = static_cast<Session*>(userdata);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
        session->endRecording(session->contextFailed() ? serverGoneMessage() : sourceGoneMessage());
    }
    pa_threaded_mainloop_signal(session->loop, 0);
}

void PulseAudioInput::Session::onRead(pa_stream* stream, std::size_t, void* userdata) {
    auto* session = static_cast<Session*>(userdata);
    for (;;) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
            break;
        }
        // No data with a size is a hole in the stream: nothing to keep, but it must still be dropped.
        if (data && session->recording && !session->ended) {
            const std::size_t count = bytes / sizeof(float);
            const std::size_t old = session->pending.size();
            session->pending.resize(old + count);
            std::memcpy(session->pending.data() + old, data, count * sizeof(float));
        }
        pa_stream_drop(stream);
    }
    if (session->recording && !session->ended) {
        session->deliverWholeBuffers();
    }
}

PulseAudioInput::PulseAudioInput() : PulseAudioInput(Options{}) {}

PulseAudioInput::PulseAudioInput(Options options) : options_(options) {
    if (options_.framesPerBuffer == 0) {
        options_.framesPerBuffer = 2048;
    }
}

PulseAudioInput::~PulseAudioInput() {
    stop();
}

Result<void> PulseAudioInput::start(BufferHandler onBuffer, EndHandler onEnd) {
    std::lock_guard guard(mutex_);
    session_.reset();
    auto session = std::make_unique<Session>(options_);
    session->onBuffer = std::move(onBuffer);
    session->onEnd = std::move(onEnd);
    QString failure = session->connect();
    if (failure.isEmpty()) {
        failure = session->findDefaultSource();
    }
    if (failure.isEmpty()) {
        failure = session->openStream();
    }
    if (!failure.isEmpty()) {
        return Error::platform(failure);
    }
    session_ = std::move(session);
    return {};
}

void PulseAudioInput::stop() {
    std::unique_ptr<Session> session;
    {
        std::lock_guard guard(mutex_);
        session = std::move(session_);
    }
    // Tearing down joins libpulse's thread, so once this returns no handler call is running or to come.
    session.reset();
}

bool PulseAudioInput::isAvailable() {
    // A connection of its own, so a check never waits for a recording's start or stop.
    Session probe(options_);
    return probe.connect().isEmpty() && probe.findDefaultSource().isEmpty();
}

} // namespace talvex
