/*
 * Runs the dictation coordinator against fake capture, transcription, post-processing and
 * insertion, and checks its WAV builder and its part cutting directly as plain functions. A
 * typical test sets the fakes' answers and the settings, starts a recording, feeds bytes through
 * the fake capture, stops, and spins the main loop until the completion arrives. Spinning matters
 * because text is inserted on the main thread while the transcription is still answered by a
 * worker. What came out is then read from the calls the fakes stored and from the ordered list of
 * callbacks. Tests with overlapping runs hold a worker on a semaphore so that the order of events
 * is fixed.
 */
#include "services/dictation/DictationCoordinator.h"

#include "models/UserSettings.h"
#include "support/CoordinatorParts.h"
#include "support/WaitUntil.h"
#include "support/fakes/FakeCredentialStore.h"
#include "support/fakes/FakePipeline.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QtEndian>

#include <cmath>
#include <mutex>
#include <semaphore>
#include <thread>

using namespace talvex;
using namespace talvex::fakes;
using talvex::testsupport::settle;
using talvex::testsupport::waitUntil;

namespace {

// Everything the coordinator reported, in order.
struct Recorder {
    // Guards both lists below, so a callback may append from whichever thread it is called on
    // while the test thread reads.
    std::mutex mutex;
    QStringList events;
    // Kept apart from events so that tests can compare the event list exactly without audio levels
    // mixed into it.
    QList<float> levels;
    void add(const QString& event) {
        std::lock_guard lock(mutex);
        events.append(event);
    }
    // Returns a copy made under the lock, so a comparison works on a list that a late callback
    // can't change halfway.
    QStringList snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
};

// The settings and the fakes come from CoordinatorParts. Tests change them after SetUp has built
// the coordinator and expect the next run to notice, so a change takes effect without calling
// make() again.
class CoordinatorTest : public ::testing::Test, protected CoordinatorParts {
protected:
    // Declared before the coordinator because members are destroyed in reverse order: the
    // callbacks installed by make() write into the recorder, which therefore has to outlive the
    // coordinator.
    Recorder recorder;
    std::unique_ptr<DictationCoordinator> coordinator;

    void SetUp() override {
        settings.apiKey = "groq-key";
        settings.geminiApiKey = "gemini-key";
        // Off by default, so a plain run inserts the transcript itself. Tests of the
        // post-processing step switch it on.
        settings.postProcessingEnabled = false;
        settings.postProcessingSystemPrompt = "Prompt";
        workspace->app = FrontmostApplication{"Mail", {"mail"}, false, 0};
        coordinator = make();
    }

    // Builds a coordinator wired to the recorder. The defaults are the real limits; tests pass
    // smaller ones to reach the same branches with little audio. The limit caps how many PCM bytes
    // one recording keeps, while the upload limits decide when a recording is split into several
    // files.
    std::unique_ptr<DictationCoordinator> make(qsizetype limit = DictationCoordinator::maximumPCMBytes,
                                               UploadLimits uploadLimits = {}) {
        auto c = std::make_unique<DictationCoordinator>(settings, services(), limit, uploadLimits);
        c->onError = [this](const QString& message) { recorder.add("error:" + message); };
        c->onRecordingLost = [this](const QString& reason) { recorder.add("lost:" + reason); };
        c->onTranscribing = [this](bool on) {
            recorder.add(on ? "transcribing:true" : "transcribing:false");
        };
        c->onAudioLevel = [this](float level) {
            // Takes the recorder's mutex directly, since add() covers only the event list.
            std::lock_guard lock(recorder.mutex);
            recorder.levels.append(level);
        };
        return c;
    }

    // Stops and spins the main loop until the run has completed.
    void stopAndWait(DictationCoordinator& c) {
        bool done = false;
        c.stopRecordingAndTranscribe([&done] { done = true; });
        // A failed ASSERT leaves only this helper, not the test that called it, so the caller's
        // own checks still run after a timeout.
        ASSERT_TRUE(waitUntil([&done] { return done; }, 10000));
    }

    // Makes bytes that differ by position, so that a lost, swapped or shifted chunk shows in a
    // comparison. The values go 0, 7, 14 and so on, wrapping at 256 (index 37 gives 259, stored as
    // 3), and repeat only after 256 bytes. A shorter result is a prefix of a longer one.
    QByteArray pcm(int bytes) {
        QByteArray data(bytes, Qt::Uninitialized);
        for (int i = 0; i < bytes; ++i) {
            data[i] = static_cast<char>(i * 7);
        }
        return data;
    }
};

} // namespace

// The input is one second of 16 kHz, 16-bit mono audio, so the expected fields can be worked out
// by hand: 44 header bytes plus 32000 give 32044. The RIFF size leaves out the first 8 bytes,
// hence 32036, and the byte rate is 16000 samples times 2 bytes, hence 32000.
TEST(WavFile, HeaderDescribesThePcm) {
    const QByteArray pcm(32000, 'x');
    const QByteArray wav = DictationCoordinator::buildWAVFile(pcm);
    // An ASSERT rather than an EXPECT, because the lambdas below read at fixed offsets and need
    // the whole header to be there.
    ASSERT_EQ(wav.size(), 32044);
    // Puts the number together byte by byte, lowest first, so the check depends neither on the
    // byte order of the machine nor on the alignment of the offset.
    const auto u32 = [&](int at) {
        const auto* b = reinterpret_cast<const unsigned char*>(wav.constData() + at);
        return quint32(b[0]) | quint32(b[1]) << 8 | quint32(b[2]) << 16 | quint32(b[3]) << 24;
    };
    const auto u16 = [&](int at) {
        const auto* b = reinterpret_cast<const unsigned char*>(wav.constData() + at);
        return quint16(b[0] | b[1] << 8);
    };
    EXPECT_EQ(wav.left(4), "RIFF");
    EXPECT_EQ(u32(4), 32036u);
    EXPECT_EQ(wav.mid(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(16), 16u);
    EXPECT_EQ(u16(20), 1);
    EXPECT_EQ(u16(22), 1);
    EXPECT_EQ(u32(24), 16000u);
    EXPECT_EQ(u32(28), 32000u);
    EXPECT_EQ(u16(32), 2);
    EXPECT_EQ(u16(34), 16);
    EXPECT_EQ(wav.mid(36, 4), "data");
    EXPECT_EQ(u32(40), 32000u);
    EXPECT_EQ(wav.mid(44), pcm);

    // Without samples the result is still a complete header, not an empty array.
    const QByteArray empty = DictationCoordinator::buildWAVFile({});
    EXPECT_EQ(empty.size(), 44);
}

// Follows one run from end to end. The transcript is padded with a space, a newline, a tab and a
// Unicode paragraph separator, which must all be gone from the inserted text, while the space
// inside it stays.
TEST_F(CoordinatorTest, SuccessfulRunInsertsTheTrimmedTranscriptOnTheMainThread) {
    transcriber->answer = [](const TranscriptionCall&) {
        return Result<QString>(QString(" \n hello there\t\u2029"));
    };
    ASSERT_TRUE(coordinator->startRecording().ok());
    EXPECT_TRUE(coordinator->isRunning());
    capture->deliver(pcm(1000), 0.3f);
    capture->deliver(pcm(600), 0.7f);
    stopAndWait(*coordinator);

    EXPECT_EQ(recorder.snapshot(), (QStringList{"transcribing:true", "transcribing:false"}));
    EXPECT_EQ(recorder.levels, (QList<float>{0.3f, 0.7f}));
    EXPECT_EQ(inserter->inserted, QStringList{"hello there"});
    // Checked before front() is used, which needs a list that isn't empty.
    ASSERT_EQ(inserter->threads.size(), 1);
    EXPECT_EQ(inserter->threads.front(), QCoreApplication::instance()->thread());
    EXPECT_FALSE(coordinator->isRunning());
    EXPECT_EQ(capture->stops.load(), 1);

    ASSERT_EQ(transcriber->calls.size(), 1);
    const auto& call = transcriber->calls.front();
    EXPECT_EQ(call.apiKey, "groq-key");
    // The fixture sets neither language nor model, so this and the next check pin the defaults of
    // the settings.
    EXPECT_EQ(call.language, "en");
    EXPECT_EQ(call.model, TranscriptionModel::whisperTurbo);
    // The two chunks must be joined in the order of delivery and wrapped in a single header. As
    // both start with the same byte pattern, a swap would show at the seam: 1000 bytes followed by
    // 600 differs from 600 followed by 1000.
    EXPECT_EQ(call.audioData, DictationCoordinator::buildWAVFile(pcm(1000) + pcm(600)));
    EXPECT_TRUE(postProcessor->calls.isEmpty());
}

// A paste knows whether it landed only once the application has taken the text: the run, and its report,
// wait for that.
TEST_F(CoordinatorTest, AnInsertionWhoseOutcomeComesLaterEndsTheRunWhenItComes) {
    // Both outcomes run on the same coordinator, so the second round also shows that a finished
    // run leaves nothing behind that would disturb the next.
    for (const bool inserted : {true, false}) {
        SCOPED_TRACE(inserted ? "inserted" : "not inserted");
        recorder.events.clear();
        // Makes the fake keep the outcome callback instead of answering at once; the test calls it
        // later in the role of the application.
        inserter->outcomeLater = true;
        QStringList undelivered;
        coordinator->onUndelivered = [&](const QString& text) { undelivered.append(text); };
        transcriber->answer = [](const TranscriptionCall&) { return Result<QString>(QString("hello")); };
        ASSERT_TRUE(coordinator->startRecording().ok());
        capture->deliver(pcm(1000));
        bool done = false;
        coordinator->stopRecordingAndTranscribe([&done] { done = true; });
        // A stored callback is the sign that the insertion has begun. The wait has to spin the
        // main loop, because the insertion is carried out there.
        ASSERT_TRUE(waitUntil([&] { return bool(inserter->outcome); }, 10000));
        // Gives a completion that comes too early time to arrive, so that the next check can catch
        // it.
        settle(100);
        EXPECT_FALSE(done) << "the run ended before its outcome was known";
        // The transcribing state already ends before the outcome is known; only the completion and
        // a possible error wait for it.
        EXPECT_EQ(recorder.snapshot(), (QStringList{"transcribing:true", "transcribing:false"}));
        // Empties the stored callback before calling it. Otherwise the wait in the second round
        // would find the old one and go on before its own insertion had begun.
        std::exchange(inserter->outcome, nullptr)(inserted);
        ASSERT_TRUE(waitUntil([&done] { return done; }, 10000));
        // A text that didn't land is handed back through onUndelivered, next to the error message,
        // so that it isn't lost.
        EXPECT_EQ(undelivered, inserted ? QStringList{} : QStringList{"hello"});
        EXPECT_EQ(recorder.snapshot().contains("error:Unable to insert text in current app."), !inserted);
    }
}

// Covers both services, and an application that is missing or has an empty name; both of the
// latter must give the target "Unknown App".
TEST_F(CoordinatorTest, PostProcessingPicksServiceKeyAndTarget) {
    struct Case {
        bool useGemini;
        std::optional<FrontmostApplication> app;
        const char* expectedKey;
        const char* expectedTarget;
    };
    const Case cases[] = {
        {false, FrontmostApplication{"Mail", {}, false, 0}, "groq-key", "Mail"},
        {true, FrontmostApplication{"Mail", {}, false, 0}, "gemini-key", "Mail"},
        {false, std::nullopt, "groq-key", "Unknown App"},
        {true, FrontmostApplication{"", {}, false, 0}, "gemini-key", "Unknown App"},
    };
    for (const auto& c : cases) {
        // The fakes gather calls over the whole test, so they are emptied each round for the
        // counts and front() to refer to the current case.
        postProcessor->calls.clear();
        inserter->inserted.clear();
        transcriber->calls.clear();
        settings.postProcessingEnabled = true;
        settings.useGemini = c.useGemini;
        settings.postProcessingModel = PostProcessingModel::llama33Versatile;
        workspace->app = c.app;
        ASSERT_TRUE(coordinator->startRecording().ok());
        capture->deliver(pcm(64));
        stopAndWait(*coordinator);
        ASSERT_EQ(postProcessor->calls.size(), 1);
        const auto& call = postProcessor->calls.front();
        EXPECT_EQ(call.gemini, c.useGemini);
        EXPECT_EQ(call.apiKey, c.expectedKey);
        EXPECT_EQ(call.targetAppName, c.expectedTarget);
        EXPECT_EQ(call.transcript, "hello world");
        EXPECT_EQ(call.systemPrompt, "Prompt");
        // The chosen model is compared only on the path without Gemini.
        if (!c.useGemini) {
            EXPECT_EQ(call.model, PostProcessingModel::llama33Versatile);
        }
        // The transcription uses its own key even when post-processing goes to Gemini with another
        // one.
        EXPECT_EQ(transcriber->calls.front().apiKey, "groq-key");
        // The brackets are added by the fake post-processor, which proves that its result was
        // inserted and not the raw transcript.
        EXPECT_EQ(inserter->inserted, QStringList{"[hello world]"});
    }
}

// Each failure must produce exactly the listed events, so a second message or a missing
// "transcribing:false" fails too. A transcript of nothing but whitespace ends quietly, with
// neither text nor error. When post-processing fails, the raw transcript "x" is not inserted in
// its place.
TEST_F(CoordinatorTest, FailuresEndTheRunWithOneMessage) {
    struct Case {
        const char* name;
        bool postProcessing;
        std::optional<Error> transcriptionError;
        std::optional<Error> postProcessingError;
        QString transcript;
        bool insertAccepted;
        QStringList expectedEvents;
        bool inserted;
    };
    const Case cases[] = {
        {"transcription rejects key",
         false,
         Error(DictationError::invalidAPIKey()),
         {},
         "x",
         true,
         {"transcribing:true", "transcribing:false", "error:Invalid API key. Check Settings."},
         false},
        {"transport failure",
         true,
         Error::platform("The request timed out."),
         {},
         "x",
         true,
         {"transcribing:true", "transcribing:false", "error:The request timed out."},
         false},
        {"post-processing rejects key",
         true,
         {},
         Error(DictationError::invalidAPIKey()),
         "x",
         true,
         {"transcribing:true", "transcribing:false", "error:Invalid API key. Check Settings."},
         false},
        {"server error text",
         true,
         {},
         Error(DictationError::serverError("Gemini post-processing failed.")),
         "x",
         true,
         {"transcribing:true", "transcribing:false", "error:Gemini post-processing failed."},
         false},
        {"whitespace transcript",
         false,
         {},
         {},
         " \n\t ",
         true,
         {"transcribing:true", "transcribing:false"},
         false},
        {"insertion refused",
         false,
         {},
         {},
         "words",
         false,
         {"transcribing:true", "transcribing:false", "error:Unable to insert text in current app."},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.events.clear();
        inserter->inserted.clear();
        inserter->accept = c.insertAccepted;
        settings.postProcessingEnabled = c.postProcessing;
        // Holding the case by reference is enough, because stopAndWait sees the run finish before
        // the loop moves to the next case.
        transcriber->answer = [&c](const TranscriptionCall&) {
            return c.transcriptionError ? Result<QString>(*c.transcriptionError)
                                        : Result<QString>(c.transcript);
        };
        postProcessor->answer = [&c](const PostProcessingCall& call) {
            return c.postProcessingError ? Result<QString>(*c.postProcessingError)
                                         : Result<QString>(call.transcript);
        };
        ASSERT_TRUE(coordinator->startRecording().ok());
        capture->deliver(pcm(64));
        stopAndWait(*coordinator);
        EXPECT_EQ(recorder.snapshot(), c.expectedEvents);
        EXPECT_EQ(!inserter->inserted.isEmpty(), c.inserted);
    }
}

// The missing audio is noticed before the transcribing state is announced, so the error is the
// only event and nothing is uploaded.
TEST_F(CoordinatorTest, StopWithoutAudioReportsOnlyNoAudio) {
    ASSERT_TRUE(coordinator->startRecording().ok());
    stopAndWait(*coordinator);
    EXPECT_EQ(recorder.snapshot(), QStringList{"error:No audio recorded."});
    EXPECT_TRUE(transcriber->calls.isEmpty());
}

// A stop without a recording must still call its completion, or a caller waiting for it would
// hang. Neither call may touch the capture, which was not started.
TEST_F(CoordinatorTest, IdleStopAndCancelDoNothing) {
    stopAndWait(*coordinator); // completion still arrives
    coordinator->cancelRecording();
    EXPECT_TRUE(recorder.snapshot().isEmpty());
    EXPECT_EQ(capture->stops.load(), 0);
}

TEST_F(CoordinatorTest, StartWhileRecordingAndFailedStart) {
    ASSERT_TRUE(coordinator->startRecording().ok());
    // A second start during a recording succeeds without starting the capture again, which the
    // count of one below confirms.
    ASSERT_TRUE(coordinator->startRecording().ok());
    EXPECT_EQ(capture->starts.load(), 1);
    coordinator->cancelRecording();
    EXPECT_FALSE(coordinator->isRunning());

    // A start that fails hands its error to the caller through the result. It isn't reported
    // through onError as well, and the coordinator is left idle.
    capture->failure = Error(DictationError::audioFormatCreationFailed());
    const Result<void> started = coordinator->startRecording();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(), "Could not configure audio capture.");
    EXPECT_FALSE(coordinator->isRunning());
    EXPECT_TRUE(recorder.snapshot().isEmpty());
}

TEST_F(CoordinatorTest, CancelDropsTheAudio) {
    ASSERT_TRUE(coordinator->startRecording().ok());
    capture->deliver(pcm(500));
    coordinator->cancelRecording();
    EXPECT_EQ(capture->stops.load(), 1);
    ASSERT_TRUE(coordinator->startRecording().ok());
    capture->deliver(pcm(10));
    stopAndWait(*coordinator);
    ASSERT_EQ(transcriber->calls.size(), 1);
    // Only the header and the 10 new bytes: had the cancelled audio survived, the file would hold
    // 510 bytes of samples.
    EXPECT_EQ(transcriber->calls.front().audioData.size(), 44 + 10);
}

TEST_F(CoordinatorTest, LateChunkNeverJoinsAWavAndIsClearedAtNextStart) {
    ASSERT_TRUE(coordinator->startRecording().ok());
    capture->deliver(pcm(100));
    // A copy of the handler, so that the test can call it after the stop, as a capture thread does
    // when it was already on its way with a chunk.
    auto lateChunk = capture->chunkHandler;
    stopAndWait(*coordinator);
    lateChunk(pcm(300)); // arrives after the stop took the buffer

    ASSERT_TRUE(coordinator->startRecording().ok());
    capture->deliver(pcm(20));
    stopAndWait(*coordinator);
    ASSERT_EQ(transcriber->calls.size(), 2);
    EXPECT_EQ(transcriber->calls[0].audioData.size(), 44 + 100);
    // The second file would hold 320 bytes of samples if the late 300 had stayed in the buffer;
    // the start has to clear it.
    EXPECT_EQ(transcriber->calls[1].audioData.size(), 44 + 20);
}

// The first run is held in its upload while a second one is recorded, transcribed and inserted.
// Runs must not wait for each other or share audio, so the texts appear in the order in which the
// uploads finish.
TEST_F(CoordinatorTest, OverlappingRunsEachInsertTheirOwnText) {
    std::binary_semaphore releaseFirst(0);
    transcriber->answer = [&releaseFirst](const TranscriptionCall& call) {
        // The file size tells the runs apart: 144 bytes is the first recording with its header,
        // 244 the second.
        if (call.audioData.size() == 44 + 100) {
            releaseFirst.acquire(); // the first upload is still in flight when the second run starts
            return Result<QString>(QString("first"));
        }
        return Result<QString>(QString("second"));
    };
    bool firstDone = false;
    ASSERT_TRUE(coordinator->startRecording().ok());
    capture->deliver(pcm(100));
    coordinator->stopRecordingAndTranscribe([&firstDone] { firstDone = true; });

    // The first run's worker owns the recording once it has stopped the capture.
    QElapsedTimer timer;
    timer.start();
    // Waits until the first recording no longer counts as running, so that the next start opens a
    // recording of its own. The time limit keeps a fault from hanging the test.
    while (coordinator->isRunning() && timer.elapsed() < 5000) {
        QThread::msleep(1);
    }
    ASSERT_TRUE(coordinator->startRecording().ok());
    capture->deliver(pcm(200));
    stopAndWait(*coordinator);
    EXPECT_EQ(inserter->inserted, QStringList{"second"});

    releaseFirst.release();
    // The first text can be inserted only while this thread spins its main loop.
    waitUntil([&firstDone] { return firstDone; }, 10000);
    EXPECT_EQ(inserter->inserted, (QStringList{"second", "first"}));
}

// With a limit of 1000 bytes the first chunk leaves room for 400. The second is cut from 601 to
// those 400 and the third is dropped whole. Reaching the limit is no error: the run goes on with
// what was kept.
TEST_F(CoordinatorTest, AudioPastTheWavLimitIsDroppedAndTheRestKept) {
    auto limited = make(1000);
    ASSERT_TRUE(limited->startRecording().ok());
    capture->deliver(pcm(600));
    capture->deliver(pcm(601)); // only whole samples of what still fits
    capture->deliver(pcm(600));
    stopAndWait(*limited);
    ASSERT_EQ(transcriber->calls.size(), 1);
    EXPECT_EQ(transcriber->calls.front().audioData.size(), 44 + 1000);
    EXPECT_EQ(transcriber->calls.front().audioData.mid(44, 600), pcm(600));
}

// The settings change after the coordinator was built, so one that had copied them in its
// constructor would still send "en" and the default model.
TEST_F(CoordinatorTest, SettingsAreReadWhenTheStopBegins) {
    settings.language = LanguageOption::german;
    settings.transcriptionModel = TranscriptionModel::whisperV3;
    ASSERT_TRUE(coordinator->startRecording().ok());
    capture->deliver(pcm(8));
    stopAndWait(*coordinator);
    EXPECT_EQ(transcriber->calls.front().language, "de");
    EXPECT_EQ(transcriber->calls.front().model, TranscriptionModel::whisperV3);
}

// Holds the first stop inside the capture and starts a new recording meanwhile. The start has to
// wait for that stop; clearing the buffer earlier would take the 100 bytes from the first run, and
// starting earlier would overlap two captures.
TEST_F(CoordinatorTest, StartDuringAStopWaitsForTheOldCaptureToStop) {
    std::binary_semaphore stopEntered(0);
    std::binary_semaphore releaseStop(0);
    capture->stopHook = [&] {
        stopEntered.release();
        releaseStop.acquire();
    };
    ASSERT_TRUE(coordinator->startRecording().ok());
    capture->deliver(pcm(100));
    bool firstDone = false;
    coordinator->stopRecordingAndTranscribe([&firstDone] { firstDone = true; });
    stopEntered.acquire(); // the stop is inside stopCapture now
    capture->stopHook = nullptr;

    // The release has to come from another thread, because this one is about to block in
    // startRecording. The pause gives the start time to arrive while the stop is still held.
    std::thread releaser([&releaseStop] {
        QThread::msleep(50);
        releaseStop.release();
    });
    ASSERT_TRUE(coordinator->startRecording().ok()); // must not clear the first recording's audio
    releaser.join();
    EXPECT_TRUE(coordinator->isRunning());
    capture->deliver(pcm(30));
    stopAndWait(*coordinator);
    waitUntil([&firstDone] { return firstDone; }, 5000);
    ASSERT_EQ(transcriber->calls.size(), 2);
    QList<qsizetype> sizes{transcriber->calls[0].audioData.size(), transcriber->calls[1].audioData.size()};
    // Two workers may reach the transcriber in either order, so the sizes are sorted before they
    // are compared: 74 bytes for the second recording, 144 for the first.
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (QList<qsizetype>{44 + 30, 44 + 100}));
    EXPECT_EQ(capture->stops.load(), 2);
}

// --- Recordings too large for one upload ------------------------------------------------------------------

namespace {

// 16000 samples a second at 2 bytes each.
constexpr qsizetype bytesPerSecond = 32000;

// Turns a time into a byte offset. It cuts down to whole samples before doubling, so the offset is
// even and doesn't fall inside a sample: 0.5 s gives 8000 samples and offset 16000.
qsizetype at(double seconds) {
    return qsizetype(seconds * 16000) * 2;
}

// A quieter stretch of a recording: silence at amplitude 0.
struct Quiet {
    // In seconds from the start of the recording. The stretch includes from but not to, so two
    // stretches that touch don't overlap.
    double from;
    double to;
    int amplitude;
};

// A 440 Hz tone at a speaking level, with the given stretches quieter.
QByteArray toneWith(double seconds, std::initializer_list<Quiet> quiet) {
    const qsizetype samples = at(seconds) / 2;
    QByteArray pcm(samples * 2, Qt::Uninitialized);
    auto* out = reinterpret_cast<uchar*>(pcm.data());
    for (qsizetype i = 0; i < samples; ++i) {
        const double t = double(i) / 16000;
        int amplitude = 8000;
        for (const Quiet& q : quiet) {
            // Where stretches overlap, the one listed last decides the amplitude.
            if (t >= q.from && t < q.to) {
                amplitude = q.amplitude;
            }
        }
        const auto value = qint16(std::lround(amplitude * std::sin(2 * 3.14159265358979 * 440 * t)));
        // Written as little-endian on any machine, as WAV samples are.
        qToLittleEndian<qint16>(value, out + 2 * i);
    }
    return pcm;
}

// Each part's file is a WAV whose header describes exactly its samples.
void expectValidWav(const QByteArray& file, const char* where) {
    SCOPED_TRACE(where);
    // Ends the helper early for a file without a full header, since the reads below go up to byte
    // 44.
    ASSERT_GE(file.size(), 44);
    const auto* b = reinterpret_cast<const uchar*>(file.constData());
    EXPECT_EQ(file.left(4), "RIFF");
    // The RIFF size counts what follows its own field, so it is 8 less than the file; the data
    // size further down leaves out all 44 header bytes.
    EXPECT_EQ(qFromLittleEndian<quint32>(b + 4), quint32(file.size() - 8));
    EXPECT_EQ(file.mid(8, 8), "WAVEfmt ");
    EXPECT_EQ(file.mid(36, 4), "data");
    EXPECT_EQ(qFromLittleEndian<quint32>(b + 40), quint32(file.size() - 44));
}

// Parts of at most two seconds, a whole recording of up to 2.6 s in one upload, cuts searched in the last
// tenth of a second before the aim: the proportions of the real limits at a smaller scale.
const UploadLimits smallLimits{44 + 2600 * bytesPerSecond / 1000, 2 * bytesPerSecond, bytesPerSecond / 10};

} // namespace

TEST(UploadParts, CutsFallInTheQuietestMomentBeforeEachAim) {
    struct Case {
        const char* name;
        QByteArray pcm;
        int parts;
        // Where each cut must fall, in seconds; none listed: anywhere the rules allow.
        QList<std::pair<double, double>> cuts;
    };
    const Case cases[] = {
        {"fits one upload", toneWith(2.6, {}), 1, {}},
        {"one sample over: two halves, cut in the search before the middle",
         toneWith(2.6, {}) + QByteArray(2, '\0'),
         2,
         {{1.2, 1.3}}},
        // 2.8 s: two parts, the cut searched in [1.3 s, 1.4 s].
        {"a pause inside the search is cut in its middle",
         toneWith(2.8, {{1.34, 1.38, 0}}),
         2,
         {{1.35, 1.37}}},
        {"the quieter of two pauses wins",
         toneWith(2.8, {{1.31, 1.33, 0}, {1.35, 1.39, 300}}),
         2,
         {{1.31, 1.33}}},
        {"a pause before the search is not used", toneWith(2.8, {{1.0, 1.29, 0}}), 2, {{1.3, 1.4}}},
        {"a pause after the aim is not used", toneWith(2.8, {{1.41, 1.6, 0}}), 2, {{1.3, 1.4}}},
        {"silence throughout: cut in the middle of the search", QByteArray(at(2.8), '\0'), 2, {{1.34, 1.36}}},
        {"long recordings go in parts of about equal length", toneWith(7.0, {}), 4, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One end offset for each part, in bytes and not included in the part. The first part
        // starts at 0 and each later one where the previous ended, so the last entry has to equal
        // the size of the recording.
        const QList<qsizetype> ends = DictationCoordinator::partEnds(c.pcm, smallLimits);
        ASSERT_EQ(ends.size(), c.parts);
        EXPECT_EQ(ends.last(), c.pcm.size());
        qsizetype start = 0;
        for (const qsizetype end : ends) {
            // A cut at an odd byte would split a sample and pair up the wrong bytes in the whole
            // part after it.
            EXPECT_EQ(end % 2, 0) << "whole samples";
            EXPECT_GT(end, start);
            // A recording that fits one upload may be longer than a part: 2.6 s goes whole
            // although parts are limited to 2 s. The part limits therefore apply only once it is
            // split.
            if (c.parts > 1) {
                EXPECT_LE(end - start, smallLimits.partBytes);
                EXPECT_GE(end - start, smallLimits.partBytes / 2) << "no scraps";
            }
            start = end;
        }
        // Entry i of the cuts belongs to the end of part i. The last end isn't a cut but the end
        // of the recording, so two parts have one range to check.
        for (int i = 0; i < c.cuts.size(); ++i) {
            EXPECT_GE(ends[i], at(c.cuts[i].first)) << "cut " << i;
            EXPECT_LE(ends[i], at(c.cuts[i].second)) << "cut " << i;
        }
    }
}

// Repeats the check at full size: 1200 s are 38,400,000 bytes, which the default limits split into
// three parts. The cuts must find the pauses even though these hold faint noise rather than pure
// silence.
TEST(UploadParts, TwentyMinutesOfSpeechAreCutInItsPausesWithTheRealLimits) {
    const UploadLimits limits;
    // Words of 1.5 s with pauses of 0.4 s between them, the pauses slightly noisy.
    std::vector<Quiet> pauses;
    for (double t = 1.5; t < 1200; t += 1.9) {
        pauses.push_back({t, t + 0.4, 20});
    }
    QByteArray pcm(at(1200), Qt::Uninitialized);
    {
        auto* out = reinterpret_cast<uchar*>(pcm.data());
        for (qsizetype i = 0; i < pcm.size() / 2; ++i) {
            const double t = double(i) / 16000;
            // Word and pause together last 1.9 s, so the remainder of the time tells where a
            // sample lies: below 1.5 it is in a word, from there on in the pause.
            const int amplitude = std::fmod(t, 1.9) >= 1.5 ? 20 : 8000;
            qToLittleEndian<qint16>(qint16(std::lround(amplitude * std::sin(2 * 3.14159265358979 * 200 * t))),
                                    out + 2 * i);
        }
    }
    const QList<qsizetype> ends = DictationCoordinator::partEnds(pcm, limits);
    ASSERT_EQ(ends.size(), 3);
    qsizetype start = 0;
    for (const qsizetype end : ends) {
        EXPECT_LE(end - start, limits.partBytes);
        // A part has to fit the upload together with the header that is put in front of it.
        EXPECT_LE(44 + end - start, limits.maximumFileBytes);
        // The final end is where the recording stops, which may well be inside a word, so only
        // real cuts are checked.
        if (end != pcm.size()) {
            const double seconds = double(end) / bytesPerSecond;
            // The same remainder as when the audio was made. A cut at 400.8 s, for example, lies
            // 1.8 s into its cycle, past the 1.5 s of speech and so in a pause.
            const double intoWord = std::fmod(seconds, 1.9);
            EXPECT_GT(intoWord, 1.5) << "cut at " << seconds << " s is not in a pause";
        }
        start = end;
    }
    EXPECT_LT(limits.maximumFileBytes, 25'000'000);
}

TEST_F(CoordinatorTest, ARecordingUpToTheUploadLimitGoesWholeAndOneSampleMoreGoesInParts) {
    const UploadLimits limits;
    // The file limit includes the 44 header bytes, so this is the longest recording that goes out
    // whole.
    const qsizetype largest = limits.maximumFileBytes - 44;
    const QByteArray thirteenMinutes = toneWith(13 * 60, {});
    for (const qsizetype size : {largest, largest + 2}) {
        SCOPED_TRACE(size);
        transcriber->calls.clear();
        const QByteArray recording = thirteenMinutes.left(size);
        // left() returns fewer bytes without complaint when the source is too short. This makes
        // sure that thirteen minutes of tone are enough to reach the limit.
        ASSERT_EQ(recording.size(), size);
        ASSERT_TRUE(coordinator->startRecording().ok());
        capture->deliver(recording);
        stopAndWait(*coordinator);

        const int expectedParts = size == largest ? 1 : 2;
        ASSERT_EQ(transcriber->calls.size(), expectedParts);
        QByteArray sent;
        for (const TranscriptionCall& call : transcriber->calls) {
            EXPECT_LE(call.audioData.size(), limits.maximumFileBytes);
            // A whole recording may use the full file, while a split one has to keep to the
            // smaller part size.
            EXPECT_LE(call.audioData.size() - 44, expectedParts == 1 ? largest : limits.partBytes);
            expectValidWav(call.audioData, "part");
            // Strips each header and joins the samples, so that a gap, an overlap or a wrong order
            // at the cut shows when compared with the recording.
            sent += call.audioData.mid(44);
        }
        EXPECT_EQ(sent, recording) << "every sample sent once, in order";
        // The parts are views of one recording, not copies of it.
        if (expectedParts == 2) {
            // The second part's samples must begin right where the first part's end, in the same
            // memory; the length of the first is its file size less the header.
            EXPECT_EQ(transcriber->calls[1].samplesAt,
                      transcriber->calls[0].samplesAt + transcriber->calls[0].audioData.size() - 44);
        }
    }
}

TEST_F(CoordinatorTest, PartsAreSentInOrderJoinedWithSingleSpacesAndPostProcessedOnce) {
    // With the small limits, seven seconds of tone are enough for four parts.
    coordinator = make(DictationCoordinator::maximumPCMBytes, smallLimits);
    settings.postProcessingEnabled = true;
    settings.language = LanguageOption::german;
    const QStringList answers{" Guten Morgen,", "\n", "wie geht es  ", "dir? "};
    transcriber->answer = [&](const TranscriptionCall&) {
        // The fake has already stored the current call when it asks for the answer, so the first
        // upload sees a size of 1 and takes entry 0. The second answer is only a newline: that
        // part must add neither text nor a second space.
        return Result<QString>(answers.value(int(transcriber->calls.size()) - 1));
    };
    ASSERT_TRUE(coordinator->startRecording().ok());
    capture->deliver(toneWith(7.0, {}));
    stopAndWait(*coordinator);

    ASSERT_EQ(transcriber->calls.size(), 4);
    for (const TranscriptionCall& call : transcriber->calls) {
        EXPECT_EQ(call.apiKey, "groq-key");
        EXPECT_EQ(call.language, "de");
    }
    ASSERT_EQ(postProcessor->calls.size(), 1);
    EXPECT_EQ(postProcessor->calls.front().transcript, "Guten Morgen, wie geht es dir?");
    EXPECT_EQ(inserter->inserted, QStringList{"[Guten Morgen, wie geht es dir?]"});
    EXPECT_EQ(recorder.snapshot(), (QStringList{"transcribing:true", "transcribing:false"}));
    EXPECT_FALSE(coordinator->hasRecordingToRetry());
}

// Five seconds make three parts and the second one fails. The run must stop there without
// inserting the text of the first part, and the retry has to begin again from the first part
// rather than from the failed one.
TEST_F(CoordinatorTest, AFailingPartEndsTheRunKeepsTheRecordingAndARetrySendsItAllAgain) {
    coordinator = make(DictationCoordinator::maximumPCMBytes, smallLimits);
    settings.postProcessingEnabled = true;
    bool networkDown = true;
    transcriber->answer = [&](const TranscriptionCall&) {
        // Counts uploads since the list was last cleared, so only the second one of the first run
        // fails.
        if (networkDown && transcriber->calls.size() == 2) {
            return Result<QString>(Error::platform("Could not connect to the server."));
        }
        return Result<QString>(QString("part"));
    };
    const QByteArray recording = toneWith(5.0, {});
    ASSERT_TRUE(coordinator->startRecording().ok());
    capture->deliver(recording);
    stopAndWait(*coordinator);

    EXPECT_EQ(transcriber->calls.size(), 2) << "no part after the failed one";
    EXPECT_TRUE(postProcessor->calls.isEmpty());
    EXPECT_TRUE(inserter->inserted.isEmpty());
    EXPECT_EQ(recorder.snapshot(), (QStringList{"transcribing:true", "transcribing:false",
                                                "error:Could not connect to the server."}));
    ASSERT_TRUE(coordinator->hasRecordingToRetry());

    // Changed between the runs, while no worker is reading it.
    networkDown = false;
    transcriber->calls.clear();
    bool done = false;
    ASSERT_TRUE(coordinator->retryTranscription([&done] { done = true; }));
    // The retry takes the recording as soon as it is called; the run would have to fail again for
    // it to be kept once more.
    EXPECT_FALSE(coordinator->hasRecordingToRetry()) << "taken by the run";
    ASSERT_TRUE(waitUntil([&done] { return done; }, 10000));
    ASSERT_EQ(transcriber->calls.size(), 3);
    QByteArray sent;
    for (const TranscriptionCall& call : transcriber->calls) {
        sent += call.audioData.mid(44);
    }
    EXPECT_EQ(sent, recording);
    EXPECT_EQ(inserter->inserted, QStringList{"[part part part]"});
    EXPECT_FALSE(coordinator->hasRecordingToRetry()) << "nothing kept after a successful run";
}

// --- Retry ------------------------------------------------------------------------------------------------

TEST_F(CoordinatorTest, OnlyARunThatFailsAtTheServiceKeepsItsRecording) {
    struct Case {
        const char* name;
        std::optional<Error> transcriptionError;
        std::optional<Error> postProcessingError;
        bool insertAccepted;
        int audioBytes;
        bool kept;
    };
    const Case cases[] = {
        {"time-out", Error::platform("The request timed out."), {}, true, 64, true},
        {"rate limited", Error(DictationError::serverError("Rate limit reached")), {}, true, 64, true},
        {"rejected key", Error(DictationError::invalidAPIKey()), {}, true, 64, true},
        {"post-processing down", {}, Error::platform("Could not connect to the server."), true, 64, true},
        {"success", {}, {}, true, 64, false},
        {"insertion refused", {}, {}, false, 64, false},
        {"nothing recorded", {}, {}, true, 0, false},
    };
    // Needed for the case in which the transcription succeeds and post-processing fails.
    settings.postProcessingEnabled = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inserter->accept = c.insertAccepted;
        transcriber->answer = [&c](const TranscriptionCall&) {
            return c.transcriptionError ? Result<QString>(*c.transcriptionError)
                                        : Result<QString>(QString("x"));
        };
        postProcessor->answer = [&c](const PostProcessingCall& call) {
            return c.postProcessingError ? Result<QString>(*c.postProcessingError)
                                         : Result<QString>(call.transcript);
        };
        ASSERT_TRUE(coordinator->startRecording().ok());
        // After a case that kept its recording, this shows that the start alone drops it, before
        // any new audio has arrived.
        EXPECT_FALSE(coordinator->hasRecordingToRetry()) << "a new recording replaces the kept one";
        if (c.audioBytes > 0) {
            capture->deliver(pcm(c.audioBytes));
        }
        stopAndWait(*coordinator);
        EXPECT_EQ(coordinator->hasRecordingToRetry(), c.kept);
    }

    // A cancelled recording also replaces it.
    ASSERT_TRUE(coordinator->startRecording().ok());
    capture->deliver(pcm(64));
    coordinator->cancelRecording();
    EXPECT_FALSE(coordinator->hasRecordingToRetry());
    // With nothing kept, the call answers false, which tells the caller that no retry is under
    // way.
    EXPECT_FALSE(coordinator->retryTranscription());
}

TEST_F(CoordinatorTest, RetrySendsTheSameAudioWithTheSettingsOfNow) {
    // Rejects the key the fixture starts with, so the retry can succeed only if it reads the
    // settings again.
    transcriber->answer = [](const TranscriptionCall& call) {
        return call.apiKey == "groq-key" ? Result<QString>(DictationError::invalidAPIKey())
                                         : Result<QString>(QString("hello"));
    };
    workspace->app = FrontmostApplication{"Mail", {}, false, 0};
    ASSERT_TRUE(coordinator->startRecording().ok());
    capture->deliver(pcm(300));
    stopAndWait(*coordinator);
    ASSERT_TRUE(coordinator->hasRecordingToRetry());

    settings.apiKey = "fixed-key"; // the user corrected the key in Settings
    settings.postProcessingEnabled = true;
    // The user may have moved to another application since the recording, so the target name has
    // to come from the moment of the retry.
    workspace->app = FrontmostApplication{"Editor", {}, false, 0};
    bool done = false;
    ASSERT_TRUE(coordinator->retryTranscription([&done] { done = true; }));
    ASSERT_TRUE(waitUntil([&done] { return done; }, 10000));
    ASSERT_EQ(transcriber->calls.size(), 2);
    EXPECT_EQ(transcriber->calls[1].apiKey, "fixed-key");
    // The calls weren't cleared, so entry 0 is the failed upload and entry 1 the retry; both files
    // must be identical.
    EXPECT_EQ(transcriber->calls[1].audioData, transcriber->calls[0].audioData);
    ASSERT_EQ(postProcessor->calls.size(), 1);
    EXPECT_EQ(postProcessor->calls.front().targetAppName, "Editor");
    EXPECT_EQ(inserter->inserted, QStringList{"[hello]"});
    EXPECT_EQ(recorder.snapshot(), (QStringList{"transcribing:true", "transcribing:false",
                                                "error:Invalid API key. Check Settings.", "transcribing:true",
                                                "transcribing:false"}));
    EXPECT_FALSE(coordinator->hasRecordingToRetry());
}

// The first run fails only after a second recording has begun. Its audio must not be kept then, or
// a retry would offer an older dictation than the one the user made last.
TEST_F(CoordinatorTest, ARunThatFailsAfterANewerRecordingStartedKeepsNothing) {
    std::binary_semaphore releaseFirst(0);
    transcriber->answer = [&releaseFirst](const TranscriptionCall&) {
        releaseFirst.acquire();
        return Result<QString>(Error::platform("The request timed out."));
    };
    bool firstDone = false;
    ASSERT_TRUE(coordinator->startRecording().ok());
    capture->deliver(pcm(100));
    coordinator->stopRecordingAndTranscribe([&firstDone] { firstDone = true; });
    QElapsedTimer timer;
    timer.start();
    while (coordinator->isRunning() && timer.elapsed() < 5000) {
        QThread::msleep(1);
    }
    ASSERT_TRUE(coordinator->startRecording().ok());
    // Released after the new start, which fixes the order this test is about: the newer recording
    // first, then the failure of the older run.
    releaseFirst.release();
    ASSERT_TRUE(waitUntil([&firstDone] { return firstDone; }, 10000));
    EXPECT_FALSE(coordinator->hasRecordingToRetry());
    coordinator->cancelRecording();
    EXPECT_FALSE(coordinator->hasRecordingToRetry());
}

// --- A microphone that goes away --------------------------------------------------------------------------

TEST_F(CoordinatorTest, ALostMicrophoneIsReportedAndWhatItRecordedIsStillTranscribed) {
    struct Case {
        const char* reason;
        int audioBytes;
        QStringList events;
        int uploads;
    };
    const Case cases[] = {
        {"The microphone was disconnected.",
         600,
         {"lost:The microphone was disconnected.", "transcribing:true", "transcribing:false"},
         1},
        // Nothing was recorded: the loss is the whole explanation, "No audio recorded." would only hide it.
        {"The sound server stopped.", 0, {"lost:The sound server stopped."}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        recorder.events.clear();
        transcriber->calls.clear();
        inserter->inserted.clear();
        ASSERT_TRUE(coordinator->startRecording().ok());
        if (c.audioBytes > 0) {
            capture->deliver(pcm(c.audioBytes));
        }
        // The capture ends by itself, but the recording still has to be stopped before its audio
        // is transcribed, so the loss is listed ahead of the transcribing events.
        capture->end(c.reason);
        stopAndWait(*coordinator);
        EXPECT_EQ(recorder.snapshot(), c.events);
        ASSERT_EQ(transcriber->calls.size(), c.uploads);
        if (c.uploads > 0) {
            EXPECT_EQ(transcriber->calls.front().audioData.mid(44), pcm(c.audioBytes));
            EXPECT_EQ(inserter->inserted, QStringList{"hello world"});
        }
    }
    // The loss belongs to its recording only.
    recorder.events.clear();
    // Another recording without audio, this time with no loss. It must give the usual message
    // again, which shows that the earlier loss no longer suppresses it.
    ASSERT_TRUE(coordinator->startRecording().ok());
    stopAndWait(*coordinator);
    EXPECT_EQ(recorder.snapshot(), QStringList{"error:No audio recorded."});
}

// --- Recordings without speech ----------------------------------------------------------------------------

TEST_F(CoordinatorTest, ARecordingWithoutSpeechIsKeptNotSentAndRetrySendsItAllTheSame) {
    QList<QByteArray> judged;
    bool speech = false;
    DictationCoordinator::Services withDetector = services();
    withDetector.hasSpeech = [&](QByteArrayView pcm) {
        // Copies the bytes, because a view doesn't own them and the test compares them after the
        // run.
        judged.append(pcm.toByteArray());
        return speech;
    };
    // Built by hand because make() takes the plain services without this detector. The recorder
    // callbacks therefore have to be installed again.
    coordinator = std::make_unique<DictationCoordinator>(settings, withDetector);
    coordinator->onError = [this](const QString& message) { recorder.add("error:" + message); };
    coordinator->onTranscribing = [this](bool on) {
        recorder.add(on ? "transcribing:true" : "transcribing:false");
    };
    transcriber->answer = [](const TranscriptionCall&) { return Result<QString>(QString("Thank you.")); };

    const QByteArray recording = pcm(3200);
    ASSERT_TRUE(coordinator->startRecording().ok());
    capture->deliver(recording);
    stopAndWait(*coordinator);
    EXPECT_EQ(judged, QList<QByteArray>{recording});
    EXPECT_TRUE(transcriber->calls.isEmpty());
    EXPECT_TRUE(inserter->inserted.isEmpty());
    EXPECT_EQ(recorder.snapshot(), QStringList{"error:No speech was detected."});
    ASSERT_TRUE(coordinator->hasRecordingToRetry());

    // The user says it held speech: sent without asking again.
    bool done = false;
    ASSERT_TRUE(coordinator->retryTranscription([&done] { done = true; }));
    ASSERT_TRUE(waitUntil([&done] { return done; }, 10000));
    // Still one judgement: the retry went out although the detector would have refused again, as
    // speech is still false here.
    EXPECT_EQ(judged.size(), 1);
    ASSERT_EQ(transcriber->calls.size(), 1);
    EXPECT_EQ(transcriber->calls.first().audioData.mid(44), recording);
    EXPECT_EQ(inserter->inserted, QStringList{"Thank you."});

    // A recording with speech goes out as ever.
    speech = true;
    transcriber->calls.clear();
    ASSERT_TRUE(coordinator->startRecording().ok());
    capture->deliver(recording);
    stopAndWait(*coordinator);
    // The second judgement belongs to the new recording, so the retry before it didn't switch the
    // detector off for good.
    EXPECT_EQ(judged.size(), 2);
    EXPECT_EQ(transcriber->calls.size(), 1);
}
