// The cost of the transcription upload on our side: packing the recording into the form body, and a
// whole request to a loopback server, on a fresh and on a kept connection; and, over HTTPS with a round
// trip of 100 ms, how long after key-up the upload is sent, with and without the connection warmed while
// the user speaks; and through slow links, WAV beside FLAC.
//
// Run with repetitions to get medians, e.g.
//   bench_cloud --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include "services/cloud/GroqTranscriptionClient.h"
#include "services/dictation/DictationCoordinator.h"
#include "services/dictation/FlacEncoder.h"
#include "support/DelayingProxy.h"
#include "support/LoopbackHttpServer.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QFile>

#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <thread>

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

// Key-up to the last byte of the upload sent (the iteration time), for the first dictation of a client, over
// HTTPS with 100 ms of round trip (the relay also makes the TCP connect cost a round trip). Each iteration
// is a new client, as after a start, that records for `hold_ms`; `warm`: the client warms its connection
// when the recording starts; `server_idle_ms`: the server closes a connection idle for that long (0:
// never). Counters: handshakes the server made after key-up, key-up to the first byte of the upload, and
// the transfer itself (first to last byte).
void BM_UploadAfterKeyUp(benchmark::State& state) {
    const bool warm = state.range(0) != 0;
    const auto hold = std::chrono::milliseconds(state.range(1));
    const auto serverIdle = std::chrono::milliseconds(state.range(2));
    LoopbackHttpServer server(LoopbackHttpServer::Transport::tls);
    server.setIdleTimeout(serverIdle);
    server.setDefaultResponse(LoopbackHttpServer::Response::text(405, ""));
    server.setResponse(GroqTranscriptionClient::transcriptionPath,
                       LoopbackHttpServer::Response::json(200, R"({"text":"Hello world."})"));
    talvex::testsupport::DelayingProxy proxy(server.port(), std::chrono::milliseconds(100));
    talvex::HttpSession::Options options;
    options.certificateAuthorities = server.certificateFile();
    const QByteArray& wav = sixtySecondWAV();

    using Milli = std::chrono::duration<double, std::milli>;
    double handshakesAfterKeyUp = 0;
    Milli firstByte{0};
    Milli transfer{0};
    for (auto _ : state) {
        GroqTranscriptionClient client(proxy.baseUrl(QStringLiteral("https")), options);
        if (warm) {
            client.warmUp();
        }
        std::this_thread::sleep_for(hold); // the user speaks
        proxy.resetClientBytes();
        const int handshakes = server.handshakes();
        const auto keyUp = Clock::now();
        client.stopWarming();
        const auto result = client.transcribe(QStringLiteral("k"), wav, TranscriptionModel::whisperTurbo,
                                              QStringLiteral("en"));
        if (!result) {
            state.SkipWithError("request failed");
            return;
        }
        const auto sent = proxy.clientBytes();
        if (!sent.first || !sent.last) {
            state.SkipWithError("nothing seen of the upload");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(*sent.last - keyUp).count());
        handshakesAfterKeyUp += server.handshakes() - handshakes;
        firstByte += *sent.first - keyUp;
        transfer += *sent.last - *sent.first;
    }
    const double iterations = double(state.iterations());
    state.counters["handshakes_after_keyup"] = handshakesAfterKeyUp / iterations;
    state.counters["keyup_to_first_byte_ms"] = firstByte.count() / iterations;
    state.counters["transfer_ms"] = transfer.count() / iterations;
}
BENCHMARK(BM_UploadAfterKeyUp)
    ->ArgNames({"warm", "hold_ms", "server_idle_ms"})
    ->Args({0, 500, 0})
    ->Args({1, 500, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);
// A long hold (toggle mode) behind a server that closes idle connections after a second.
BENCHMARK(BM_UploadAfterKeyUp)
    ->ArgNames({"warm", "hold_ms", "server_idle_ms"})
    ->Args({1, 10000, 1000})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

// Speech as recorded: the speech detector's recordings of words (espeak-ng over a quiet room), one after
// another until `seconds` are filled.
QByteArray recordedSpeech(int seconds) {
    QByteArray words;
    for (const char* name : {"yes.wav", "quiet_speech.wav", "no.wav", "ok.wav", "no_over_fan.wav"}) {
        QFile file(QStringLiteral(TALVEX_SPEECH_FIXTURES "/") + QLatin1String(name));
        if (file.open(QIODevice::ReadOnly)) {
            words += file.readAll().mid(44);
        }
    }
    QByteArray pcm;
    const qsizetype wanted = qsizetype(seconds) * 32000;
    while (!words.isEmpty() && pcm.size() < wanted) {
        pcm += words.left(wanted - pcm.size());
    }
    return pcm;
}

// Key-up to the last byte of the upload received by the server, through a shaped link of `kbit_s` with
// 100 ms of round trip, for `seconds` of recorded speech sent as WAV (`flac` 0) or FLAC (`flac` 1, its
// encoding after key-up included). The connection is warmed while the user speaks, as the program does.
// Counters: the bytes sent and the encoded share of the WAV.
void BM_UploadOnSlowLink(benchmark::State& state) {
    const qint64 bitsPerSecond = state.range(0) * 1000;
    const int seconds = int(state.range(1));
    const bool compressed = state.range(2) != 0;
    LoopbackHttpServer server(LoopbackHttpServer::Transport::tls);
    server.setDefaultResponse(LoopbackHttpServer::Response::text(405, ""));
    server.setResponse(GroqTranscriptionClient::transcriptionPath,
                       LoopbackHttpServer::Response::json(200, R"({"text":"Hello world."})"));
    talvex::testsupport::DelayingProxy proxy(server.port(), std::chrono::milliseconds(100));
    proxy.setRate(bitsPerSecond);
    talvex::HttpSession::Options options;
    options.certificateAuthorities = server.certificateFile();
    const QByteArray pcm = recordedSpeech(seconds);
    if (pcm.isEmpty()) {
        state.SkipWithError("no recordings of speech");
        return;
    }
    const QByteArray header = talvex::DictationCoordinator::wavHeader(pcm.size());
    double bytes = 0;
    double share = 0;
    for (auto _ : state) {
        GroqTranscriptionClient client(proxy.baseUrl(QStringLiteral("https")), options);
        client.warmUp();
        std::this_thread::sleep_for(std::chrono::seconds(1)); // the user speaks
        proxy.resetClientBytes();
        server.takeRequests();
        const auto keyUp = Clock::now();
        client.stopWarming();
        std::optional<QByteArray> flac;
        if (compressed) {
            flac = talvex::flac::encode(pcm);
        }
        const talvex::AudioFile file =
            flac ? talvex::AudioFile{{}, *flac, talvex::flac::fileName, talvex::flac::contentType}
                 : talvex::AudioFile{header, pcm};
        const auto result = client.transcribe(QStringLiteral("k"), file, TranscriptionModel::whisperTurbo,
                                              QStringLiteral("en"));
        if (!result) {
            state.SkipWithError(result.error().message().toStdString().c_str());
            return;
        }
        const auto sent = proxy.clientBytes();
        if (!sent.lastDelivered) {
            state.SkipWithError("nothing seen of the upload");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(*sent.lastDelivered - keyUp).count());
        bytes = double(sent.count);
        share = double(file.size()) / double(header.size() + pcm.size());
    }
    state.counters["bytes_sent"] = bytes;
    state.counters["file_share_of_wav"] = share;
}
BENCHMARK(BM_UploadOnSlowLink)
    ->ArgNames({"kbit_s", "seconds", "flac"})
    ->ArgsProduct({{1000, 10000}, {10, 30, 120}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

} // namespace

BENCHMARK_MAIN();
