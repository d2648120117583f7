// Quitting in the middle of a dictation: the coordinator goes while its capture still delivers, while a
// worker uploads, and while an insertion waits for the main thread. Nothing it posted or handed out may
// run against it afterwards (the sanitizer build turns any such use into a failure).
#include "services/dictation/DictationCoordinator.h"

#include "models/UserSettings.h"
#include "support/CoordinatorParts.h"
#include "support/fakes/FakeCredentialStore.h"
#include "support/fakes/FakePipeline.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <atomic>
#include <semaphore>
#include <thread>

using namespace talvex;
using namespace talvex::fakes;

namespace {

void drainMainThread() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents();
    }
}

class CoordinatorShutdown : public ::testing::Test, protected CoordinatorParts {
protected:
    std::atomic<bool> completed{false};

    std::unique_ptr<DictationCoordinator> make() {
        settings.apiKey = QStringLiteral("groq-key");
        settings.postProcessingEnabled = false;
        auto coordinator = std::make_unique<DictationCoordinator>(settings, services());
        coordinator->onError = [](const QString&) {};
        coordinator->onTranscribing = [](bool) {};
        coordinator->onAudioLevel = [](float) {};
        return coordinator;
    }

    static void quit(std::unique_ptr<DictationCoordinator>& coordinator) { coordinator.reset(); }
};

TEST_F(CoordinatorShutdown, QuitWhileRecordingLeavesTheCaptureNothingToReach) {
    auto coordinator = make();
    ASSERT_TRUE(coordinator->startRecording().ok());
    capture->deliver(QByteArray(3200, 'a'));
    quit(coordinator);
    // The capture thread may deliver once more before the capture service itself goes.
    capture->deliver(QByteArray(3200, 'a'));
    capture->end(QStringLiteral("The microphone was disconnected."));
    drainMainThread();
    EXPECT_TRUE(inserter->inserted.isEmpty());
}

TEST_F(CoordinatorShutdown, QuitWhileTranscribingDropsTheRunsResult) {
    std::binary_semaphore uploading(0);
    std::binary_semaphore answer(0);
    transcriber->answer = [&](const TranscriptionCall&) {
        uploading.release();
        answer.acquire();
        return Result<QString>(QStringLiteral("late text"));
    };
    auto coordinator = make();
    ASSERT_TRUE(coordinator->startRecording().ok());
    capture->deliver(QByteArray(3200, 'a'));
    coordinator->stopRecordingAndTranscribe([this] { completed = true; });
    uploading.acquire();
    // The upload ends while the coordinator is being torn down, as an aborted one does.
    std::thread answering([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        answer.release();
    });
    quit(coordinator);
    answering.join();
    drainMainThread();
    EXPECT_TRUE(inserter->inserted.isEmpty());
    EXPECT_FALSE(completed.load());
}

TEST_F(CoordinatorShutdown, QuitWhileAnInsertionWaitsForTheMainThreadDropsIt) {
    std::binary_semaphore transcribed(0);
    transcriber->answer = [&](const TranscriptionCall&) {
        transcribed.release();
        return Result<QString>(QStringLiteral("late text"));
    };
    auto coordinator = make();
    ASSERT_TRUE(coordinator->startRecording().ok());
    capture->deliver(QByteArray(3200, 'a'));
    coordinator->stopRecordingAndTranscribe([this] { completed = true; });
    transcribed.acquire();
    // The worker posts the insertion to this (main) thread and waits for it; this thread quits instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    quit(coordinator);
    drainMainThread();
    EXPECT_TRUE(inserter->inserted.isEmpty());
    EXPECT_FALSE(completed.load());
}

// The insertion has begun and its outcome is still to come (a paste waiting for its application): the
// quit releases the waiting worker, and the outcome told afterwards reaches nothing.
TEST_F(CoordinatorShutdown, QuitWhileAnInsertionWaitsForItsOutcome) {
    inserter->outcomeLater = true;
    auto coordinator = make();
    ASSERT_TRUE(coordinator->startRecording().ok());
    capture->deliver(QByteArray(3200, 'a'));
    coordinator->stopRecordingAndTranscribe([this] { completed = true; });
    for (int i = 0; i < 1000 && !inserter->outcome; ++i) {
        drainMainThread();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(inserter->outcome) << "the insertion never began";
    quit(coordinator);
    std::exchange(inserter->outcome, nullptr)(false);
    drainMainThread();
    EXPECT_FALSE(completed.load());
}

// The worker fetches the main-thread context and posts to it while the main thread may be deleting it:
// repeated quits at the moment a run finishes, so a post that races the teardown gets its chance.
TEST_F(CoordinatorShutdown, QuitAsARunFinishesNeverPostsToTheGoneCoordinator) {
    for (int round = 0; round < 300; ++round) {
        std::binary_semaphore transcribing(0);
        transcriber->answer = [&](const TranscriptionCall&) {
            transcribing.release();
            return Result<QString>(QStringLiteral("text"));
        };
        auto coordinator = make();
        ASSERT_TRUE(coordinator->startRecording().ok());
        capture->deliver(QByteArray(320, 'a'));
        coordinator->stopRecordingAndTranscribe([this] { completed = true; });
        transcribing.acquire();
        quit(coordinator);
        drainMainThread();
        ASSERT_FALSE(completed.load()) << "round " << round;
    }
    EXPECT_TRUE(inserter->inserted.isEmpty());
}

} // namespace
