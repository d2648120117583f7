// Conversion speed of the capture path, and how long a recording takes to deliver its first chunk.
#include "services/audio/AudioCaptureService.h"
#include "services/audio/PcmConverter.h"

#ifdef TALVEX_BENCH_PULSE
#include "app/AppModel.h"
#include "platform/linux/audio/PulseAudioInput.h"
#include "support/AppModelRig.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <pulse/pulseaudio.h>
#endif

#include <benchmark/benchmark.h>

#include <atomic>
#include <functional>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <thread>

using namespace talvex;

namespace {

// Something like a voice: a few partials and some noise, different in the two channels.
AudioBuffer voiceLike(double rate, int channels, std::size_t frames, std::size_t first) {
    // Samples are interleaved, so the vector holds frames × channels floats: 2048 stereo frames
    // make 4096.
    AudioBuffer buffer{rate, channels, std::vector<float>(frames * static_cast<std::size_t>(channels))};
    // Seeding with the buffer's offset gives different buffers different noise, while a rerun
    // produces the same input again.
    std::minstd_rand noise(static_cast<unsigned>(first));
    std::uniform_real_distribution<float> jitter(-0.02f, 0.02f);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        // Time counts from the start of the whole signal, not of this buffer, so buffers made with
        // consecutive offsets join without a phase jump. At 48 kHz the second 2048-frame buffer
        // starts at t = 2048 / 48000, about 42.7 ms.
        const double t = static_cast<double>(first + frame) / rate;
        // The three amplitudes add up to 0.45 and the jitter adds at most 0.02, so a sample stays
        // within ±0.47 and cannot clip.
        const double voice = 0.3 * std::sin(2 * std::numbers::pi * 180 * t) +
                             0.1 * std::sin(2 * std::numbers::pi * 720 * t) +
                             0.05 * std::sin(2 * std::numbers::pi * 2900 * t);
        for (int channel = 0; channel < channels; ++channel) {
            buffer.samples[frame * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel)] =
                static_cast<float>(voice * (channel == 0 ? 1.0 : 0.8)) + jitter(noise);
        }
    }
    return buffer;
}

// One 2048-frame buffer per iteration through the streaming converter; "x_realtime" is seconds of
// audio converted per second of CPU time.
void BM_ConvertToTarget(benchmark::State& state) {
    const auto rate = static_cast<double>(state.range(0));
    const auto channels = static_cast<int>(state.range(1));
    constexpr std::size_t frames = 2048;
    // The input is made before the timed loop, because the sines and random numbers would
    // otherwise count towards the conversion's time. At 48 kHz the 32 buffers are about 1.4 s of
    // signal.
    std::vector<AudioBuffer> input;
    for (std::size_t i = 0; i < 32; ++i) {
        input.push_back(voiceLike(rate, channels, frames, i * frames));
    }
    auto converter = PcmConverter::create(rate, channels, *TargetFormat::create());
    if (!converter) {
        state.SkipWithError("no converter");
        return;
    }
    // The one converter lives through the whole run, so the state it carries from buffer to buffer
    // is part of what is measured. After the last buffer the index returns to 0 and the waveform
    // jumps there once per round.
    std::size_t next = 0;
    for (auto _ : state) {
        auto chunk = converter->convert(input[next].samples.data(), frames);
        // Keeps the compiler from dropping a result that is otherwise unused.
        benchmark::DoNotOptimize(chunk);
        next = (next + 1) % input.size();
    }
    // An iteration stands for 2048 / rate seconds of audio, 42.7 ms at 48 kHz. kIsRate divides the
    // total by the elapsed time, so if a conversion took 0.1 ms the counter would read about 427.
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * frames / rate,
                                                      benchmark::Counter::kIsRate);
}
// The arguments are the sample rate and then the channel count, in the order in which the function
// reads range(0) and range(1).
BENCHMARK(BM_ConvertToTarget)->Args({48000, 2})->Args({44100, 1})->Repetitions(5)->ReportAggregatesOnly(true);

// The whole processing step of one buffer: its level and its conversion.
void BM_LevelAndConversion(benchmark::State& state) {
    const AudioBuffer buffer = voiceLike(48000, 2, 2048, 0);
    auto converter = PcmConverter::create(48000, 2, *TargetFormat::create());
    for (auto _ : state) {
        const float level = AudioCaptureService::levelForRMS(AudioCaptureService::calculateRMS(buffer));
        benchmark::DoNotOptimize(level);
        auto chunk = converter->convert(buffer.samples.data(), buffer.frameCount());
        benchmark::DoNotOptimize(chunk);
    }
    // The 2048 and 48000 repeat the frame count and rate passed to voiceLike above; changing one
    // without the other would falsify the counter.
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * 2048 / 48000,
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LevelAndConversion)->Repetitions(5)->ReportAggregatesOnly(true);

#ifdef TALVEX_BENCH_PULSE
// From startCapture to the first chunk in the handler, against the session's sound server.
void BM_StartToFirstChunk(benchmark::State& state) {
    auto input = std::make_shared<PulseAudioInput>();
    if (!input->isAvailable()) {
        state.SkipWithError("no sound server with a microphone (run inside the test session)");
        return;
    }
    AudioCaptureService service(input);
    for (auto _ : state) {
        // The mutex, the condition variable and the flag belong to one iteration, so a chunk of an
        // earlier recording cannot satisfy this wait. The handler refers to them by reference.
        std::mutex mutex;
        std::condition_variable arrived;
        bool first = false;
        const auto started = std::chrono::steady_clock::now();
        auto error = service.startCapture(
            [&](const QByteArray& chunk) {
                std::lock_guard lock(mutex);
                // Only a chunk that carries bytes ends the measurement; an empty one leaves the
                // flag unset and the waiter asleep.
                if (!chunk.isEmpty()) {
                    first = true;
                    arrived.notify_all();
                }
            },
            [](float) {});
        // Despite its name, the variable holds a result that converts to true on success, so the
        // negated test is the failure branch.
        if (!error) {
            state.SkipWithError(error.error().message().toStdString().c_str());
            return;
        }
        std::chrono::steady_clock::time_point at;
        {
            // The lock is confined to this block. The handler takes the same mutex, so it must be
            // free again before stopCapture, or a handler still at work would be blocked while the
            // recording is being stopped.
            std::unique_lock lock(mutex);
            // The predicate is checked before the first sleep and after each wake-up, so a chunk
            // that came before this line is not missed and a spurious wake-up does not count as
            // one.
            if (!arrived.wait_for(lock, std::chrono::seconds(5), [&] { return first; })) {
                state.SkipWithError("no chunk within 5 s");
                break;
            }
            // Taken on the waiting thread after it wakes, so the figure includes the hand-over
            // from the thread that delivered the chunk.
            at = std::chrono::steady_clock::now();
        }
        // With manual time only the value passed to SetIterationTime counts, so stopping the
        // recording costs the result nothing.
        service.stopCapture();
        state.SetIterationTime(std::chrono::duration<double>(at - started).count());
    }
}
// One iteration with 20 repetitions runs the function 20 times, each with a new input and service.
// The statistics are therefore over 20 separate starts, not over restarts of one service.
BENCHMARK(BM_StartToFirstChunk)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);

// How long startCapture holds its caller (the main thread): connecting, finding the default source and
// opening the stream.
void BM_StartCaptureReturns(benchmark::State& state) {
    auto input = std::make_shared<PulseAudioInput>();
    if (!input->isAvailable()) {
        state.SkipWithError("no sound server with a microphone (run inside the test session)");
        return;
    }
    AudioCaptureService service(input);
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        auto error = service.startCapture([](const QByteArray&) {}, [](float) {});
        // Read before the result is examined, so the span covers the call alone. The handlers do
        // nothing because this benchmark does not wait for audio.
        const auto returned = std::chrono::steady_clock::now();
        if (!error) {
            state.SkipWithError(error.error().message().toStdString().c_str());
            return;
        }
        service.stopCapture();
        state.SetIterationTime(std::chrono::duration<double>(returned - started).count());
    }
}
BENCHMARK(BM_StartCaptureReturns)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);

// --- From the shortcut's key-down to the first sample -----------------------------------------------------

using Clock = std::chrono::steady_clock;

// When each step of one dictation's start happened, written from whichever thread reached it first.
struct StartTimes {
    // A slot of 0 means "not reached yet"; both markOnce and the check for a missing chunk rely on
    // that. The slots are atomic because the capture thread fills some of them while the main
    // thread reads them.
    std::atomic<Clock::rep> keyDown{0};
    std::atomic<Clock::rep> captureCalled{0};
    std::atomic<Clock::rep> captureReturned{0};
    std::atomic<Clock::rep> firstSample{0};
    std::atomic<Clock::rep> firstChunk{0};
    std::function<void()> onFirstChunk; // set before the key-down, called once on the capture thread

    static Clock::rep now() { return Clock::now().time_since_epoch().count(); }
    // The exchange succeeds only while the slot still holds 0, so the first caller's time stays
    // and later calls change nothing. That lets the wrappers call it for every buffer without
    // tracking which one was first.
    static void markOnce(std::atomic<Clock::rep>& slot) {
        Clock::rep unset = 0;
        slot.compare_exchange_strong(unset, now());
    }
    // Must run before each key-down: a slot left over from the previous dictation would make
    // markOnce ignore the new one.
    void reset() {
        for (auto* slot : {&keyDown, &captureCalled, &captureReturned, &firstSample, &firstChunk}) {
            slot->store(0);
        }
    }
    // Meaningful only when both slots are set, since an unset slot counts as time 0 and gives a
    // large negative result. With nanosecond ticks, a key-down at 5,000,000 and a slot at
    // 17,500,000 give 12.5 ms.
    double msFromKeyDown(const std::atomic<Clock::rep>& slot) const {
        return std::chrono::duration<double, std::milli>(Clock::duration(slot.load() - keyDown.load()))
            .count();
    }
};

// The microphone as the program sees it, noting when the first samples of a recording arrive.
class TimedInput : public AudioInput {
public:
    // The times are held by reference and must outlive this object. The buffer handler also
    // captures `this`, so the wrapper has to live as long as the recording it started.
    TimedInput(std::shared_ptr<AudioInput> inner, StartTimes& times)
        : inner_(std::move(inner)), times_(times) {}
    Result<void> start(BufferHandler onBuffer, EndHandler onEnd) override {
        return inner_->start(
            [this, onBuffer = std::move(onBuffer)](AudioBuffer&& buffer) mutable {
                // Marked before the buffer is passed on, so the level and conversion work behind
                // the handler is not counted in the first sample's time.
                StartTimes::markOnce(times_.firstSample);
                onBuffer(std::move(buffer));
            },
            std::move(onEnd));
    }
    void stop() override { inner_->stop(); }
    bool isAvailable() override { return inner_->isAvailable(); }

private:
    std::shared_ptr<AudioInput> inner_;
    StartTimes& times_;
};

// The capture service as the coordinator sees it, noting how long its start holds the main thread and
// when the first converted chunk comes out.
class TimedCapture : public AudioCapture {
public:
    TimedCapture(std::shared_ptr<AudioCapture> inner, StartTimes& times)
        : inner_(std::move(inner)), times_(times) {}
    Result<void> startCapture(ChunkHandler chunk, LevelHandler level, EndHandler end) override {
        StartTimes::markOnce(times_.captureCalled);
        auto error = inner_->startCapture(
            [this, chunk = std::move(chunk)](const QByteArray& bytes) {
                // The chunk goes to its receiver before the time is taken, so the first chunk's
                // figure includes the receiver's handling of it.
                chunk(bytes);
                // The slot serves as the "already seen" flag: once it is set, later chunks skip
                // the block and onFirstChunk is not called again in this dictation.
                if (!bytes.isEmpty() && times_.firstChunk.load() == 0) {
                    StartTimes::markOnce(times_.firstChunk);
                    if (times_.onFirstChunk) {
                        times_.onFirstChunk();
                    }
                }
            },
            std::move(level), std::move(end));
        // Marked whether or not the start succeeded; the result is handed back to the caller
        // unchanged.
        StartTimes::markOnce(times_.captureReturned);
        return error;
    }
    void stopCapture() override { inner_->stopCapture(); }

private:
    std::shared_ptr<AudioCapture> inner_;
    StartTimes& times_;
};

// The whole way of a dictation's start in the program: the shortcut monitor's key-down on the main
// thread, the application model's checks (API key, the three permissions, the microphone question) and
// the coordinator's start, to the first samples the sound server hands to the program. Everything but the
// microphone and the capture service is a stand-in. Each iteration is cancelled with Escape and the
// program then idles for 200 ms, as between two real dictations. The time is the first sample's; the
// counters give the way there and the first converted chunk.
void BM_KeyDownToFirstSample(benchmark::State& state) {
    fakes::Rig rig;
    rig.seedApiKey(QStringLiteral("gsk_bench"));
    // Declared ahead of the wrappers and the model, and so destroyed after them, because the
    // wrappers keep a reference to it.
    StartTimes times;
    // The same wrapped microphone serves the model's permission question and the capture service's
    // recording, so the first-sample mark comes from the input that the program really records
    // with.
    auto microphone = std::make_shared<TimedInput>(std::make_shared<PulseAudioInput>(), times);
    AppModelDependencies dependencies = rig.dependencies();
    dependencies.microphone = microphone;
    dependencies.pipeline.audioCapture =
        std::make_shared<TimedCapture>(std::make_shared<AudioCaptureService>(microphone), times);
    AppModel model(dependencies);
    if (!model.hasMicrophonePermission()) {
        state.SkipWithError("no sound server with a microphone (run inside the test session)");
        return;
    }
    // Waits by running an event loop rather than sleeping, so timers and queued calls on the main
    // thread are still served during the pause, as they would be in the running program.
    auto idle = [](int ms) {
        QEventLoop loop;
        QTimer::singleShot(ms, &loop, &QEventLoop::quit);
        loop.exec();
    };
    idle(200);
    double toCapture = 0, captureCall = 0, toChunk = 0;
    for (auto _ : state) {
        times.reset();
        QEventLoop loop;
        // The callback runs on the capture thread. A queued call makes the loop quit on the main
        // thread, to which it belongs.
        times.onFirstChunk = [&loop] {
            QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
        };
        // A zero timer fires only once exec() is running, so the key-down is handled from inside
        // the event loop. The mark directly before it is the origin of the other times.
        QTimer::singleShot(0, &loop, [&] {
            StartTimes::markOnce(times.keyDown);
            rig.hotKeys->keyDown();
        });
        // Ends the wait if no chunk comes. The slot checked after exec() tells the two ways out
        // apart: still 0 means that this timer, not the first chunk, ended the loop.
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
        if (times.firstChunk.load() == 0) {
            state.SkipWithError(model.errorMessage().isEmpty() ? "no chunk within 5 s"
                                                               : qPrintable(model.errorMessage()));
            break;
        }
        // SetIterationTime takes seconds, while the counters below stay in milliseconds.
        state.SetIterationTime(times.msFromKeyDown(times.firstSample) / 1000);
        toCapture += times.msFromKeyDown(times.captureCalled);
        // The key-down cancels out of the difference: a call at 3 ms that returns at 15 ms adds 12
        // ms.
        captureCall += times.msFromKeyDown(times.captureReturned) - times.msFromKeyDown(times.captureCalled);
        toChunk += times.msFromKeyDown(times.firstChunk);
        rig.escape->escape();
        // Cancelling may finish later than the key press, so the loop asks every millisecond
        // whether the model still dictates, for at most 2 s. Going on sooner could send the next
        // key-down into a dictation that has not ended.
        QEventLoop cancelled;
        QTimer::singleShot(2000, &cancelled, &QEventLoop::quit);
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &cancelled, [&] {
            if (!model.isDictating()) {
                cancelled.quit();
            }
        });
        poll.start(1);
        cancelled.exec();
        idle(200);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["keydown_to_startCapture_ms"] = toCapture / n;
    state.counters["startCapture_call_ms"] = captureCall / n;
    state.counters["keydown_to_first_chunk_ms"] = toChunk / n;
}
BENCHMARK(BM_KeyDownToFirstSample)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);

// Wake-ups of the audio thread "voice.audio.in" while nothing records: after a check and one recording,
// its context switches over 5 s. It sleeps in poll() on the server's socket and its own wake-up fd, with
// no timer, so the figure should be 0.
void BM_AudioThreadIdleWakeUps(benchmark::State& state) {
    auto input = std::make_shared<PulseAudioInput>();
    if (!input->isAvailable()) {
        state.SkipWithError("no sound server with a microphone (run inside the test session)");
        return;
    }
    {
        AudioCaptureService service(input);
        std::atomic<bool> arrived{false};
        if (service.startCapture([&](const QByteArray&) { arrived = true; }, [](float) {})) {
            state.SkipWithError("the recording did not start");
            return;
        }
        for (int i = 0; i < 500 && !arrived; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        service.stopCapture();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the stream's teardown
    auto switches = [] {
        // Starts at -1 so that "no such thread" differs from a thread with no switches, which
        // gives 0. The caller uses the sign to stop the benchmark.
        long long total = -1;
        for (const QString& task :
             QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
            // The file ends with a newline, hence the trim. Linux keeps only 15 characters of a
            // thread's name, so a longer threadName would never match here. A thread can also end
            // between the listing and the open, which is passed over.
            if (!comm.open(QIODevice::ReadOnly) ||
                comm.readAll().trimmed() != QByteArray(PulseAudioInput::threadName)) {
                continue;
            }
            QFile status(QStringLiteral("/proc/self/task/%1/status").arg(task));
            if (!status.open(QIODevice::ReadOnly)) {
                continue;
            }
            total = 0;
            for (const QByteArray& line : status.readAll().split('\n')) {
                // Matches both the voluntary and the nonvoluntary line of the status file, and
                // their values are added: 120 and 3 give 123.
                if (line.contains("ctxt_switches")) {
                    total += line.split(':').value(1).trimmed().toLongLong();
                }
            }
        }
        return total;
    };
    long long wakeUps = 0;
    for (auto _ : state) {
        // The kernel's counts run from the thread's creation, so only the difference between two
        // readings says something about the idle period.
        const long long before = switches();
        if (before < 0) {
            state.SkipWithError("no audio thread");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(5));
        wakeUps += switches() - before;
        // A fixed value that merely fills the time column; the result of this benchmark is the
        // counter.
        state.SetIterationTime(5);
    }
    state.counters["wakeups_per_5s"] = static_cast<double>(wakeUps) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AudioThreadIdleWakeUps)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->Repetitions(2);

// The sound server's own share: on a connection that is already open, from asking for a recording stream
// of the default source (2048-frame fragments, as the program asks) to its first 2048 frames. Nothing of
// the program is in this path; it is the floor for the figures above.
struct ServerClock {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    std::string source;
    pa_sample_spec sourceFormat{};
    bool ready = false;
    bool failed = false;
    std::size_t frames = 0;
    Clock::time_point firstData;
    Clock::time_point firstBuffer;

    // Stopping waits for the loop's thread to end, so it must be called without the loop's lock,
    // which open and measure release before they return. After that no callback can run, and the
    // context can be released without locking. The loop goes last because the context uses its
    // API.
    ~ServerClock() {
        if (!loop) {
            return;
        }
        pa_threaded_mainloop_stop(loop);
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        pa_threaded_mainloop_free(loop);
    }
    // Call with the loop's lock held; it is held again on return, also after the 5 s limit. The
    // callbacks run on the loop's thread under that lock, so `done` may read plain fields, but
    // they can only make progress while the lock is released for the sleep. The 200 µs step does
    // not blur the measured times, which the callbacks take themselves.
    bool waitFor(const std::function<bool()>& done) {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (Clock::now() > deadline) {
                return false;
            }
            pa_threaded_mainloop_unlock(loop);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            pa_threaded_mainloop_lock(loop);
        }
        return true;
    }
    bool open() {
        loop = pa_threaded_mainloop_new();
        pa_threaded_mainloop_start(loop);
        pa_threaded_mainloop_lock(loop);
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "bench");
        // The flag keeps the library from launching a sound server of its own when none is
        // running.
        pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
        // The wait also ends when the connection fails, so the state is checked once more to tell
        // a ready context from a dead one.
        bool ok = waitFor([&] {
                      const auto s = pa_context_get_state(context);
                      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
                  }) &&
                  pa_context_get_state(context) == PA_CONTEXT_READY;
        if (ok) {
            // Unref gives up only our reference to the operation; the request goes on and its
            // callback still comes.
            pa_operation_unref(pa_context_get_server_info(
                context,
                [](pa_context*, const pa_server_info* info, void* self) {
                    auto* clock = static_cast<ServerClock*>(self);
                    // A failed query or a server without a default source leaves the name empty,
                    // which the check after the wait turns into a failure.
                    clock->source = info && info->default_source_name ? info->default_source_name : "";
                    clock->ready = true;
                },
                this));
            ok = waitFor([&] { return ready; }) && !source.empty();
        }
        if (ok) {
            // The flag is shared by both queries, so it has to be cleared before the second one,
            // or its wait would end at once.
            ready = false;
            pa_operation_unref(pa_context_get_source_info_by_name(
                context, source.c_str(),
                [](pa_context*, const pa_source_info* info, int eol, void* self) {
                    auto* clock = static_cast<ServerClock*>(self);
                    // The callback comes once with the source and once more to mark the end or an
                    // error. Only that last call sets the flag, and a query that found nothing
                    // leaves the rate at 0, which fails the check below.
                    if (eol == 0 && info) {
                        clock->sourceFormat = info->sample_spec;
                    } else {
                        clock->ready = true;
                    }
                },
                this));
            ok = waitFor([&] { return ready; }) && sourceFormat.rate > 0;
        }
        pa_threaded_mainloop_unlock(loop);
        return ok;
    }
    // The time to the first data and to the first 2048 frames of one new stream.
    bool measure(double& toData, double& toBuffer) {
        pa_threaded_mainloop_lock(loop);
        // Keeps the source's own rate and channel count and changes only the sample type to 32-bit
        // float.
        pa_sample_spec format = sourceFormat;
        format.format = PA_SAMPLE_FLOAT32NE;
        pa_stream* stream = pa_stream_new(context, "bench", &format, nullptr);
        frames = 0;
        pa_stream_set_read_callback(
            stream,
            [](pa_stream* s, std::size_t, void* self) {
                auto* clock = static_cast<ServerClock*>(self);
                const void* data = nullptr;
                std::size_t bytes = 0;
                // One callback may have several fragments waiting, so it reads until the queue is
                // empty. A gap in the recording comes as a size without data; it is counted and
                // must be dropped like a real fragment, or the next peek would return it again.
                while (pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
                    if (clock->frames == 0) {
                        clock->firstData = Clock::now();
                    }
                    const std::size_t before = clock->frames;
                    clock->frames += bytes / pa_frame_size(pa_stream_get_sample_spec(s));
                    // True just once per stream, for the fragment that crosses the mark: going
                    // from 1500 to 2500 frames takes the time, going from 2500 to 3500 does not.
                    if (before < 2048 && clock->frames >= 2048) {
                        clock->firstBuffer = Clock::now();
                    }
                    pa_stream_drop(s);
                }
            },
            this);
        pa_buffer_attr attributes{};
        // The largest value asks the server for its default. Only the fragment size is chosen: for
        // stereo floats, 2048 frames of 8 bytes are 16384 bytes.
        attributes.maxlength = attributes.tlength = attributes.prebuf = attributes.minreq =
            static_cast<std::uint32_t>(-1);
        attributes.fragsize = static_cast<std::uint32_t>(2048 * pa_frame_size(&format));
        const auto started = Clock::now();
        // ADJUST_LATENCY lets the server set the device's latency to suit the fragment size, and
        // DONT_MOVE keeps the stream on the source it was opened for.
        pa_stream_connect_record(
            stream, source.c_str(), &attributes,
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE));
        const bool ok =
            waitFor([&] { return frames >= 2048 || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)); }) &&
            frames >= 2048;
        // Removed first, so that nothing still arriving for this stream can change the counts and
        // times of the next one.
        pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        pa_threaded_mainloop_unlock(loop);
        toData = std::chrono::duration<double>(firstData - started).count();
        toBuffer = std::chrono::duration<double>(firstBuffer - started).count();
        return ok;
    }
};

// Opens one connection for the run and times a new stream on it per iteration. The iteration time
// is that of the first 2048 frames; the arrival of the very first data is reported beside it as a
// counter.
void BM_ServerFirstBuffer(benchmark::State& state) {
    ServerClock server;
    if (!server.open()) {
        state.SkipWithError("no sound server with a default source (run inside the test session)");
        return;
    }
    double toData = 0;
    for (auto _ : state) {
        double data = 0, buffer = 0;
        if (!server.measure(data, buffer)) {
            state.SkipWithError("no 2048 frames within 5 s");
            break;
        }
        state.SetIterationTime(buffer);
        toData += data * 1000;
        // A pause between streams that stays out of the result, since the time is set by hand.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    state.counters["first_data_ms"] = toData / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ServerFirstBuffer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);
#endif

} // namespace

// The key-down benchmark runs the application model, which needs an event loop of its own thread.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Takes the flags it knows out of argv, so whatever is left for the next check is a mistyped
    // or foreign argument and ends the program with 1 before anything is measured.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
