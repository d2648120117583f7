// WAV packing and PCM accumulation against a plain memcpy of the same bytes, measured side by side.
#include "services/dictation/DictationCoordinator.h"

#include "models/UserSettings.h"
#include "platform/ports/CredentialStore.h"

#include <benchmark/benchmark.h>

#include <QSettings>
#include <QTemporaryDir>

#include <sys/mman.h>

#include <cstring>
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

class NoCredentials : public CredentialStore {
public:
    ReadResult read(const QString&) override { return {}; }
    bool write(const QString&, const QString&, QString*) override { return true; }
};

class ChunkSource : public AudioCapture {
public:
    ChunkHandler chunkHandler;
    std::optional<Error> startCapture(ChunkHandler chunk, LevelHandler) override {
        chunkHandler = std::move(chunk);
        return std::nullopt;
    }
    void stopCapture() override {}
};

// Ten minutes of recording appended in 2048-sample chunks through the coordinator's own path.
void BM_AppendTenMinutes(benchmark::State& state) {
    QTemporaryDir dir;
    UserSettings settings(std::make_shared<QSettings>(dir.filePath("s.conf"), QSettings::IniFormat),
                          std::make_shared<NoCredentials>());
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
                          std::make_shared<NoCredentials>());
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

} // namespace

BENCHMARK_MAIN();
