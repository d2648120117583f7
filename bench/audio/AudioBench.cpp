// Conversion speed of the capture path, and how long a recording takes to deliver its first chunk.
#include "services/audio/AudioCaptureService.h"
#include "services/audio/PcmConverter.h"

#ifdef TALVEX_BENCH_PULSE
#include "platform/linux/audio/PulseAudioInput.h"
#endif

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <random>

using namespace talvex;

namespace {

// Something like a voice: a few partials and some noise, different in the two channels.
AudioBuffer voiceLike(double rate, int channels, std::size_t frames, std::size_t first) {
    AudioBuffer buffer{rate, channels, std::vector<float>(frames * static_cast<std::size_t>(channels))};
    std::minstd_rand noise(static_cast<unsigned>(first));
    std::uniform_real_distribution<float> jitter(-0.02f, 0.02f);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const double t = static_cast<double>(first + frame) / rate;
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
    std::vector<AudioBuffer> input;
    for (std::size_t i = 0; i < 32; ++i) {
        input.push_back(voiceLike(rate, channels, frames, i * frames));
    }
    auto converter = PcmConverter::create(rate, channels, *TargetFormat::create());
    if (!converter) {
        state.SkipWithError("no converter");
        return;
    }
    std::size_t next = 0;
    for (auto _ : state) {
        auto chunk = converter->convert(input[next].samples.data(), frames);
        benchmark::DoNotOptimize(chunk);
        next = (next + 1) % input.size();
    }
    state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()) * frames / rate,
                                                      benchmark::Counter::kIsRate);
}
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
        std::mutex mutex;
        std::condition_variable arrived;
        bool first = false;
        const auto started = std::chrono::steady_clock::now();
        auto error = service.startCapture(
            [&](const QByteArray& chunk) {
                std::lock_guard lock(mutex);
                if (!chunk.isEmpty()) {
                    first = true;
                    arrived.notify_all();
                }
            },
            [](float) {});
        if (error) {
            state.SkipWithError(error->message().toStdString().c_str());
            return;
        }
        std::chrono::steady_clock::time_point at;
        {
            std::unique_lock lock(mutex);
            if (!arrived.wait_for(lock, std::chrono::seconds(5), [&] { return first; })) {
                state.SkipWithError("no chunk within 5 s");
                break;
            }
            at = std::chrono::steady_clock::now();
        }
        service.stopCapture();
        state.SetIterationTime(std::chrono::duration<double>(at - started).count());
    }
}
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
        const auto returned = std::chrono::steady_clock::now();
        if (error) {
            state.SkipWithError(error->message().toStdString().c_str());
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
#endif

} // namespace

BENCHMARK_MAIN();
