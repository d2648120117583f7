// Capture from the test session's PulseAudio: speech played into the virtual microphone ("vmic", fed
// through the "vmic_sink" null sink) must come out of the dictation pipeline as the same speech at 16 kHz.
#include "platform/linux/audio/PulseAudioInput.h"
#include "services/audio/AudioCaptureService.h"
#include "services/dictation/DictationCoordinator.h"

#include "models/UserSettings.h"
#include "support/PrivateSoundServer.h"
#include "support/ScopedEnv.h"
#include "support/WaitUntil.h"
#include "support/fakes/FakeCredentialStore.h"
#include "support/fakes/FakePipeline.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTemporaryDir>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

using namespace talvex;
using namespace talvex::fakes;
using namespace std::chrono_literals;

namespace {

using testsupport::runTool;
using testsupport::ToolResult;

// The variadic part lets a braced list of arguments pass through, since the preprocessor splits it
// at its commas and __VA_ARGS__ joins it again. ASSERT_EQ leaves the calling function with a plain
// return, so the macro fits only functions that return void, and what follows a failed tool in a
// test doesn't run. The do/while makes it one statement that takes a semicolon.
#define ASSERT_TOOL(program, ...)                                                                            \
    do {                                                                                                     \
        const ToolResult tool_ = runTool(program, __VA_ARGS__);                                              \
        ASSERT_EQ(tool_.exitCode, 0) << qPrintable(QString(program)) << ": " << qPrintable(tool_.output);    \
    } while (false)

// Linux keeps one directory per thread under /proc/self/task, so the number of entries without "."
// and ".." is the number of threads.
int threadCount() {
    return static_cast<int>(
        QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// The thread count settles a moment after a join (the kernel reaps the task asynchronously).
bool threadCountReturnsTo(int expected) {
    // Up to 100 looks, 10 ms apart, so about one second in all. Fewer threads than expected also
    // count as a return: a thread that ended in the meantime is no leak.
    for (int i = 0; i < 100; ++i) {
        if (threadCount() <= expected) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Reads a headerless file of 32-bit floats in this machine's byte order, as sox writes the raw
// references. A file that can't be opened gives an empty vector, which the callers have to check
// for.
std::vector<float> readFloats(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray bytes = file.readAll();
    // The division drops an incomplete last value: 10 bytes give 2 floats and the 2 bytes left
    // over are ignored. Copying with memcpy avoids reading floats through a pointer into a byte
    // array.
    std::vector<float> out(static_cast<std::size_t>(bytes.size()) / sizeof(float));
    std::memcpy(out.data(), bytes.constData(), out.size() * sizeof(float));
    return out;
}

// Takes the samples of a 16-bit mono WAV file as floats from -1 up to just under 1. The 44-byte
// header is skipped, not parsed, so the audio must start right behind it; anything shorter gives
// an empty vector.
std::vector<float> pcmFromWav(const QByteArray& wav) {
    std::vector<float> out;
    if (wav.size() < 44) {
        return out;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(wav.constData());
    // Stops before an odd last byte, which would be half a sample.
    for (qsizetype i = 44; i + 1 < wav.size(); i += 2) {
        // Low byte first, and the cast to int16 restores the sign: bytes 00 C0 make 0xC000, that
        // is 49152, which becomes -16384 and then -0.5.
        out.push_back(static_cast<float>(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8))) /
                      32768.0f);
    }
    return out;
}

// The result of laying a reference over a recording. The default stands for "no match":
// correlation 0 is what a candidate has to beat.
struct Alignment {
    // Where the reference starts in the captured signal, counted in elements of the vectors
    // compared: samples for audio, 10 ms blocks for envelopes.
    std::size_t lag = 0;
    double correlation = 0;
    double gain = 0; // captured over reference rms, over the aligned stretch
};

// The normalised correlation of `reference` with `captured` shifted by `lag`.
Alignment correlateAt(const std::vector<float>& captured, const std::vector<float>& reference,
                      std::size_t lag) {
    // The caller must make sure that lag + reference.size() doesn't exceed captured.size(), as the
    // loop reads without a bounds check. The sums are doubles because tens of thousands of small
    // products would lose precision in a float.
    double dot = 0;
    double windowEnergy = 0;
    double referenceEnergy = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const double c = captured[lag + i];
        const double r = reference[i];
        dot += c * r;
        windowEnergy += c * c;
        referenceEnergy += r * r;
    }
    // A silent stretch has no energy and would lead to a division by zero; it counts as no match.
    if (windowEnergy <= 0 || referenceEnergy <= 0) {
        return {lag, 0, 0};
    }
    // The correlation ignores loudness and the gain shows it. With a reference of (1, -1) captured
    // as (0.5, -0.5) the dot product is 1 and the energies are 0.5 and 2, so the correlation is 1
    // / sqrt(1) = 1 while the gain is sqrt(0.25) = 0.5.
    return {lag, dot / std::sqrt(windowEnergy * referenceEnergy), std::sqrt(windowEnergy / referenceEnergy)};
}

// Finds where `reference` sits in `captured`: first roughly, by the loudness envelopes in 10 ms blocks,
// then sample by sample around that place, keeping the lag with the highest normalised correlation.
Alignment align(const std::vector<float>& captured, const std::vector<float>& reference) {
    Alignment best;
    // This also protects the unsigned subtraction of the two sizes further down, which would wrap
    // round to a huge lag if the recording were the shorter one.
    if (reference.empty() || captured.size() < reference.size()) {
        return best;
    }
    // At 16 kHz 160 samples are 10 ms.
    constexpr std::size_t block = 160;
    // One RMS value for each full block; samples behind the last full block are left out.
    // Comparing envelopes costs far less than trying each sample offset over the whole recording,
    // and it is enough to find the neighbourhood.
    auto envelope = [](const std::vector<float>& signal) {
        std::vector<float> out(signal.size() / block);
        for (std::size_t b = 0; b < out.size(); ++b) {
            double sum = 0;
            for (std::size_t i = 0; i < block; ++i) {
                sum += double(signal[b * block + i]) * signal[b * block + i];
            }
            out[b] = static_cast<float>(std::sqrt(sum / block));
        }
        return out;
    };
    const std::vector<float> capturedEnvelope = envelope(captured);
    const std::vector<float> referenceEnvelope = envelope(reference);
    std::size_t roughLag = 0;
    // RMS values are never negative, so neither is their correlation, and starting at -1 lets the
    // first lag be taken even if it scores 0.
    double roughBest = -1;
    for (std::size_t lag = 0; lag + referenceEnvelope.size() <= capturedEnvelope.size(); ++lag) {
        const double correlation = correlateAt(capturedEnvelope, referenceEnvelope, lag).correlation;
        if (correlation > roughBest) {
            roughBest = correlation;
            roughLag = lag;
        }
    }
    // Back from blocks to samples, then three blocks to either side: a rough lag of 20 gives a
    // centre of 3200 and a search from 2720 to 3680, which is 30 ms each way. The lower end is
    // tested before subtracting because the type is unsigned, and the upper end is capped so that
    // the reference still fits into the recording.
    const std::size_t centre = roughLag * block;
    const std::size_t from = centre > 3 * block ? centre - 3 * block : 0;
    const std::size_t to = std::min(centre + 3 * block, captured.size() - reference.size());
    for (std::size_t lag = from; lag <= to; ++lag) {
        const Alignment candidate = correlateAt(captured, reference, lag);
        // With a strict comparison the earliest of equal lags wins. As the best starts at 0, a
        // signal that comes out inverted is never taken as a match.
        if (candidate.correlation > best.correlation) {
            best = candidate;
        }
    }
    return best;
}

// The connections this process holds to the sound server at `address` (the session's when empty), by the
// server's client index.
std::set<int> ownClients(const QString& address = {}) {
    QStringList arguments;
    if (!address.isEmpty()) {
        arguments << QStringLiteral("-s") << address;
    }
    // The pactl started here is a client as well, but under its own process id, so it doesn't get
    // into the result.
    arguments << QStringLiteral("list") << QStringLiteral("clients");
    const ToolResult listed = runTool(QStringLiteral("pactl"), arguments);
    std::set<int> clients;
    // No client header has been read yet; a process id line is ignored until one has.
    int current = -1;
    const QString ownPid = QStringLiteral("application.process.id = \"%1\"").arg(::getpid());
    // The listing is read as blocks. "Client #42" sets the current index to 42 (what follows the
    // first 8 characters), and the process id property further down in the same block decides
    // whether 42 is one of ours.
    for (const QString& line : listed.output.split('\n')) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(QStringLiteral("Client #"))) {
            current = trimmed.mid(8).toInt();
        } else if (trimmed == ownPid && current >= 0) {
            clients.insert(current);
        }
    }
    return clients;
}

// The clients that have come since `old` was taken: {3, 5, 9} without {3, 5} is {9}.
// std::set_difference needs sorted ranges, which std::set provides.
std::set<int> without(const std::set<int>& all, const std::set<int>& old) {
    std::set<int> fresh;
    std::set_difference(all.begin(), all.end(), old.begin(), old.end(), std::inserter(fresh, fresh.end()));
    return fresh;
}

using testsupport::PrivateSoundServer;

// What one recording delivered, before and after its end was reported.
struct Delivered {
    // Guards the counters and the list of ends, which the handlers change while the test waits or
    // reads. The handlers keep a pointer to this object, so it has to stay in place until the
    // recording has stopped.
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t framesBeforeEnd = 0;
    std::size_t framesAfterEnd = 0;
    // A list and not a flag, so that an end reported twice shows up as two entries.
    QStringList ends;

    // The counter is chosen by whether an end has been reported yet, under the same lock that
    // end() takes. A buffer that arrives after the end is therefore counted apart and can't hide
    // in the total.
    AudioInput::BufferHandler buffers() {
        return [this](AudioBuffer&& buffer) {
            std::lock_guard lock(mutex);
            (ends.isEmpty() ? framesBeforeEnd : framesAfterEnd) += buffer.frameCount();
            changed.notify_all();
        };
    }
    AudioInput::EndHandler end() {
        return [this](const QString& reason) {
            std::lock_guard lock(mutex);
            ends.append(reason);
            changed.notify_all();
        };
    }
    // The condition is evaluated with the mutex held: it may read the fields directly and must not
    // lock the mutex itself. When the limit passes, the result is whatever the condition gives at
    // that moment.
    bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, condition);
    }
};

// One second of a 440 Hz sine at half volume, in 48 kHz stereo. That makes 48000 frames, the
// number the recordings are measured against.
bool makeTone(const QString& path) {
    return runTool(QStringLiteral("sox"),
                   {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("48000"), QStringLiteral("-c"),
                    QStringLiteral("2"), path, QStringLiteral("synth"), QStringLiteral("1"),
                    QStringLiteral("sine"), QStringLiteral("440"), QStringLiteral("vol"),
                    QStringLiteral("0.5")})
               .exitCode == 0;
}

// Puts the session's default source back whatever a test did to it.
struct DefaultSourceGuard {
    // A destructor, so that it also runs when a failed ASSERT leaves the test early. The tests
    // declare the guard before their PulseAudioInput, which means the input is gone by the time
    // the source is switched back.
    ~DefaultSourceGuard() {
        runTool(QStringLiteral("pactl"), {QStringLiteral("set-default-source"), QStringLiteral("vmic")});
    }
};

// Gives each test a temporary directory of its own, removed with its contents afterwards. A fatal
// failure in SetUp() keeps the test body from running, so without PULSE_SERVER no test here
// records from, or changes the default source of, whatever server the client library would find by
// itself.
class PulseCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(qEnvironmentVariableIsSet("PULSE_SERVER")) << "run inside the test session";
    }
    QString path(const QString& name) const { return dir.filePath(name); }

    QTemporaryDir dir;
};

// The whole path in one test: espeak-ng makes the speech, paplay feeds it to the sink behind the
// virtual microphone, the coordinator records it, and the WAV file handed to the fake transcriber
// is compared with what sox makes of the same input.
TEST_F(PulseCaptureTest, SpeechThroughTheVirtualMicrophoneMatchesSoxResampling) {
    // The speech, at half scale so no resampler overshoot clips, played at the microphone's own 48 kHz
    // stereo. Where the recording starts on the 48 kHz grid is chance, so sox makes a reference for each
    // of the three 48 kHz offsets within one 16 kHz sample, and the best of them counts.
    ASSERT_TOOL(QStringLiteral("espeak-ng"),
                {QStringLiteral("-v"), QStringLiteral("en-us"), QStringLiteral("-w"), path("speech.wav"),
                 QStringLiteral("Dictation test. The quick brown fox jumps over the lazy dog.")});
    ASSERT_TOOL(QStringLiteral("sox"),
                {path("speech.wav"), QStringLiteral("-e"), QStringLiteral("floating-point"),
                 QStringLiteral("-b"), QStringLiteral("32"), QStringLiteral("-r"), QStringLiteral("48000"),
                 QStringLiteral("-c"), QStringLiteral("2"), path("played.wav"), QStringLiteral("vol"),
                 QStringLiteral("0.5")});
    std::vector<std::vector<float>> references;
    for (int offset = 0; offset < 3; ++offset) {
        const QString name = path(QStringLiteral("reference%1.raw").arg(offset));
        ASSERT_TOOL(QStringLiteral("sox"),
                    {path("played.wav"), QStringLiteral("-t"), QStringLiteral("raw"), QStringLiteral("-e"),
                     QStringLiteral("floating-point"), QStringLiteral("-b"), QStringLiteral("32"),
                     QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-r"), QStringLiteral("16000"),
                     name, QStringLiteral("pad"), QStringLiteral("%1s").arg(offset)});
        references.push_back(readFloats(name));
        // More than one second of speech at 16 kHz. This also catches a reference that couldn't be
        // read, which would be empty.
        ASSERT_GT(references.back().size(), 16000u);
    }

    // The coordinator, driven as the application drives it: start on this (main) thread, stop on its
    // worker; the transcriber is where the WAV file arrives.
    QTemporaryDir settingsDir;
    UserSettings settings(std::make_shared<QSettings>(settingsDir.filePath("s.conf"), QSettings::IniFormat),
                          std::make_shared<FakeCredentialStore>());
    // What matters is the audio in the transcriber's call, so post-processing is off and the
    // transcription is an empty text.
    settings.postProcessingEnabled = false;
    auto transcriber = std::make_shared<FakeTranscriber>();
    transcriber->answer = [](const TranscriptionCall&) { return Result<QString>(QString()); };
    DictationCoordinator::Services services;
    services.audioCapture = std::make_shared<AudioCaptureService>(std::make_shared<PulseAudioInput>());
    services.transcriber = transcriber;
    services.postProcessor = std::make_shared<FakePostProcessor>();
    services.insertionService = std::make_shared<FakeInserter>();
    DictationCoordinator coordinator(settings, services);
    // Guards the levels and errors, which the coordinator's callbacks fill while this thread looks
    // at them.
    std::mutex mutex;
    std::vector<float> levels;
    QStringList errors;
    coordinator.onAudioLevel = [&](float level) {
        std::lock_guard lock(mutex);
        levels.push_back(level);
    };
    coordinator.onError = [&](const QString& message) {
        std::lock_guard lock(mutex);
        errors.append(message);
    };

    const Result<void> error = coordinator.startRecording();
    ASSERT_TRUE(error.ok()) << qPrintable(error.error().message());
    // Play only once the recording really flows (a loaded machine can delay the stream's start), then
    // leave some silence before the speech.
    for (int waited = 0; waited < 5000; waited += 10) {
        {
            // The inner scope releases the mutex before the sleep; otherwise the level callback
            // would be held up for most of each 10 ms round. If no level comes within 5 seconds
            // the test goes on and the checks at the end report it.
            std::lock_guard lock(mutex);
            if (!levels.empty()) {
                break;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(200ms);
    ASSERT_TOOL(QStringLiteral("paplay"),
                {QStringLiteral("-d"), QStringLiteral("vmic_sink"), path("played.wav")});
    // The tail still travels through the server, the 2048-frame buffering and the resampler.
    std::this_thread::sleep_for(400ms);
    coordinator.stopRecordingAndTranscribe();
    // The transcriber's calls are read only after the worker is done, since the stop hands the
    // work over to it.
    coordinator.waitForIdle();

    ASSERT_EQ(transcriber->calls.size(), 1) << qPrintable(errors.join('\n'));
    const QByteArray wav = transcriber->calls[0].audioData;
    const std::vector<float> captured = pcmFromWav(wav);
    // align() answers "no match" for a recording shorter than the reference. Checking the length
    // here names that cause instead of showing a correlation of 0.
    ASSERT_GE(captured.size(), references[0].size());

    Alignment alignment;
    for (const std::vector<float>& reference : references) {
        const Alignment candidate = align(captured, reference);
        if (candidate.correlation > alignment.correlation) {
            alignment = candidate;
        }
    }
    RecordProperty("correlation", QString::number(alignment.correlation, 'f', 5).toStdString());
    // 16 samples make a millisecond at 16 kHz: a lag of 3200 is 200.0 ms.
    RecordProperty("lag_ms", QString::number(alignment.lag / 16.0, 'f', 1).toStdString());
    std::printf("correlation %.5f at %.1f ms, gain %.4f, %zu samples captured\n", alignment.correlation,
                alignment.lag / 16.0, alignment.gain, captured.size());
    EXPECT_GE(alignment.correlation, 0.98);
    EXPECT_NEAR(alignment.gain, 1.0, 0.05); // nothing scaled on the way: unity volumes, exact int16 scale

    std::lock_guard lock(mutex);
    ASSERT_FALSE(levels.empty());
    // 0.05 is the floor of the level scale, so silence reads exactly that and not 0; the loop
    // below holds each reported level between this floor and 1.
    EXPECT_EQ(levels.front(), 0.05f); // silence before the speech
    EXPECT_GT(*std::max_element(levels.begin(), levels.end()), 0.5f);
    for (float level : levels) {
        EXPECT_GE(level, 0.05f);
        EXPECT_LE(level, 1.0f);
    }
}

// The plain case behind the refusals tested below: with "vmic" as the default source the check
// must say yes.
TEST_F(PulseCaptureTest, MicrophoneIsAvailableInTheSession) {
    PulseAudioInput input;
    EXPECT_TRUE(input.isAvailable());
}

TEST_F(PulseCaptureTest, NoServerFailsAtOnceWithAClearMessageAndLeavesNothingRunning) {
    // Counted before the service exists. The block below ends the lifetime of everything the test
    // creates, so the count after it shows what was left running.
    const int threadsBefore = threadCount();
    {
        // Nothing listens at this path in the test's own directory, so the connection is refused
        // rather than left waiting.
        testsupport::ScopedEnv server("PULSE_SERVER", "unix:" + QFile::encodeName(path("no-such-socket")));
        AudioCaptureService service(std::make_shared<PulseAudioInput>());
        QElapsedTimer timer;
        timer.start();
        const Result<void> error = service.startCapture([](const QByteArray&) {}, [](float) {});
        ASSERT_FALSE(error.ok());
        EXPECT_EQ(error.error().message(), PulseAudioInput::noServerMessage());
        EXPECT_LT(timer.elapsed(), 1000);
        // Stopping after a start that failed has to be harmless too.
        service.stopCapture();
        // A new input, asked while PULSE_SERVER still names the missing socket, so its answer
        // can't come from an earlier connection.
        EXPECT_FALSE(PulseAudioInput().isAvailable());
    }
    EXPECT_TRUE(threadCountReturnsTo(threadsBefore))
        << threadCount() << " threads, " << threadsBefore << " before";
}

TEST_F(PulseCaptureTest, ServerThatNeverAnswersFailsWithinTheTimeout) {
    // A socket that accepts connections and never says a word.
    const QByteArray socketPath = QFile::encodeName(path("silent"));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly shorter, which leaves room for the terminating zero; `address{}` has already filled
    // the array with zeros.
    ASSERT_LT(static_cast<std::size_t>(socketPath.size()), sizeof(address.sun_path));
    std::memcpy(address.sun_path, socketPath.constData(), static_cast<std::size_t>(socketPath.size()));
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // accept() is never called. The kernel completes up to the backlog of connections by itself,
    // so the client gets connected and then hears nothing.
    ASSERT_EQ(::listen(listener, 8), 0);

    const int threadsBefore = threadCount();
    {
        testsupport::ScopedEnv server("PULSE_SERVER", "unix:" + socketPath);
        PulseAudioInput::Options options;
        // Short, to keep the test quick. The lower bound of 450 ms below shows that the start
        // really waited for an answer, with a little room for timer rounding, and 1500 ms leaves
        // slack for a loaded machine.
        options.timeout = 500ms;
        auto input = std::make_shared<PulseAudioInput>(options);
        AudioCaptureService service(input);
        QElapsedTimer timer;
        timer.start();
        const Result<void> error = service.startCapture([](const QByteArray&) {}, [](float) {});
        ASSERT_FALSE(error.ok());
        EXPECT_EQ(error.error().message(), PulseAudioInput::noAnswerMessage());
        EXPECT_GE(timer.elapsed(), 450);
        EXPECT_LT(timer.elapsed(), 1500);
        timer.restart();
        EXPECT_FALSE(input->isAvailable());
        EXPECT_LT(timer.elapsed(), 1500);
    }
    ::close(listener);
    EXPECT_TRUE(threadCountReturnsTo(threadsBefore))
        << threadCount() << " threads, " << threadsBefore << " before";
}

// When no input device exists the server falls back to a monitor of an output: that is not a microphone.
TEST_F(PulseCaptureTest, MonitorAsTheDefaultSourceIsNoMicrophone) {
    DefaultSourceGuard restore;
    ASSERT_TOOL(QStringLiteral("pactl"),
                {QStringLiteral("set-default-source"), QStringLiteral("vmic_sink.monitor")});
    // Created after the default source was changed, so the input meets the monitor on its first
    // connection. The next test covers a change while connected.
    PulseAudioInput input;
    EXPECT_FALSE(input.isAvailable());
    const Result<void> started = input.start([](AudioBuffer&&) {}, [](const QString&) {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), PulseAudioInput::noMicrophoneMessage());
}

// Checks answer from what the kept connection knows: the server's announcement of a new default source
// must reach them without a new connection.
TEST_F(PulseCaptureTest, ADefaultSourceChangedWhileConnectedReachesTheChecks) {
    DefaultSourceGuard restore;
    PulseAudioInput input;
    // This check makes the connection, so the changes that follow have to reach an input that is
    // already connected.
    ASSERT_TRUE(input.isAvailable());
    ASSERT_TOOL(QStringLiteral("pactl"),
                {QStringLiteral("set-default-source"), QStringLiteral("vmic_sink.monitor")});
    // The announcement comes some time after pactl has returned, hence the polling instead of a
    // single check.
    EXPECT_TRUE(testsupport::waitUntil([&] { return !input.isAvailable(); }, 3000));
    const Result<void> started = input.start([](AudioBuffer&&) {}, [](const QString&) {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), PulseAudioInput::noMicrophoneMessage());
    ASSERT_TOOL(QStringLiteral("pactl"), {QStringLiteral("set-default-source"), QStringLiteral("vmic")});
    EXPECT_TRUE(testsupport::waitUntil([&] { return input.isAvailable(); }, 3000));
}

TEST_F(PulseCaptureTest, SourceThatDisappearsEndsTheRecordingAndKeepsWhatWasRecorded) {
    DefaultSourceGuard restore;
    // The remapped source can be removed by itself while "vmic_sink" stays, which is as close as
    // the session gets to pulling a plug. pactl prints the index of the new module, and that
    // output is what unload-module is given later.
    const ToolResult loaded =
        runTool(QStringLiteral("pactl"),
                {QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                 QStringLiteral("master=vmic_sink.monitor"), QStringLiteral("source_name=vmic_unplugged")});
    ASSERT_EQ(loaded.exitCode, 0) << qPrintable(loaded.output);
    ASSERT_TOOL(QStringLiteral("pactl"),
                {QStringLiteral("set-default-source"), QStringLiteral("vmic_unplugged")});
    ASSERT_TOOL(QStringLiteral("sox"), {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("48000"),
                                        QStringLiteral("-c"), QStringLiteral("2"), path("tone.wav"),
                                        QStringLiteral("synth"), QStringLiteral("1"), QStringLiteral("sine"),
                                        QStringLiteral("440"), QStringLiteral("vol"), QStringLiteral("0.5")});

    std::mutex mutex;
    std::condition_variable changed;
    std::size_t framesBeforeEnd = 0;
    std::size_t framesAfterEnd = 0;
    QStringList ends;
    PulseAudioInput input;
    const Result<void> started = input.start(
        [&](AudioBuffer&& buffer) {
            // The choice between the two counters depends on `ends`, so both handlers take the
            // same mutex.
            std::lock_guard lock(mutex);
            (ends.isEmpty() ? framesBeforeEnd : framesAfterEnd) += buffer.frameCount();
        },
        [&](const QString& reason) {
            std::lock_guard lock(mutex);
            ends.append(reason);
            changed.notify_all();
        });
    ASSERT_TRUE(started) << qPrintable(started.error().message());
    ASSERT_TOOL(QStringLiteral("paplay"),
                {QStringLiteral("-d"), QStringLiteral("vmic_sink"), path("tone.wav")});
    // paplay has returned by now, so the tone has been played while the source was still there.
    ASSERT_TOOL(QStringLiteral("pactl"), {QStringLiteral("unload-module"), loaded.output});
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return !ends.isEmpty(); }));
    }
    // Time for stray buffers to arrive; without it a count of 0 after the end would prove little.
    // The stop that follows runs without the mutex, as a handler waiting for the mutex could
    // otherwise hold up a stop that waits for the handler.
    std::this_thread::sleep_for(200ms);
    input.stop();

    std::lock_guard lock(mutex);
    ASSERT_EQ(ends.size(), 1);
    EXPECT_EQ(ends[0], PulseAudioInput::sourceGoneMessage());
    EXPECT_GE(framesBeforeEnd, 48000u); // the whole second that was played, and nothing after the end
    EXPECT_EQ(framesAfterEnd, 0u);
}

TEST_F(PulseCaptureTest, UnpluggedMicrophoneReachesTheCoordinatorAfterItsAudioWhichIsStillSent) {
    DefaultSourceGuard restore;
    const ToolResult loaded =
        runTool(QStringLiteral("pactl"),
                {QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                 QStringLiteral("master=vmic_sink.monitor"), QStringLiteral("source_name=vmic_unplugged")});
    ASSERT_EQ(loaded.exitCode, 0) << qPrintable(loaded.output);
    ASSERT_TOOL(QStringLiteral("pactl"),
                {QStringLiteral("set-default-source"), QStringLiteral("vmic_unplugged")});
    ASSERT_TOOL(QStringLiteral("sox"), {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("48000"),
                                        QStringLiteral("-c"), QStringLiteral("2"), path("tone.wav"),
                                        QStringLiteral("synth"), QStringLiteral("1"), QStringLiteral("sine"),
                                        QStringLiteral("440"), QStringLiteral("vol"), QStringLiteral("0.5")});

    QTemporaryDir settingsDir;
    UserSettings settings(std::make_shared<QSettings>(settingsDir.filePath("s.conf"), QSettings::IniFormat),
                          std::make_shared<FakeCredentialStore>());
    settings.postProcessingEnabled = false;
    auto transcriber = std::make_shared<FakeTranscriber>();
    transcriber->answer = [](const TranscriptionCall&) { return Result<QString>(QString()); };
    DictationCoordinator::Services services;
    services.audioCapture = std::make_shared<AudioCaptureService>(std::make_shared<PulseAudioInput>());
    services.transcriber = transcriber;
    services.postProcessor = std::make_shared<FakePostProcessor>();
    services.insertionService = std::make_shared<FakeInserter>();
    DictationCoordinator coordinator(settings, services);
    std::mutex mutex;
    std::condition_variable changed;
    // Losses and errors go into one list, errors with a prefix. Comparing the whole list with a
    // single entry then shows that the loss was reported once and that no error came with it.
    QStringList reports;
    coordinator.onRecordingLost = [&](const QString& reason) {
        std::lock_guard lock(mutex);
        reports.append(reason);
        changed.notify_all();
    };
    coordinator.onError = [&](const QString& message) {
        std::lock_guard lock(mutex);
        reports.append(QStringLiteral("error: ") + message);
    };

    const Result<void> error = coordinator.startRecording();
    ASSERT_TRUE(error.ok()) << qPrintable(error.error().message());
    ASSERT_TOOL(QStringLiteral("paplay"),
                {QStringLiteral("-d"), QStringLiteral("vmic_sink"), path("tone.wav")});
    ASSERT_TOOL(QStringLiteral("pactl"), {QStringLiteral("unload-module"), loaded.output});
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return !reports.isEmpty(); }));
    }
    // The loss alone doesn't send anything here: the test stops the recording as the application
    // would, and the audio gathered before the loss must still reach the transcriber.
    coordinator.stopRecordingAndTranscribe();
    coordinator.waitForIdle();

    std::lock_guard lock(mutex);
    EXPECT_EQ(reports, QStringList{PulseAudioInput::sourceGoneMessage()});
    ASSERT_EQ(transcriber->calls.size(), 1);
    // The source is unloaded as soon as the player is done: what the source still held back then (its
    // latency, a few tens of milliseconds on a loaded machine) never arrives.
    EXPECT_GE(transcriber->calls[0].audioData.size(), 44 + 32000 * 9 / 10)
        << "the second played before the loss";
}

TEST_F(PulseCaptureTest, RepeatedRecordingsLeaveNoThreadBehind) {
    AudioCaptureService service(std::make_shared<PulseAudioInput>());
    // The first recording creates the service's lasting threads; count after it.
    ASSERT_TRUE(service.startCapture([](const QByteArray&) {}, [](float) {}).ok());
    service.stopCapture();
    const int threadsBefore = threadCount();
    for (int i = 0; i < 5; ++i) {
        // The chunk handler refers to these locals, so the round must not end before stopCapture()
        // has returned. That is why the stopping thread is joined at once.
        std::mutex mutex;
        std::condition_variable arrived;
        qsizetype bytes = 0;
        ASSERT_TRUE(service
                        .startCapture(
                            [&](const QByteArray& chunk) {
                                std::lock_guard lock(mutex);
                                bytes += chunk.size();
                                arrived.notify_all();
                            },
                            [](float) {})
                        .ok());
        {
            std::unique_lock lock(mutex);
            // EXPECT and not ASSERT: the round still gets to its stop when no audio came.
            EXPECT_TRUE(arrived.wait_for(lock, 5s, [&] { return bytes > 0; }));
        }
        // Stopped from another thread, as the coordinator's worker does.
        std::thread([&] { service.stopCapture(); }).join();
    }
    EXPECT_TRUE(threadCountReturnsTo(threadsBefore))
        << threadCount() << " threads, " << threadsBefore << " before";
}

// The availability checks (the microphone permission, read twice at every key press) and the recordings
// share one connection, made at the first check and kept.
TEST_F(PulseCaptureTest, ChecksAndRecordingsShareOneConnection) {
    // Connections this process may already hold, for instance from earlier tests, are taken out of
    // each later listing.
    const std::set<int> before = ownClients();
    auto input = std::make_shared<PulseAudioInput>();
    ASSERT_TRUE(input->isAvailable());
    const std::set<int> first = without(ownClients(), before);
    ASSERT_EQ(first.size(), 1u) << "one connection after the first check";

    AudioCaptureService service(input);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(input->isAvailable());
        EXPECT_EQ(input->availability(), AudioInput::Availability::available);
        std::mutex mutex;
        std::condition_variable arrived;
        qsizetype bytes = 0;
        ASSERT_TRUE(service
                        .startCapture(
                            [&](const QByteArray& chunk) {
                                std::lock_guard lock(mutex);
                                bytes += chunk.size();
                                arrived.notify_all();
                            },
                            [](float) {})
                        .ok());
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(arrived.wait_for(lock, 5s, [&] { return bytes > 0; }));
        }
        // Looked up while the recording is running. The sets hold the server's client indexes, so
        // a connection that was dropped and made anew would show as a different index even though
        // the count stayed at one.
        EXPECT_EQ(without(ownClients(), before), first) << "recording " << i << " on the same connection";
        service.stopCapture();
    }
    EXPECT_EQ(without(ownClients(), before), first);
}

// The sound server is killed during a recording: what was recorded is delivered, then the end with a
// clear reason. While it is away a check or a start fails at once and says why; once it is back the next
// recording works on a new connection, with no restart of the program.
TEST_F(PulseCaptureTest, KilledServerEndsTheRecordingWithItsAudioAndTheNextRecordingWorksOnceItIsBack) {
    // A server of the test's own, because killing the session's would take the virtual microphone
    // away from the other tests.
    PrivateSoundServer server;
    ASSERT_TRUE(server.start()) << "the private sound server did not start";
    ASSERT_TRUE(makeTone(path("tone.wav")));
    // Set before the input is created, and restored only after the input is gone, since locals are
    // destroyed in reverse order.
    testsupport::ScopedEnv pulseServer("PULSE_SERVER", server.address());
    PulseAudioInput input;
    ASSERT_TRUE(input.isAvailable());
    const std::set<int> firstConnection = ownClients(server.address());
    ASSERT_EQ(firstConnection.size(), 1u);

    Delivered lost;
    const Result<void> started = input.start(lost.buffers(), lost.end());
    ASSERT_TRUE(started) << qPrintable(started.error().message());
    ASSERT_TRUE(server.play(path("tone.wav")));
    // Waits until a full second of frames, 48000 at 48 kHz, has arrived, so that the kill can't
    // cut into the amount checked below.
    ASSERT_TRUE(lost.waitFor([&] { return lost.framesBeforeEnd >= 48000; }));
    server.kill();
    ASSERT_TRUE(lost.waitFor([&] { return !lost.ends.isEmpty(); }));
    {
        // The block gives the mutex back before input.stop() is called.
        std::lock_guard lock(lost.mutex);
        EXPECT_EQ(lost.ends, QStringList{PulseAudioInput::serverGoneMessage()});
        EXPECT_GE(lost.framesBeforeEnd, 48000u);
        EXPECT_EQ(lost.framesAfterEnd, 0u);
    }
    input.stop();

    // Away: the check says the service is missing (so the microphone question lets the start explain),
    // and the start says what is wrong, at once.
    QElapsedTimer timer;
    // One timer over the check and the start together: both must fail within the same second.
    timer.start();
    EXPECT_EQ(input.availability(), AudioInput::Availability::serviceUnreachable);
    const Result<void> whileAway = input.start([](AudioBuffer&&) {}, [](const QString&) {});
    ASSERT_FALSE(whileAway);
    EXPECT_EQ(whileAway.error().message(), PulseAudioInput::noServerMessage());
    EXPECT_LT(timer.elapsed(), 1000);

    // PULSE_SERVER is not set again and the input is the same object, so the new server has to be
    // reachable at the old address.
    ASSERT_TRUE(server.start()) << "the private sound server did not start again";
    std::this_thread::sleep_for(600ms); // past the time a failed attempt's answer is kept
    EXPECT_TRUE(input.isAvailable());
    // A fresh record: `lost` already holds an end, so it would count new frames as coming after
    // it.
    Delivered next;
    const Result<void> restarted = input.start(next.buffers(), next.end());
    ASSERT_TRUE(restarted) << qPrintable(restarted.error().message());
    EXPECT_TRUE(next.waitFor([&] { return next.framesBeforeEnd > 0; }));
    EXPECT_EQ(ownClients(server.address()).size(), 1u) << "one new connection serves the check and the start";
    input.stop();
}

// A server that keeps its connection but stops answering: the start fails with the time-out instead of
// hanging, the check right after it does not wait again, and once the server answers again the next
// recording works.
TEST_F(PulseCaptureTest, ServerThatStopsAnsweringFailsTheStartInTimeAndIsUsedAgainOnceItAnswers) {
    PrivateSoundServer server;
    ASSERT_TRUE(server.start()) << "the private sound server did not start";
    testsupport::ScopedEnv pulseServer("PULSE_SERVER", server.address());
    PulseAudioInput::Options options;
    options.timeout = 500ms;
    PulseAudioInput input(options);
    // Connects while the server still answers, so that the pause hits an established connection
    // and not the attempt to make one.
    ASSERT_TRUE(input.isAvailable());

    server.pause();
    QElapsedTimer timer;
    timer.start();
    const Result<void> started = input.start([](AudioBuffer&&) {}, [](const QString&) {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), PulseAudioInput::noAnswerMessage());
    // The start has to use up its 500 ms, which tells a time-out from an immediate refusal, and
    // must not go far beyond it.
    EXPECT_GE(timer.elapsed(), 450);
    EXPECT_LT(timer.elapsed(), 1500);
    timer.restart();
    EXPECT_EQ(input.availability(), AudioInput::Availability::serviceUnreachable);
    // Less than the 500 ms time-out, so the check must have answered from the failure just seen
    // instead of asking the silent server again.
    EXPECT_LT(timer.elapsed(), 450); // not another time-out

    server.resume();
    // Longer than the time for which a failed attempt's answer is kept; an earlier check could
    // still get the old refusal.
    std::this_thread::sleep_for(600ms);
    EXPECT_TRUE(input.isAvailable());
    Delivered next;
    const Result<void> restarted = input.start(next.buffers(), next.end());
    ASSERT_TRUE(restarted) << qPrintable(restarted.error().message());
    // Frames must really arrive: a start that succeeds doesn't yet show that the resumed server
    // delivers audio.
    EXPECT_TRUE(next.waitFor([&] { return next.framesBeforeEnd > 0; }));
    input.stop();
}

} // namespace
