#include "services/dictation/DictationCoordinator.h"

#include "fakes/FakeCredentialStore.h"
#include "fakes/FakePipeline.h"
#include "models/UserSettings.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <mutex>
#include <semaphore>
#include <thread>

using namespace talvex;
using namespace talvex::fakes;

namespace {

// Everything the coordinator reported, in order.
struct Recorder {
    std::mutex mutex;
    QStringList events;
    QList<float> levels;
    void add(const QString& event) {
        std::lock_guard lock(mutex);
        events.append(event);
    }
    QStringList snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
};

class CoordinatorTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    UserSettings settings{std::make_shared<QSettings>(dir.filePath("s.conf"), QSettings::IniFormat),
                          std::make_shared<FakeCredentialStore>()};
    std::shared_ptr<FakeAudioCapture> capture = std::make_shared<FakeAudioCapture>();
    std::shared_ptr<FakeTranscriber> transcriber = std::make_shared<FakeTranscriber>();
    std::shared_ptr<FakePostProcessor> postProcessor = std::make_shared<FakePostProcessor>();
    std::shared_ptr<FakeInserter> inserter = std::make_shared<FakeInserter>();
    std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
    Recorder recorder;
    std::unique_ptr<DictationCoordinator> coordinator;

    void SetUp() override {
        settings.apiKey = "groq-key";
        settings.geminiApiKey = "gemini-key";
        settings.postProcessingEnabled = false;
        settings.postProcessingSystemPrompt = "Prompt";
        workspace->app = FrontmostApplication{"Mail", {"mail"}, false, 0};
        coordinator = make();
    }

    std::unique_ptr<DictationCoordinator> make(qsizetype limit = DictationCoordinator::maximumPCMBytes) {
        auto c = std::make_unique<DictationCoordinator>(
            settings,
            DictationCoordinator::Services{capture, transcriber, postProcessor, inserter, workspace}, limit);
        c->onError = [this](const QString& message) { recorder.add("error:" + message); };
        c->onTranscribing = [this](bool on) {
            recorder.add(on ? "transcribing:true" : "transcribing:false");
        };
        c->onAudioLevel = [this](float level) {
            std::lock_guard lock(recorder.mutex);
            recorder.levels.append(level);
        };
        return c;
    }

    // Stops and spins the main loop until the run has completed.
    void stopAndWait(DictationCoordinator& c) {
        bool done = false;
        c.stopRecordingAndTranscribe([&done] { done = true; });
        QElapsedTimer timer;
        timer.start();
        while (!done && timer.elapsed() < 10000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        ASSERT_TRUE(done);
    }

    QByteArray pcm(int bytes) {
        QByteArray data(bytes, Qt::Uninitialized);
        for (int i = 0; i < bytes; ++i) {
            data[i] = static_cast<char>(i * 7);
        }
        return data;
    }
};

} // namespace

TEST(WavFile, HeaderDescribesThePcm) {
    const QByteArray pcm(32000, 'x');
    const QByteArray wav = DictationCoordinator::buildWAVFile(pcm);
    ASSERT_EQ(wav.size(), 32044);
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

    const QByteArray empty = DictationCoordinator::buildWAVFile({});
    EXPECT_EQ(empty.size(), 44);
}

TEST_F(CoordinatorTest, SuccessfulRunInsertsTheTrimmedTranscriptOnTheMainThread) {
    transcriber->answer = [](const TranscriptionCall&) {
        return Result<QString>(QString(" \n hello there\t\u2029"));
    };
    ASSERT_FALSE(coordinator->startRecording());
    EXPECT_TRUE(coordinator->isRunning());
    capture->deliver(pcm(1000), 0.3f);
    capture->deliver(pcm(600), 0.7f);
    stopAndWait(*coordinator);

    EXPECT_EQ(recorder.snapshot(), (QStringList{"transcribing:true", "transcribing:false"}));
    EXPECT_EQ(recorder.levels, (QList<float>{0.3f, 0.7f}));
    EXPECT_EQ(inserter->inserted, QStringList{"hello there"});
    ASSERT_EQ(inserter->threads.size(), 1);
    EXPECT_EQ(inserter->threads.front(), QCoreApplication::instance()->thread());
    EXPECT_FALSE(coordinator->isRunning());
    EXPECT_EQ(capture->stops.load(), 1);

    ASSERT_EQ(transcriber->calls.size(), 1);
    const auto& call = transcriber->calls.front();
    EXPECT_EQ(call.apiKey, "groq-key");
    EXPECT_EQ(call.language, "en");
    EXPECT_EQ(call.model, TranscriptionModel::whisperTurbo);
    EXPECT_EQ(call.audioData, DictationCoordinator::buildWAVFile(pcm(1000) + pcm(600)));
    EXPECT_TRUE(postProcessor->calls.isEmpty());
}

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
        postProcessor->calls.clear();
        inserter->inserted.clear();
        transcriber->calls.clear();
        settings.postProcessingEnabled = true;
        settings.useGemini = c.useGemini;
        settings.postProcessingModel = PostProcessingModel::llama33Versatile;
        workspace->app = c.app;
        ASSERT_FALSE(coordinator->startRecording());
        capture->deliver(pcm(64));
        stopAndWait(*coordinator);
        ASSERT_EQ(postProcessor->calls.size(), 1);
        const auto& call = postProcessor->calls.front();
        EXPECT_EQ(call.gemini, c.useGemini);
        EXPECT_EQ(call.apiKey, c.expectedKey);
        EXPECT_EQ(call.targetAppName, c.expectedTarget);
        EXPECT_EQ(call.transcript, "hello world");
        EXPECT_EQ(call.systemPrompt, "Prompt");
        if (!c.useGemini) {
            EXPECT_EQ(call.model, PostProcessingModel::llama33Versatile);
        }
        EXPECT_EQ(transcriber->calls.front().apiKey, "groq-key");
        EXPECT_EQ(inserter->inserted, QStringList{"[hello world]"});
    }
}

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
        transcriber->answer = [&c](const TranscriptionCall&) {
            return c.transcriptionError ? Result<QString>(*c.transcriptionError)
                                        : Result<QString>(c.transcript);
        };
        postProcessor->answer = [&c](const PostProcessingCall& call) {
            return c.postProcessingError ? Result<QString>(*c.postProcessingError)
                                         : Result<QString>(call.transcript);
        };
        ASSERT_FALSE(coordinator->startRecording());
        capture->deliver(pcm(64));
        stopAndWait(*coordinator);
        EXPECT_EQ(recorder.snapshot(), c.expectedEvents);
        EXPECT_EQ(!inserter->inserted.isEmpty(), c.inserted);
    }
}

TEST_F(CoordinatorTest, StopWithoutAudioReportsOnlyNoAudio) {
    ASSERT_FALSE(coordinator->startRecording());
    stopAndWait(*coordinator);
    EXPECT_EQ(recorder.snapshot(), QStringList{"error:No audio recorded."});
    EXPECT_TRUE(transcriber->calls.isEmpty());
}

TEST_F(CoordinatorTest, IdleStopAndCancelDoNothing) {
    stopAndWait(*coordinator); // completion still arrives
    coordinator->cancelRecording();
    EXPECT_TRUE(recorder.snapshot().isEmpty());
    EXPECT_EQ(capture->stops.load(), 0);
}

TEST_F(CoordinatorTest, StartWhileRecordingAndFailedStart) {
    ASSERT_FALSE(coordinator->startRecording());
    ASSERT_FALSE(coordinator->startRecording());
    EXPECT_EQ(capture->starts.load(), 1);
    coordinator->cancelRecording();
    EXPECT_FALSE(coordinator->isRunning());

    capture->failure = Error(DictationError::audioFormatCreationFailed());
    const auto error = coordinator->startRecording();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message(), "Could not configure audio capture.");
    EXPECT_FALSE(coordinator->isRunning());
    EXPECT_TRUE(recorder.snapshot().isEmpty());
}

TEST_F(CoordinatorTest, CancelDropsTheAudio) {
    ASSERT_FALSE(coordinator->startRecording());
    capture->deliver(pcm(500));
    coordinator->cancelRecording();
    EXPECT_EQ(capture->stops.load(), 1);
    ASSERT_FALSE(coordinator->startRecording());
    capture->deliver(pcm(10));
    stopAndWait(*coordinator);
    ASSERT_EQ(transcriber->calls.size(), 1);
    EXPECT_EQ(transcriber->calls.front().audioData.size(), 44 + 10);
}

TEST_F(CoordinatorTest, LateChunkNeverJoinsAWavAndIsClearedAtNextStart) {
    ASSERT_FALSE(coordinator->startRecording());
    capture->deliver(pcm(100));
    auto lateChunk = capture->chunkHandler;
    stopAndWait(*coordinator);
    lateChunk(pcm(300)); // arrives after the stop took the buffer

    ASSERT_FALSE(coordinator->startRecording());
    capture->deliver(pcm(20));
    stopAndWait(*coordinator);
    ASSERT_EQ(transcriber->calls.size(), 2);
    EXPECT_EQ(transcriber->calls[0].audioData.size(), 44 + 100);
    EXPECT_EQ(transcriber->calls[1].audioData.size(), 44 + 20);
}

TEST_F(CoordinatorTest, OverlappingRunsEachInsertTheirOwnText) {
    std::binary_semaphore releaseFirst(0);
    transcriber->answer = [&releaseFirst](const TranscriptionCall& call) {
        if (call.audioData.size() == 44 + 100) {
            releaseFirst.acquire(); // the first upload is still in flight when the second run starts
            return Result<QString>(QString("first"));
        }
        return Result<QString>(QString("second"));
    };
    bool firstDone = false;
    ASSERT_FALSE(coordinator->startRecording());
    capture->deliver(pcm(100));
    coordinator->stopRecordingAndTranscribe([&firstDone] { firstDone = true; });

    // The first run's worker owns the recording once it has stopped the capture.
    QElapsedTimer timer;
    timer.start();
    while (coordinator->isRunning() && timer.elapsed() < 5000) {
        QThread::msleep(1);
    }
    ASSERT_FALSE(coordinator->startRecording());
    capture->deliver(pcm(200));
    stopAndWait(*coordinator);
    EXPECT_EQ(inserter->inserted, QStringList{"second"});

    releaseFirst.release();
    while (!firstDone && timer.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    EXPECT_EQ(inserter->inserted, (QStringList{"second", "first"}));
}

TEST_F(CoordinatorTest, AudioPastTheWavLimitIsDroppedAndTheRestKept) {
    auto limited = make(1000);
    ASSERT_FALSE(limited->startRecording());
    capture->deliver(pcm(600));
    capture->deliver(pcm(601)); // only whole samples of what still fits
    capture->deliver(pcm(600));
    stopAndWait(*limited);
    ASSERT_EQ(transcriber->calls.size(), 1);
    EXPECT_EQ(transcriber->calls.front().audioData.size(), 44 + 1000);
    EXPECT_EQ(transcriber->calls.front().audioData.mid(44, 600), pcm(600));
}

TEST_F(CoordinatorTest, SettingsAreReadWhenTheStopBegins) {
    settings.language = LanguageOption::german;
    settings.transcriptionModel = TranscriptionModel::whisperV3;
    ASSERT_FALSE(coordinator->startRecording());
    capture->deliver(pcm(8));
    stopAndWait(*coordinator);
    EXPECT_EQ(transcriber->calls.front().language, "de");
    EXPECT_EQ(transcriber->calls.front().model, TranscriptionModel::whisperV3);
}

TEST_F(CoordinatorTest, StartDuringAStopWaitsForTheOldCaptureToStop) {
    std::binary_semaphore stopEntered(0);
    std::binary_semaphore releaseStop(0);
    capture->stopHook = [&] {
        stopEntered.release();
        releaseStop.acquire();
    };
    ASSERT_FALSE(coordinator->startRecording());
    capture->deliver(pcm(100));
    bool firstDone = false;
    coordinator->stopRecordingAndTranscribe([&firstDone] { firstDone = true; });
    stopEntered.acquire(); // the stop is inside stopCapture now
    capture->stopHook = nullptr;

    std::thread releaser([&releaseStop] {
        QThread::msleep(50);
        releaseStop.release();
    });
    ASSERT_FALSE(coordinator->startRecording()); // must not clear the first recording's audio
    releaser.join();
    EXPECT_TRUE(coordinator->isRunning());
    capture->deliver(pcm(30));
    stopAndWait(*coordinator);
    QElapsedTimer timer;
    timer.start();
    while (!firstDone && timer.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    ASSERT_EQ(transcriber->calls.size(), 2);
    QList<qsizetype> sizes{transcriber->calls[0].audioData.size(), transcriber->calls[1].audioData.size()};
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (QList<qsizetype>{44 + 30, 44 + 100}));
    EXPECT_EQ(capture->stops.load(), 2);
}
