// WAV packing and PCM accumulation against a plain memcpy of the same bytes, measured side by side, and
// the memory a recording of 1, 14 and 30 minutes costs while it runs and when it is stopped.
#include "services/dictation/DictationCoordinator.h"
#include "services/dictation/SpeechDetector.h"

#include "services/audio/AudioCaptureService.h"

#include "services/cloud/GroqTranscriptionClient.h"

#include "models/UserSettings.h"
#include "support/fakes/FakeAudioInput.h"
#include "support/fakes/FakeCredentialStore.h"

#include <benchmark/benchmark.h>

#include <QSettings>
#include <QTemporaryDir>
#include <QtEndian>

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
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
    DictationCoordinator coordinator(settings, {source, nullptr, nullptr, nullptr, nullptr, {}});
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
    DictationCoordinator coordinator(settings, {source, nullptr, nullptr, nullptr, nullptr, {}});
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

// A transcriber that puts the upload together exactly as the Groq client does, and reads it out as the
// network library would, without sending it: the memory of a real stop minus the network.
class UploadBuilder : public Transcriber {
public:
    std::atomic<qint64> uploadedBytes{0};
    std::atomic<int> uploads{0};
    // The most the heap held while a request existed: the peak of a stop.
    std::atomic<qint64> peakLiveBytes{0};
    Result<QString> transcribe(const QString&, const AudioFile& audio, TranscriptionModel model,
                               const QString& language, const TranscriptionExtras& extras = {}) override {
        const auto envelope = GroqTranscriptionClient::multipartEnvelope(QStringLiteral("B"), audio, model,
                                                                         language, extras.vocabulary);
        // The session reads the pieces out in buffers of its own size.
        char sent[64 * 1024];
        qint64 bytes = 0;
        for (const QByteArrayView piece :
             {QByteArrayView(envelope.head), audio.header, audio.data, QByteArrayView(envelope.tail)}) {
            for (qsizetype at = 0; at < piece.size(); at += qsizetype(sizeof sent)) {
                const qsizetype taken = std::min(piece.size() - at, qsizetype(sizeof sent));
                std::memcpy(sent, piece.data() + at, std::size_t(taken));
                benchmark::DoNotOptimize(sent);
                bytes += taken;
            }
        }
        uploadedBytes += bytes;
        peakLiveBytes = std::max(peakLiveBytes.load(), liveHeapBytes());
        ++uploads;
        return QString(); // nothing to insert
    }
};

// A microphone delivering `minutes` of 48 kHz stereo float audio, 2048 frames a buffer, from a thread of its
// own as the sound server's is, through the real capture (level, conversion to 16 kHz) into the
// coordinator; then the stop, with the upload put together as the client does. The figures are resident
// memory above the process before the press: while recording against the PCM recorded, and the peak of the
// stop (which includes the recording).
void BM_RecordingMemory(benchmark::State& state) {
    const qsizetype minutes = state.range(0);
    constexpr std::size_t framesPerBuffer = 2048;
    constexpr double deviceRate = 48000;
    const std::size_t buffers = std::size_t(minutes) * 60 * std::size_t(deviceRate) / framesPerBuffer;

    QTemporaryDir dir;
    UserSettings settings(std::make_shared<QSettings>(dir.filePath("s.conf"), QSettings::IniFormat),
                          std::make_shared<fakes::FakeCredentialStore>());
    settings.apiKey = QStringLiteral("k");
    settings.postProcessingEnabled = false;
    auto input = std::make_shared<fakes::FakeAudioInput>();
    auto capture = std::make_shared<AudioCaptureService>(input);
    auto transcriber = std::make_shared<UploadBuilder>();
    DictationCoordinator coordinator(settings, {capture, transcriber, nullptr, nullptr, nullptr, {}});

    double recorded = 0;
    double recordingAdded = 0;
    double stopAdded = 0;
    double heapAtStop = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const qint64 liveBefore = liveHeapBytes();
        if (!resetResidentPeak()) {
            state.SkipWithError("cannot reset the resident peak");
            break;
        }
        const Resident pressed = readResident();
        coordinator.startRecording();
        std::thread device([&] {
            for (std::size_t i = 0; i < buffers; ++i) {
                // Speech-like: a voiced tone in bursts of 1.5 s with pauses of 0.4 s, over a little noise.
                const std::size_t first = i * framesPerBuffer;
                const bool voiced = std::fmod(double(first) / deviceRate, 1.9) < 1.5;
                AudioBuffer buffer =
                    fakes::Signal::tone(deviceRate, 2, framesPerBuffer, 180.0, voiced ? 0.2f : 0.002f, first);
                input->deliver(std::move(buffer));
                // As fast as the capture thread keeps up, never a backlog a real device could not build.
                if (i % 8 == 7) {
                    capture->waitUntilProcessed(std::chrono::seconds(10));
                }
            }
        });
        device.join();
        capture->waitUntilProcessed(std::chrono::seconds(10));
        const Resident atRelease = readResident();
        if (!resetResidentPeak()) {
            state.SkipWithError("cannot reset the resident peak");
            break;
        }
        transcriber->peakLiveBytes = liveHeapBytes();
        state.ResumeTiming();
        coordinator.stopRecordingAndTranscribe();
        coordinator.waitForIdle();
        state.PauseTiming();
        const Resident afterStop = readResident();
        const double pcm = double(transcriber->uploadedBytes.exchange(0));
        recorded = pcm;
        recordingAdded =
            std::max(recordingAdded, double(std::max(atRelease.peak, atRelease.current) - pressed.current));
        stopAdded = std::max(stopAdded, double(afterStop.peak - pressed.current));
        heapAtStop = std::max(heapAtStop, double(transcriber->peakLiveBytes.load() - liveBefore));
        state.ResumeTiming();
    }
    // The upload's bytes stand for the PCM: the envelope is a few hundred bytes.
    state.counters["pcm_MB"] = recorded / 1e6;
    state.counters["recording_added_MB"] = recordingAdded / 1e6;
    state.counters["recording_overhead_MB"] = (recordingAdded - recorded) / 1e6;
    state.counters["stop_peak_added_MB"] = stopAdded / 1e6;
    state.counters["stop_overhead_MB"] = (stopAdded - recorded) / 1e6;
    state.counters["heap_at_stop_MB"] = heapAtStop / 1e6;
    state.counters["uploads"] = double(transcriber->uploads.load()) / double(state.iterations());
}
BENCHMARK(BM_RecordingMemory)
    ->ArgName("minutes")
    ->Arg(1)
    ->Arg(14)
    ->Arg(30)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// The speech check at the stop, where it costs the most: a recording without speech, looked at whole
// (a recording with speech stops at its first word).
void BM_SpeechCheckWithoutSpeech(benchmark::State& state) {
    const qsizetype samples = state.range(0) * 16000;
    QByteArray pcm(samples * 2, Qt::Uninitialized);
    std::uint32_t seed = 1;
    for (qsizetype i = 0; i < samples; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // Room noise around -50 dB, loud enough that every frame is measured in full.
        qToLittleEndian<qint16>(qint16(int(seed >> 24) - 128), pcm.data() + 2 * i);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(speech::hasSpeech(pcm));
    }
    state.counters["audio_s_per_cpu_s"] =
        benchmark::Counter(double(state.range(0)) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SpeechCheckWithoutSpeech)->ArgName("seconds")->Arg(10)->Arg(600)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
