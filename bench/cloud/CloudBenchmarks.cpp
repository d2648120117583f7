// The cost of the transcription upload on our side: packing the recording into the form body, and a
// whole request to a loopback server, on a fresh and on a kept connection.
//
// Run with repetitions to get medians, e.g.
//   bench_cloud --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include "services/cloud/GroqTranscriptionClient.h"
#include "support/LoopbackHttpServer.h"

#include <benchmark/benchmark.h>

#include <QByteArray>

#include <chrono>
#include <cstring>
#include <random>

namespace {

using talvex::GroqTranscriptionClient;
using talvex::TranscriptionModel;
using talvex::testsupport::LoopbackHttpServer;
using Clock = std::chrono::steady_clock;

// 60 s of 16 kHz mono 16-bit PCM behind a 44-byte header.
constexpr qsizetype sixtySecondWAVBytes = 44 + 60 * 16000 * 2;

const QByteArray& sixtySecondWAV() {
    static const QByteArray wav = [] {
        QByteArray bytes(sixtySecondWAVBytes, Qt::Uninitialized);
        std::mt19937 random(7);
        for (char& byte : bytes) {
            byte = char(random());
        }
        return bytes;
    }();
    return wav;
}

void BM_BuildMultipartBody60s(benchmark::State& state) {
    const QByteArray& wav = sixtySecondWAV();
    const QString boundary = QStringLiteral("0C3B5E1A-6A5B-4F2E-9D1C-2B7A8E4F6D10");
    for (auto _ : state) {
        QByteArray body = GroqTranscriptionClient::buildMultipartBody(
            boundary, wav, TranscriptionModel::whisperTurbo, QStringLiteral("en"));
        benchmark::DoNotOptimize(body.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * wav.size());
}
BENCHMARK(BM_BuildMultipartBody60s);

// The floor: one copy of the same bytes into a fresh buffer of the same size.
void BM_MemcpyOf60sWAV(benchmark::State& state) {
    const QByteArray& wav = sixtySecondWAV();
    for (auto _ : state) {
        QByteArray copy(wav.size(), Qt::Uninitialized);
        std::memcpy(copy.data(), wav.constData(), std::size_t(wav.size()));
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * wav.size());
}
BENCHMARK(BM_MemcpyOf60sWAV);

// One transcription of the 60 s recording. `freshConnection`: a new client per request, so every request
// pays for a new TCP connection; otherwise one client whose connection is already open.
void transcribe60s(benchmark::State& state, bool freshConnection) {
    LoopbackHttpServer server;
    server.setResponse("/openai/v1/audio/transcriptions",
                       LoopbackHttpServer::Response::json(200, R"({"text":"Hello world."})"));
    const QByteArray& wav = sixtySecondWAV();
    auto client = std::make_unique<GroqTranscriptionClient>(server.baseUrl());
    if (!freshConnection && !client->transcribe(QStringLiteral("k"), wav, TranscriptionModel::whisperTurbo,
                                                QStringLiteral("en"))) {
        state.SkipWithError("warm-up request failed");
        return;
    }
    int answered = server.connectionsAccepted() > 0 ? 1 : 0;
    server.takeRequests();

    std::chrono::nanoseconds total{0};
    std::chrono::nanoseconds serverTime{0};
    for (auto _ : state) {
        const auto start = Clock::now();
        if (freshConnection) {
            client = std::make_unique<GroqTranscriptionClient>(server.baseUrl());
        }
        const auto result = client->transcribe(QStringLiteral("k"), wav, TranscriptionModel::whisperTurbo,
                                               QStringLiteral("en"));
        total += Clock::now() - start;
        if (!result) {
            state.SkipWithError("request failed");
            return;
        }
        state.PauseTiming();
        server.waitUntilAnswered(++answered, std::chrono::seconds(5));
        for (const auto& request : server.takeRequests()) {
            serverTime += request.handlingTime;
        }
        state.ResumeTiming();
    }
    const double iterations = double(state.iterations());
    using Micro = std::chrono::duration<double, std::micro>;
    state.counters["client_us"] = Micro(total).count() / iterations;
    state.counters["server_us"] = Micro(serverTime).count() / iterations;
    state.counters["beyond_server_us"] = Micro(total - serverTime).count() / iterations;
    state.counters["connections"] = server.connectionsAccepted();
    state.SetBytesProcessed(state.iterations() * wav.size());
}

void BM_Transcribe60sFirstRequest(benchmark::State& state) {
    transcribe60s(state, true);
}
void BM_Transcribe60sReusedConnection(benchmark::State& state) {
    transcribe60s(state, false);
}
BENCHMARK(BM_Transcribe60sFirstRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Transcribe60sReusedConnection)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
