/*
 * Feeds synthetic audio through a FakeAudioInput into an AudioCaptureService and checks the
 * levels, PCM chunks and end reasons that come out. A delivered buffer is queued for the capture
 * thread, where the level handler runs first and then the chunk handler, with 16 kHz mono 16-bit
 * samples; Received collects both. Since the results arrive on another thread, a test usually
 * starts, delivers, waits with settle() and then stops before it reads them. Stopping before
 * settling drops the chunks of buffers still queued, which one test does on purpose.
 */
#include "services/audio/AudioCaptureService.h"

#include "services/audio/PcmConverter.h"
#include "support/fakes/FakeAudioInput.h"

#include <gtest/gtest.h>

#include <QThread>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <latch>
#include <limits>
#include <mutex>
#include <thread>

using namespace talvex;
using namespace talvex::fakes;
using namespace std::chrono_literals;

namespace {

// What the handlers of one start received, in order.
struct Received {
    // Guards the fields while handlers append from the capture thread. The tests read most fields
    // without it, so they have to settle() first.
    std::mutex mutex;
    QStringList order; // "level" / "chunk"
    std::vector<float> levels;
    QByteArray pcm;
    std::vector<QByteArray> chunks;
    // Gets one entry for each entry in order, so the two lists stay the same length and an index
    // means the same callback in both.
    QStringList threadNames;

    void level(float value) {
        std::lock_guard lock(mutex);
        order.append(QStringLiteral("level"));
        levels.push_back(value);
        threadNames.append(QThread::currentThread()->objectName());
    }
    void chunk(const QByteArray& data) {
        std::lock_guard lock(mutex);
        order.append(QStringLiteral("chunk"));
        pcm.append(data);
        chunks.push_back(data);
        threadNames.append(QThread::currentThread()->objectName());
    }
    void ended(const QString& reason) {
        std::lock_guard lock(mutex);
        order.append(QStringLiteral("end:") + reason);
        threadNames.append(QThread::currentThread()->objectName());
    }
    // Decodes the joined chunks into samples. The length is halved because a sample takes two
    // bytes; a stray last byte would be dropped here.
    std::vector<std::int16_t> samples() {
        std::lock_guard lock(mutex);
        std::vector<std::int16_t> out(static_cast<std::size_t>(pcm.size()) / 2);
        // Unsigned, since a signed low byte of 0x80 or more would be sign-extended and spoil the
        // high byte in the OR. The bytes FF FF give 65535, which the cast turns into -1.
        const auto* bytes = reinterpret_cast<const unsigned char*>(pcm.constData());
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<std::int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)); // little-endian
        }
        return out;
    }
};

class AudioCaptureTest : public ::testing::Test {
protected:
    // Declared before service, whose initializer shares this pointer. The tests keep using it to
    // play the part of the microphone.
    std::shared_ptr<FakeAudioInput> input = std::make_shared<FakeAudioInput>();
    AudioCaptureService service{input};

    // The handlers hold a reference to received, so it must outlive their last call: settle and
    // stop before it leaves its scope.
    Result<void> start(Received& received) {
        return service.startCapture([&received](const QByteArray& chunk) { received.chunk(chunk); },
                                    [&received](float level) { received.level(level); },
                                    [&received](const QString& reason) { received.ended(reason); });
    }
    // Waits until the capture thread has worked through its queue. A timeout marks the test as
    // failed, but ASSERT_TRUE returns from this helper alone, so the calling test carries on.
    void settle() { ASSERT_TRUE(service.waitUntilProcessed(10s)); }

    // Plays `seconds` of a signal into the running start in buffers of `frames`.
    void play(double rate, int channels, double seconds, double frequency, float amplitude,
              std::size_t frames = 2048) {
        const auto total = static_cast<std::size_t>(rate * seconds);
        // The last buffer may be shorter: 0.5 s at 48000 Hz is 24000 frames, which makes 11
        // buffers of 2048 and one of 1472. Passing first as the tone's offset keeps its phase
        // running across buffers; restarting at zero would put a click at each border.
        for (std::size_t first = 0; first < total; first += frames) {
            input->deliver(
                Signal::tone(rate, channels, std::min(frames, total - first), frequency, amplitude, first));
        }
    }
};

// Root mean square of the samples from index from on, which lets callers skip the filter's
// start-up. With nothing left after from the result is 0, which also avoids the unsigned
// subtraction wrapping and a division by zero.
double rms(const std::vector<std::int16_t>& samples, std::size_t from) {
    double sum = 0;
    for (std::size_t i = from; i < samples.size(); ++i) {
        sum += double(samples[i]) * samples[i];
    }
    return samples.size() > from ? std::sqrt(sum / double(samples.size() - from)) : 0;
}

int peak(const std::vector<std::int16_t>& samples, std::size_t from) {
    int result = 0;
    for (std::size_t i = from; i < samples.size(); ++i) {
        // Widened to int before abs, because 32768, the magnitude of the lowest 16-bit sample,
        // does not fit in 16 bits.
        result = std::max(result, std::abs(int(samples[i])));
    }
    return result;
}

TEST_F(AudioCaptureTest, LevelFollowsTheFirstChannelsRmsWithinItsFloorAndCeiling) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        AudioBuffer buffer;
        float level;
    };
    // The expected levels fit rms times 25, held between 0.05 and 1: 0.02 gives 0.5, 0.0019 would
    // give 0.0475 and is raised to 0.05, and 0.04 just reaches 1. A sine's rms is its amplitude
    // divided by the square root of 2, hence the factor in the tone case.
    const Case cases[] = {
        {"silence", Signal::constant(48000, 1, 2048, 0), 0.05f},
        {"rms 0.02", Signal::constant(48000, 1, 2048, 0.02f), 0.5f},
        {"rms 0.02 as a tone", Signal::tone(48000, 1, 4800, 1000, 0.02f * std::sqrt(2.0f)), 0.5f},
        {"rms 0.01", Signal::constant(44100, 1, 2048, -0.01f), 0.25f},
        {"just below the floor", Signal::constant(48000, 1, 2048, 0.0019f), 0.05f},
        {"rms 0.04", Signal::constant(48000, 1, 2048, 0.04f), 1.0f},
        {"loud", Signal::constant(48000, 1, 2048, 0.9f), 1.0f},
        {"zero frames", AudioBuffer{48000, 2, {}}, 0.05f},
        {"no channels", AudioBuffer{48000, 0, {0.5f, 0.5f}}, 0.05f},
        {"stereo: the first channel counts", Signal::constant(48000, 2, 2048, 0.02f, 0.9f), 0.5f},
        {"stereo: a loud second channel alone", Signal::constant(48000, 2, 2048, 0, 0.9f), 0.05f},
        {"broken samples", Signal::constant(48000, 1, 2048, nan), 0.05f},
        {"no converter for the format", Signal::constant(0, 1, 2048, 0.02f), 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Received received;
        ASSERT_TRUE(start(received).ok());
        input->deliver(c.buffer);
        settle();
        service.stopCapture();
        // One level per buffer, even for a buffer with no frames or no channels, so the meter
        // falls back to its floor instead of standing still.
        ASSERT_EQ(received.levels.size(), 1u);
        EXPECT_NEAR(received.levels[0], c.level, 1e-4);
        // A buffer without frames adds nothing to the recording.
        if (c.buffer.frameCount() == 0) {
            EXPECT_TRUE(received.pcm.isEmpty());
        }
        // A format no converter can be made for still shows its level, and records nothing.
        if (!(c.buffer.sampleRate > 0)) {
            EXPECT_TRUE(received.chunks.empty());
        }
    }
}

TEST_F(AudioCaptureTest, EachBufferGivesItsLevelThenItsChunkOnTheCaptureThread) {
    Received received;
    ASSERT_TRUE(start(received).ok());
    play(48000, 2, 0.5, 440, 0.3f);
    settle();
    service.stopCapture();

    // Division rounded up: 26047 / 2048 gives 12 buffers, so 24 callbacks are expected, strictly
    // alternating.
    const int buffers = (24000 + 2047) / 2048;
    ASSERT_EQ(received.order.size(), 2 * buffers);
    for (int i = 0; i < buffers; ++i) {
        EXPECT_EQ(received.order[2 * i], "level");
        EXPECT_EQ(received.order[2 * i + 1], "chunk");
    }
    for (const QString& name : received.threadNames) {
        EXPECT_EQ(name, AudioCaptureService::queueName);
    }
    for (const QByteArray& chunk : received.chunks) {
        // A chunk must not split a 16-bit sample, so its size in bytes is even.
        EXPECT_EQ(chunk.size() % 2, 0);
    }
}

// A tone goes through the stream in the input's buffers and comes out as one continuous signal: exactly
// the samples a single conversion of the whole tone gives, at the tone's amplitude and frequency.
TEST_F(AudioCaptureTest, ToneIsResampledToTheTargetRateWithItsAmplitude) {
    struct Case {
        double rate;
        int channels;
        std::size_t frames;
    };
    const Case cases[] = {
        {48000, 2, 2048}, {44100, 1, 2048}, {16000, 1, 2048}, {96000, 2, 2048}, {48000, 1, 441}};
    constexpr double seconds = 2;
    constexpr float amplitude = 0.5f;
    constexpr double frequency = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.rate << " Hz, " << c.channels << " ch, " << c.frames << " frames");
        Received received;
        ASSERT_TRUE(start(received).ok());
        play(c.rate, c.channels, seconds, frequency, amplitude, c.frames);
        settle();
        service.stopCapture();
        const std::vector<std::int16_t> samples = received.samples();

        const auto total = static_cast<std::size_t>(c.rate * seconds);
        auto target = TargetFormat::create();
        ASSERT_TRUE(target);
        auto whole = PcmConverter::create(c.rate, c.channels, *target);
        ASSERT_TRUE(whole);
        const AudioBuffer all = Signal::tone(c.rate, c.channels, total, frequency, amplitude);
        // The length is given in frames, not in floats: two seconds of 48000 Hz stereo are 96000
        // frames but 192000 interleaved values.
        const std::optional<QByteArray> reference = whole->convert(all.samples.data(), total);
        ASSERT_TRUE(reference);
        ASSERT_EQ(received.pcm.size(), reference->size());
        EXPECT_EQ(received.pcm, *reference);

        // What is missing is only what the resampler's filter still holds: a few tens of milliseconds.
        const std::size_t expected = static_cast<std::size_t>(seconds * 16000);
        EXPECT_LE(samples.size(), expected);
        // 640 samples are 40 ms at 16 kHz, so anything from 31360 to 32000 samples passes.
        EXPECT_GE(samples.size(), expected - 640);

        const std::size_t settled = 800; // past the filter's start-up
        // Full scale is 32768, so an amplitude of 0.5 should peak at 16384, give or take 1 percent
        // (about 164).
        EXPECT_NEAR(peak(samples, settled), amplitude * 32768, 0.01 * amplitude * 32768);
        EXPECT_NEAR(rms(samples, settled), amplitude * 32768 / std::sqrt(2.0), 0.01 * amplitude * 32768);
        int crossings = 0;
        // Compares 16000 neighbouring pairs, one second of output. A sine changes sign twice per
        // period, so 1000 Hz gives about 2000 crossings; the tolerance of 2 covers where the
        // window happens to begin and end.
        for (std::size_t i = settled + 1; i < settled + 16001 && i < samples.size(); ++i) {
            crossings += (samples[i - 1] < 0) != (samples[i] < 0);
        }
        EXPECT_NEAR(crossings, 2 * frequency, 2); // one second of output holds one second of the tone
    }
}

TEST_F(AudioCaptureTest, ChannelsAreAveragedToMono) {
    struct Case {
        const char* name;
        float right; // the right channel as a multiple of the left
        double amplitude;
    };
    // Averaging means (left + right) / 2: 0.4 in both stays 0.4, 0.4 against -0.4 cancels, and 0.4
    // on one side alone gives 0.2. A plain sum would give 0.8 and 0.4 for the first and last case.
    const Case cases[] = {{"same in both", 1, 0.4}, {"opposite phases cancel", -1, 0}, {"one side", 0, 0.2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Received received;
        ASSERT_TRUE(start(received).ok());
        for (std::size_t first = 0; first < 48000; first += 2048) {
            AudioBuffer buffer = Signal::tone(48000, 2, 2048, 1000, 0.4f, first);
            // Samples are interleaved, left first, so the odd indexes are the right channel.
            for (std::size_t i = 1; i < buffer.samples.size(); i += 2) {
                buffer.samples[i] *= c.right;
            }
            input->deliver(std::move(buffer));
        }
        settle();
        service.stopCapture();
        // The tolerance is a share of full scale, not of the expected peak, because the cancelling
        // case expects 0.
        EXPECT_NEAR(peak(received.samples(), 800), c.amplitude * 32768, 0.01 * 32768);
    }
}

// Above the target's Nyquist frequency (8 kHz) nothing may fold back into the recording; just below it
// the tone passes untouched.
TEST_F(AudioCaptureTest, ToneAboveTheTargetsNyquistFrequencyVanishes) {
    struct Case {
        double rate;
        double frequency;
        double amplitude;
    };
    // An amplitude of 0 marks a tone that has to vanish. Without filtering, 10000 Hz sampled at
    // 16000 Hz would turn up as 6000 Hz, and 12000 Hz as 4000 Hz, both well inside the audible
    // recording.
    const Case cases[] = {{48000, 10000, 0}, {44100, 10000, 0}, {48000, 12000, 0}, {48000, 7000, 0.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frequency << " Hz at " << c.rate);
        Received received;
        ASSERT_TRUE(start(received).ok());
        play(c.rate, 2, 1, c.frequency, 0.5f);
        settle();
        service.stopCapture();
        const std::vector<std::int16_t> samples = received.samples();
        // Keeps the check below from passing on nothing: peak() of an empty range is 0, which
        // would look like a perfectly removed tone.
        ASSERT_GT(samples.size(), 15000u);
        // After the onset's click (a few milliseconds) a tone above 8 kHz leaves nothing above rounding:
        // more than 80 dB down from its 0.5 input.
        if (c.amplitude == 0) {
            EXPECT_LE(peak(samples, 800), 1);
        } else {
            EXPECT_NEAR(peak(samples, 800), c.amplitude * 32768, 0.01 * 32768);
        }
    }
}

TEST_F(AudioCaptureTest, BuffersQueuedAtStopReportTheirLevelButNoChunk) {
    Received received;
    std::latch release(1);
    std::atomic<bool> first{true};
    ASSERT_TRUE(service
                    .startCapture([&](const QByteArray& chunk) { received.chunk(chunk); },
                                  [&](float level) {
                                      // Holds the processing thread on the first buffer, so the
                                      // others wait in the queue.
                                      if (first.exchange(false)) {
                                          // exchange returns true to the first call alone, so the
                                          // later buffers pass without waiting.
                                          release.wait();
                                      }
                                      received.level(level);
                                  },
                                  [&](const QString& reason) { received.ended(reason); })
                    .ok());
    // Four buffers' worth of audio. Should the product round down to 8191 frames, the loop in
    // play() still delivers four buffers.
    play(48000, 1, 4 * 2048 / 48000.0, 440, 0.3f);
    input->end(QStringLiteral("The sound server stopped."));
    // The coordinator stops from a worker thread while the main thread goes on.
    std::thread([&] { service.stopCapture(); }).join();
    // Released after the join, so stopCapture has to return while a level handler is still
    // blocked; a stop that waited for that handler would hang here.
    release.count_down();
    settle();

    EXPECT_EQ(received.levels.size(), 4u);
    // This includes the first buffer, whose level handler was already running at the stop: a stop
    // must also take effect between a buffer's level and its chunk.
    EXPECT_TRUE(received.chunks.empty());
    EXPECT_EQ(received.order.filter(QStringLiteral("end:")), QStringList()) << "the stop came first";
    EXPECT_FALSE(input->deliver(Signal::constant(48000, 1, 2048, 0.5f))); // the input was stopped
}

TEST_F(AudioCaptureTest, EveryStartConvertsWithAFreshConverter) {
    Received firstRun;
    ASSERT_TRUE(start(firstRun).ok());
    play(48000, 2, 0.5, 1000, 0.5f);
    settle();
    service.stopCapture();

    Received secondRun;
    ASSERT_TRUE(start(secondRun).ok());
    play(48000, 2, 0.5, 1000, 0.5f);
    settle();
    service.stopCapture();

    // Nothing of the first recording's filter state leaks into the second.
    ASSERT_FALSE(firstRun.pcm.isEmpty());
    // play() begins its tone at frame 0 again, so both runs receive the same input and any
    // leftover state would show as different bytes.
    EXPECT_EQ(secondRun.pcm, firstRun.pcm);
}

TEST_F(AudioCaptureTest, SecondStartWithoutStopTakesOverTheInput) {
    Received earlier;
    Received later;
    ASSERT_TRUE(start(earlier).ok());
    input->deliver(Signal::constant(48000, 1, 2048, 0.02f));
    // There is no settle() before this, so the first buffer may still be queued. It must go to the
    // handlers it was delivered under; the levels 0.5 and 0.25 tell the two buffers apart.
    ASSERT_TRUE(start(later).ok());
    input->deliver(Signal::constant(48000, 1, 2048, 0.01f));
    settle();
    service.stopCapture();

    EXPECT_EQ(input->starts, 2);
    ASSERT_EQ(earlier.levels.size(), 1u);
    EXPECT_NEAR(earlier.levels[0], 0.5f, 1e-4);
    ASSERT_EQ(later.levels.size(), 1u);
    EXPECT_NEAR(later.levels[0], 0.25f, 1e-4);
}

TEST_F(AudioCaptureTest, InputThatCannotStartFailsWithItsMessage) {
    input->failure = QStringLiteral("No microphone found.");
    Received received;
    const Result<void> error = start(received);
    ASSERT_FALSE(error.ok());
    EXPECT_EQ(error.error().message(), "No microphone found.");
    EXPECT_FALSE(error.error().dictationError().has_value());
    // A failed start must not leave the input feeding the service.
    EXPECT_FALSE(input->deliver(Signal::constant(48000, 1, 2048, 0.5f)));
    service.stopCapture(); // harmless after a failed start
    settle();
    EXPECT_TRUE(received.levels.empty());
}

TEST_F(AudioCaptureTest, InputEndingOnItsOwnKeepsWhatWasRecordedAndReportsTheReasonOnceAfterIt) {
    Received received;
    ASSERT_TRUE(start(received).ok());
    play(48000, 2, 0.5, 1000, 0.5f);
    // Straight after the last buffer, while it may still wait for the processing thread.
    input->end(QStringLiteral("The microphone was disconnected."));
    // Sent without settling in between, so the second reason may arrive before the first is
    // handled; still, the first one alone is reported.
    input->end(QStringLiteral("The sound server stopped."));
    settle();
    const qsizetype recorded = received.pcm.size();
    // Counted in bytes: half a second is at most 8000 samples or 16000 bytes, so this is a loose
    // lower bound.
    EXPECT_GT(recorded, 7000);
    EXPECT_EQ(received.order.filter(QStringLiteral("end:")),
              QStringList{QStringLiteral("end:The microphone was disconnected.")});
    EXPECT_EQ(received.order.last(), QStringLiteral("end:The microphone was disconnected."));
    EXPECT_EQ(received.threadNames.last(), QString::fromLatin1(AudioCaptureService::queueName));
    service.stopCapture();
    // Stopping after the input has ended adds nothing to the recording.
    EXPECT_EQ(received.pcm.size(), recorded);

    Received next;
    ASSERT_TRUE(start(next).ok());
    play(48000, 2, 0.5, 1000, 0.5f);
    settle();
    service.stopCapture();
    // The service can be started again after such an end, and the same tone gives the same bytes,
    // so the ended run leaves no converter state behind.
    EXPECT_EQ(next.pcm, received.pcm);
}

// Starts and stops race with a busy audio thread, as when the coordinator stops from a worker while audio
// still streams in: no chunk may reach a recording after its stop has returned.
TEST_F(AudioCaptureTest, NoChunkArrivesAfterStopReturns) {
    std::atomic<bool> running{true};
    std::thread audio([&] {
        std::size_t first = 0;
        while (running.load()) {
            input->deliver(Signal::tone(48000, 2, 256, 440, 0.3f, first));
            first += 256;
        }
    });
    std::atomic<int> late{0};
    std::atomic<int> chunks{0};
    for (int round = 0; round < 50; ++round) {
        // Each round has its own flag, shared with its handler, so a straggler from an earlier
        // round still finds that round's flag set and is counted as late, while chunks of the
        // current round are not.
        auto stopped = std::make_shared<std::atomic<bool>>(false);
        ASSERT_TRUE(service
                        .startCapture(
                            [stopped, &late, &chunks](const QByteArray&) {
                                ++chunks;
                                if (stopped->load()) {
                                    ++late;
                                }
                            },
                            [](float) {})
                        .ok());
        std::this_thread::sleep_for(2ms);
        std::thread([&] {
            service.stopCapture();
            // Set after stopCapture has returned. A chunk handler still running at that moment
            // could read true, so the stop has to wait for a chunk in progress, unlike a level
            // handler.
            stopped->store(true);
        }).join();
    }
    // The audio thread ends first and the queue is drained next, so both counters are final when
    // they are read.
    running = false;
    audio.join();
    settle();
    // Without this the test could pass with no audio processed at all.
    EXPECT_GT(chunks.load(), 0);
    EXPECT_EQ(late.load(), 0);
}

// Uses no fixture because the service has to be destroyed inside the test, while the input lives
// on.
TEST(AudioCaptureServiceLifetime, DestroyedWithBuffersStillQueued) {
    auto input = std::make_shared<FakeAudioInput>();
    // What the handlers point at: it may be going away with the service, which must let go of it.
    auto owner = std::make_shared<std::atomic<int>>(0);
    {
        AudioCaptureService service(input);
        // Both handlers hold a copy of owner, so its use count shows whether the service still
        // keeps either of them.
        ASSERT_TRUE(service.startCapture([owner](const QByteArray&) {}, [owner](float) { ++*owner; }).ok());
        // Queued in one go and followed by no settle() or stopCapture(), so the destructor has to
        // cope with a capture still running and buffers likely waiting.
        for (int i = 0; i < 200; ++i) {
            input->deliver(Signal::constant(48000, 2, 2048, 0.1f));
        }
    }
    EXPECT_EQ(owner.use_count(), 1) << "the handlers outlived the service";
    // The input outlives the service, so destruction must also detach from it; otherwise this
    // buffer would be handed to an object that is gone.
    EXPECT_FALSE(input->deliver(Signal::constant(48000, 2, 2048, 0.1f)));
}

} // namespace
