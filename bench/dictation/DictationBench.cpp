// WAV packing and PCM accumulation against a plain memcpy of the same bytes, measured side by side, and
// the memory a long recording costs when it is stopped.
#include "services/dictation/DictationCoordinator.h"

#include "services/cloud/GroqTranscriptionClient.h"

#include "models/UserSettings.h"
#include "support/fakes/FakeCredentialStore.h"

#include <benchmark/benchmark.h>

#include <QSettings>
#include <QTemporaryDir>

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

using namespace talvex;

namespace {

constexpr qsizetype oneMinuteOfPcm = 1'920'000;
constexpr qsizetype tenMinutesOfPcm = 10 * oneMinuteOfPcm;
constexpr qsizetype chunkBytes = 2048 * 2; // 2048 samples
constexpr qsizetype tenMinutesInChunks = (tenMinutesOfPcm + chunkBytes - 1) / chunkBytes * chunkBytes;

void BM_BuildWavOneMinute(benchmark::State& state) {
    const QByteArray pcm(oneMinuteOfPcm, 'a');
    for (auto _ : state) {
        QByteArray wav = DictationCoordinator::buildWAVFile(pcm);
        benchmark::DoNotOptimize(wav.data());
    }
    state.SetBytesProcessed(state.iterations() * oneMinuteOfPcm);
}
BENCHMARK(BM_BuildWavOneMinute);

void BM_MemcpyOneMinute(benchmark::State& state) {
    const QByteArray pcm(oneMinuteOfPcm, 'a');
    for (auto _ : state) {
        // A fresh destination each time, as the WAV build allocates one.
        std::vector<char> out(static_cast<std::size_t>(oneMinuteOfPcm + 44));
        std::memcpy(out.data() + 44, pcm.constData(), oneMinuteOfPcm);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * oneMinuteOfPcm);
}
BENCHMARK(BM_MemcpyOneMinute);

class ChunkSource : public AudioCapture {
public:
    ChunkHandler chunkHandler;
    Result<void> startCapture(ChunkHandler chunk, LevelHandler, EndHandler) override {
        chunkHandler = std::move(chunk);
        return {};
    }
    void stopCapture() override {}
};

// Ten minutes of recording appended in 2048-sample chunks through the coordinator's own path.
void BM_AppendTenMinutes(benchmark::State& state) {
    QTemporaryDir dir;
    UserSettings settings(std::make_shared<QSettings>(dir.filePath("s.conf"), QSettings::IniFormat),
                          std::make_shared<fakes::FakeCredentialStore>());
    auto source = std::make_shared<ChunkSource>();
    DictationCoordinator coordinator(settings, {source, nullptr, nullptr, nullptr, nullptr});
    const QByteArray chunk(chunkBytes, 'b');
    for (auto _ : state) {
        coordinator.startRecording();
        for (qsizetype done = 0; done < tenMinutesInChunks; done += chunkBytes) {
            source->chunkHandler(chunk);
        }
        state.PauseTiming();
        coordinator.cancelRecording();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * tenMinutesInChunks);
}
BENCHMARK(BM_AppendTenMinutes)->Unit(benchmark::kMillisecond);

void BM_MemcpyTenMinutes(benchmark::State& state) {
    const QByteArray chunk(chunkBytes, 'b');
    for (auto _ : state) {
        std::vector<char> out(static_cast<std::size_t>(tenMinutesInChunks));
        for (qsizetype done = 0; done < tenMinutesInChunks; done += chunkBytes) {
            std::memcpy(out.data() + done, chunk.constData(), chunkBytes);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * tenMinutesInChunks);
}
BENCHMARK(BM_MemcpyTenMinutes)->Unit(benchmark::kMillisecond);

// The same copy into memory the process has never touched: what any growing recording pays, since every
// new page costs a fault (about 15 us each on these machines, 4 700 pages for ten minutes).
void BM_MemcpyTenMinutesFreshPages(benchmark::State& state) {
    const QByteArray chunk(chunkBytes, 'b');
    const auto length = static_cast<std::size_t>(tenMinutesInChunks);
    for (auto _ : state) {
        void* block = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        auto* out = static_cast<char*>(block);
        for (qsizetype done = 0; done < tenMinutesInChunks; done += chunkBytes) {
            std::memcpy(out + done, chunk.constData(), chunkBytes);
        }
        benchmark::DoNotOptimize(out);
        munmap(block, length);
    }
    state.SetBytesProcessed(state.iterations() * tenMinutesInChunks);
}
BENCHMARK(BM_MemcpyTenMinutesFreshPages)->Unit(benchmark::kMillisecond);

// Cost of one append as the recording grows: flat when appending is amortised constant.
void BM_AppendChunkAtSize(benchmark::State& state) {
    QTemporaryDir dir;
    UserSettings settings(std::make_shared<QSettings>(dir.filePath("s.conf"), QSettings::IniFormat),
                          std::make_shared<fakes::FakeCredentialStore>());
    auto source = std::make_shared<ChunkSource>();
    DictationCoordinator coordinator(settings, {source, nullptr, nullptr, nullptr, nullptr});
    const QByteArray chunk(chunkBytes, 'b');
    coordinator.startRecording();
    for (qsizetype done = 0; done < state.range(0); done += chunkBytes) {
        source->chunkHandler(chunk);
    }
    for (auto _ : state) {
        source->chunkHandler(chunk);
    }
    coordinator.cancelRecording();
}
BENCHMARK(BM_AppendChunkAtSize)->Arg(0)->Arg(oneMinuteOfPcm)->Arg(tenMinutesOfPcm)->Iterations(4000);

// Resident memory of the process, in bytes: the current size and the peak since the last reset.
struct Resident {
    qint64 current = 0;
    qint64 peak = 0;
};

Resident readResident() {
    Resident resident;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        const auto kib = [&line] { return qint64(std::stoll(line.substr(line.find(':') + 1))) * 1024; };
        if (line.rfind("VmRSS:", 0) == 0) {
            resident.current = kib();
        } else if (line.rfind("VmHWM:", 0) == 0) {
            resident.peak = kib();
        }
    }
    return resident;
}

// Starts a new peak from the current resident size.
bool resetResidentPeak() {
    std::ofstream clearRefs("/proc/self/clear_refs");
    clearRefs << "5";
    clearRefs.flush();
    return bool(clearRefs);
}

// Bytes the heap has handed out and not got back, large blocks included.
qint64 liveHeapBytes() {
    const struct mallinfo2 info = mallinfo2();
    return qint64(info.uordblks) + qint64(info.hblkhd);
}

// Speech-like audio: bursts of a few harmonics over noise, with short pauses of low noise between them.
QByteArray generatedSpeech(qsizetype samples) {
    QByteArray pcm(samples * 2, Qt::Uninitialized);
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    auto* out = reinterpret_cast<unsigned char*>(pcm.data());
    for (qsizetype i = 0; i < samples; ++i) {
        const double t = double(i) / 16000.0;
        const double inWord = std::fmod(t, 1.9);
        float value = 60.0f * noise(random);
        if (inWord < 1.5) {
            const double pitch = 110.0 + 40.0 * std::sin(t * 0.7);
            value += float(4000.0 * std::sin(2 * std::numbers::pi * pitch * t) +
                           1500.0 * std::sin(2 * std::numbers::pi * 3 * pitch * t)) *
                     float(std::sin(std::numbers::pi * inWord / 1.5));
        }
        const auto sample = static_cast<std::int16_t>(std::clamp(value, -32768.0f, 32767.0f));
        out[2 * i] = static_cast<unsigned char>(sample & 0xFF);
        out[2 * i + 1] = static_cast<unsigned char>((sample >> 8) & 0xFF);
    }
    return pcm;
}

// A transcriber that builds the upload exactly as the Groq client does, without sending it: the memory of a
// real stop minus the network.
class UploadBuilder : public Transcriber {
public:
    std::atomic<qint64> uploadedBytes{0};
    std::atomic<int> uploads{0};
    // The most the heap held while a request existed: the peak of a stop.
    std::atomic<qint64> peakLiveBytes{0};
    Result<QString> transcribe(const QString&, const AudioFile& audio, TranscriptionModel model,
                               const QString& language, const TranscriptionExtras& extras = {}) override {
        QByteArray body = GroqTranscriptionClient::buildMultipartBody(QStringLiteral("B"), audio, model,
                                                                      language, extras.vocabulary);
        benchmark::DoNotOptimize(body.data());
        uploadedBytes += body.size();
        peakLiveBytes = std::max(peakLiveBytes.load(), liveHeapBytes());
        ++uploads;
        return QString(); // nothing to insert
    }
};

// Twenty minutes of generated audio recorded through the coordinator, then stopped: the peak of memory
// during the stop above what the process held with the recording in it.
void BM_MemoryAtStopTwentyMinutes(benchmark::State& state) {
    constexpr qsizetype samples = 20 * 60 * 16000;
    const QByteArray speech = generatedSpeech(samples);
    QTemporaryDir dir;
    UserSettings settings(std::make_shared<QSettings>(dir.filePath("s.conf"), QSettings::IniFormat),
                          std::make_shared<fakes::FakeCredentialStore>());
    settings.apiKey = QStringLiteral("k");
    settings.postProcessingEnabled = false;
    auto source = std::make_shared<ChunkSource>();
    auto transcriber = std::make_shared<UploadBuilder>();
    DictationCoordinator coordinator(settings, {source, transcriber, nullptr, nullptr, nullptr});
    qint64 peakExtra = 0;
    qint64 peakLive = 0;
    qint64 heldBeforeStop = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const qint64 liveWithoutRecording = liveHeapBytes();
        coordinator.startRecording();
        for (qsizetype at = 0; at < speech.size(); at += chunkBytes) {
            source->chunkHandler(speech.mid(at, chunkBytes));
        }
        if (!resetResidentPeak()) {
            state.SkipWithError("cannot reset the resident peak");
            break;
        }
        const Resident before = readResident();
        const qint64 liveBefore = liveHeapBytes();
        // What the heap holds, touched or not: the recording with the spare room of its growth.
        heldBeforeStop = std::max(heldBeforeStop, liveBefore - liveWithoutRecording);
        transcriber->peakLiveBytes = liveBefore;
        state.ResumeTiming();
        coordinator.stopRecordingAndTranscribe();
        coordinator.waitForIdle();
        state.PauseTiming();
        peakExtra = std::max(peakExtra, readResident().peak - before.current);
        peakLive = std::max(peakLive, transcriber->peakLiveBytes.load() - liveWithoutRecording);
        state.ResumeTiming();
    }
    state.counters["recording_MB"] = double(speech.size()) / 1e6;
    state.counters["held_at_stop_MB"] = double(heldBeforeStop) / 1e6;
    // The heap's own count of what the recording and its stop hold at the stop's peak, and what the stop
    // adds to the process's resident size: the latter also holds freed blocks that the allocator keeps for
    // reuse rather than giving them back at once.
    state.counters["heap_at_stop_MB"] = double(peakLive) / 1e6;
    state.counters["heap_per_recording"] = double(peakLive) / double(speech.size());
    state.counters["resident_added_MB"] = double(peakExtra) / 1e6;
    state.counters["uploads"] = double(transcriber->uploads.load()) / double(state.iterations());
}
BENCHMARK(BM_MemoryAtStopTwentyMinutes)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
