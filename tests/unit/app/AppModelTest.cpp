/*
 * Drives an AppModel built on fakes and checks what a user would notice: error messages,
 * permission flags, the recording and transcribing states, the island and the inserted text. A
 * test sets up the rig, builds the model and then fires the callbacks that the fakes were handed.
 * The model handles those callbacks later, from the event loop, so the tests settle or wait before
 * they look. The rig's journal keeps the order of outward effects, while counters and lists on the
 * single fakes hold the rest. Faults that construction itself meets, such as an unreadable
 * keyring, must be set before the model is built.
 */
#include "support/AppModelRig.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMutex>
#include <QSignalSpy>
#include <QThread>

#include <thread>

using namespace talvex;
using namespace talvex::fakes;
using talvex::testsupport::settle;
using talvex::testsupport::waitUntil;
using namespace std::chrono_literals;

namespace {

// The message constants are plain char strings, so they are decoded as UTF-8 to compare with the
// model's QString.
QString msg(const char* text) {
    return QString::fromUtf8(text);
}

// What matters here is that it is not empty: a recording with nothing delivered ends in an error
// instead of an upload.
const QByteArray someAudio(3200, '\x01');

// The rig is declared before the model, so the model is destroyed first, while the rig and its
// journal still exist.
class AppModelTest : public ::testing::Test {
protected:
    Rig rig;
    std::unique_ptr<AppModel> model;

    // Kept apart from the fixture's construction so that a test can seed settings and make fakes
    // fail first. A second call constructs the new model before the old one is destroyed, with
    // both on the same rig; a test that builds repeatedly resets the model in between.
    void build() { model = std::make_unique<AppModel>(rig.dependencies()); }
    // Without a stored key a key-down ends at the request to add one, so tests that need the
    // microphone or a recording build the model this way.
    void buildWithKey() {
        rig.seedApiKey(QStringLiteral("gsk_good"));
        build();
    }
    // Settles instead of waiting for a state, because callers also use it for key-downs that must
    // start nothing, and there a wait for isDictating would run to its timeout.
    void pressShortcut() {
        rig.hotKeys->keyDown();
        settle();
    }
    // A key-down that is expected to start a recording.
    void startRecording() {
        rig.hotKeys->keyDown();
        // A fatal assertion returns from this helper alone: the failure is recorded and the
        // calling test goes on with its next line.
        ASSERT_TRUE(waitUntil([&] { return model->isDictating(); }));
    }
    void releaseShortcut() {
        rig.hotKeys->keyUp();
        settle();
    }
    void pressEscape() {
        rig.escape->escape();
        settle();
    }
    // Both conditions are needed. While recording, isTranscribing is false too, but the island is
    // still visible; it is hidden when the dictation has ended. The result is false on timeout, so
    // callers must assert it.
    bool stopFinished() {
        return waitUntil([&] { return !model->isTranscribing() && !rig.island->visible; });
    }
};

// --- Construction ---------------------------------------------------------------------------------------

TEST_F(AppModelTest, ConstructionLoadsRegistersAndStartsTheEscapeMonitorInOrder) {
    // The stored key code 49 has to come back in the registered shortcut below, which proves that
    // the settings were loaded before the registration.
    rig.store->setValue(QStringLiteral("app.hotKey"),
                        QByteArray(R"({"keyCode":49,"modifiers":4096,)"
                                   R"("isFnKey":false,"isModifierOnly":false})"));
    build();
    const QStringList& log = rig.journal.entries;
    // indexOf finds the first occurrence, so a permission asked again later does not move its
    // place. Each check compares two neighbours, and the chain of five fixes the whole order from
    // the login item to the Escape monitor.
    const auto at = [&](const char* entry) { return log.indexOf(QString::fromLatin1(entry)); };
    EXPECT_LT(at("login item"), at("mic?"));
    EXPECT_LT(at("mic?"), at("accessibility?"));
    EXPECT_LT(at("accessibility?"), at("input monitoring?"));
    EXPECT_LT(at("input monitoring?"), at("register"));
    EXPECT_LT(at("register"), at("escape monitor started"));
    ASSERT_TRUE(rig.hotKeys->registered.has_value());
    EXPECT_EQ(rig.hotKeys->registered->keyCode, 49u);
    EXPECT_TRUE(model->hasMicrophonePermission());
    EXPECT_TRUE(model->hasAccessibilityPermission());
    EXPECT_TRUE(model->hasInputMonitoringPermission());
    EXPECT_FALSE(model->hasErrorMessage());
    EXPECT_FALSE(model->isPermissionPollRunning()); // only the delegate or the popover start it
}

TEST_F(AppModelTest, WithoutInputMonitoringNoShortcutIsRegisteredButEscapeStillStarts) {
    rig.keySource->access = false;
    build();
    // Neither call is expected: without the grant the model leaves the shortcut monitor alone. It
    // raises no error for this either, because a missing permission is reported through the
    // permission flags.
    EXPECT_EQ(rig.journal.count(QStringLiteral("register")), 0);
    EXPECT_EQ(rig.journal.count(QStringLiteral("unregister")), 0);
    EXPECT_TRUE(rig.escape->started);
    EXPECT_FALSE(model->hasErrorMessage());
}

TEST_F(AppModelTest, FailedRegistrationShowsADismissedMessage) {
    rig.hotKeys->registrationWorks = false;
    build();
    EXPECT_EQ(model->errorMessage(), msg(messages::hotKeyRegistrationFailed));
    // This message is on the dismissal timer, unlike the one for an unreadable keyring. The 2000
    // is an upper bound; the wait ends as soon as the message is gone.
    EXPECT_TRUE(waitUntil([&] { return !model->hasErrorMessage(); }, 2000));
}

TEST_F(AppModelTest, UnreadableKeyringIsReportedAndTheMessageStays) {
    rig.credentials->failing = true;
    build();
    EXPECT_EQ(model->errorMessage(), msg(messages::keyringReadFailed));
    // Two dismissal periods pass, so a message that was on the timer would be gone by the second
    // check.
    settle(rig.timings.errorDismissal.count() * 2);
    EXPECT_EQ(model->errorMessage(), msg(messages::keyringReadFailed));
}

TEST_F(AppModelTest, MissingServicesMeanNoPermissionsAndNoCrash) {
    // Just the settings store and the credentials are given; every other dependency is empty. A
    // permission whose service is missing has to read as not granted.
    AppModel bare(
        AppModelDependencies{rig.store, rig.credentials, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}});
    EXPECT_FALSE(bare.hasMicrophonePermission());
    EXPECT_FALSE(bare.hasAccessibilityPermission());
    EXPECT_FALSE(bare.hasInputMonitoringPermission());
    EXPECT_EQ(bare.settingsWindowManager(), nullptr);
    // With no window manager there is no window to open, yet the permission poll still starts.
    bare.openSettings();
    EXPECT_TRUE(bare.isPermissionPollRunning());
    bare.requestPermissions();
    // Lets work queued by the calls above run while the model exists, so that a deferred use of a
    // missing service would show up here.
    settle();
}

// --- Dictation ------------------------------------------------------------------------------------------

TEST_F(AppModelTest, BlankKeyAtKeyDownAsksForTheKeyWithoutReadingPermissions) {
    // Three spaces count as no key at all, so the check has to look past mere non-emptiness.
    rig.seedApiKey(QStringLiteral("   "));
    build();
    // Construction asks for the microphone permission itself. Clearing the journal makes the count
    // of zero below speak of the key-down alone.
    rig.journal.entries.clear();
    pressShortcut();
    EXPECT_EQ(model->errorMessage(), msg(messages::addApiKey));
    EXPECT_EQ(rig.journal.count(QStringLiteral("mic?")), 0);
    EXPECT_EQ(rig.capture->starts.load(), 0);
    EXPECT_FALSE(model->isDictating());
}

// The accessibility bus takes text without a keystroke grant (a desktop that asks for one first): the
// recording goes on, and a text that found no way in says what to allow.
TEST_F(AppModelTest, WithoutKeystrokeAccessTheDictationStillRunsAndAFailedInsertionSaysWhatToAllow) {
    rig.poster->access = false;
    // With post-processing off, the transcriber's answer reaches the inserter unchanged and can be
    // compared word for word.
    rig.store->setValue(QStringLiteral("llm.postProcessingEnabled"), false);
    buildWithKey();
    rig.transcriber->answer = [](const fakes::TranscriptionCall&) {
        return Result<QString>(QStringLiteral("through the bus"));
    };
    startRecording();
    rig.capture->deliver(someAudio, 0.5f);
    releaseShortcut();
    ASSERT_TRUE(stopFinished());
    EXPECT_EQ(rig.inserter->inserted, QStringList{QStringLiteral("through the bus")});
    EXPECT_FALSE(model->hasErrorMessage());
    EXPECT_EQ(rig.journal.count(QStringLiteral("prompt accessibility")), 0) << "no dialog over the target";

    // Now the inserter refuses the text as well. The text is kept as undelivered instead of being
    // lost, and because keystrokes are not allowed the message names that cause.
    rig.inserter->accept = false;
    startRecording();
    rig.capture->deliver(someAudio, 0.5f);
    releaseShortcut();
    ASSERT_TRUE(stopFinished());
    EXPECT_EQ(model->errorMessage(), msg(messages::keystrokesNotAllowed));
    EXPECT_EQ(model->undeliveredText(), QStringLiteral("through the bus"));
}

TEST_F(AppModelTest, RefusedMicrophoneAtKeyDownShowsTheMessage) {
    rig.microphone->available = false;
    buildWithKey();
    pressShortcut();
    EXPECT_EQ(model->errorMessage(), msg(messages::microphoneRequired));
    // The microphone permission is checked before capture is touched, so a refusal leaves the
    // start count at 0.
    EXPECT_EQ(rig.capture->starts.load(), 0);
    EXPECT_FALSE(model->isDictating());
}

TEST_F(AppModelTest, CaptureFailureShowsItsDescriptionAndHidesTheIsland) {
    rig.capture->failure = Error::platform(QStringLiteral("Connection refused"));
    buildWithKey();
    pressShortcut();
    EXPECT_EQ(model->errorMessage(), QStringLiteral("Connection refused"));
    EXPECT_FALSE(model->isDictating());
    // The island is taken down again, and the start sound is missing because it belongs to a
    // recording that really began.
    EXPECT_EQ(rig.journal.count(QStringLiteral("island hide")), 1);
    EXPECT_EQ(rig.journal.count(QStringLiteral("sound Tink")), 0);
}

TEST_F(AppModelTest, FullDictationGoesIdleRecordingTranscribingIdleAndInsertsTheText) {
    rig.store->setValue(QStringLiteral("llm.postProcessingEnabled"), false);
    buildWithKey();
    // The transcriber's answer blocks on this mutex, which holds the model in its transcribing
    // state for as long as the test likes. That works because the answer runs on another thread;
    // on the test's own thread the release below would block for good.
    QMutex gate;
    gate.lock();
    rig.transcriber->answer = [&](const fakes::TranscriptionCall&) {
        QMutexLocker wait(&gate); // held while the test looks at the transcribing state
        return Result<QString>(QStringLiteral("hello world"));
    };
    // Created after the model and before the first key-down, so it sees the changes of this one
    // recording and nothing else.
    QSignalSpy dictating(model.get(), &AppModel::isDictatingChanged);

    startRecording();
    EXPECT_FALSE(model->isTranscribing());
    EXPECT_TRUE(rig.island->visible);
    // The start sound comes last, after the island and the capture have been started.
    EXPECT_EQ(rig.journal.entries.last(), QStringLiteral("sound Tink"));

    // Levels are delivered from a thread other than the model's. The join shows that deliver has
    // returned, but the level is still queued for the model, so settle has to run before the
    // values are read.
    std::thread audioThread([&] { rig.capture->deliver(someAudio, 0.7f); });
    audioThread.join();
    settle();
    EXPECT_FLOAT_EQ(model->audioLevel(), 0.7f);
    EXPECT_FLOAT_EQ(rig.island->level, 0.7f);

    pressShortcut(); // a key-down while recording is ignored
    EXPECT_EQ(rig.capture->starts.load(), 1);

    releaseShortcut();
    EXPECT_FALSE(model->isDictating());
    EXPECT_TRUE(model->isTranscribing());
    EXPECT_TRUE(rig.island->transcribing);
    EXPECT_TRUE(rig.island->visible);
    EXPECT_EQ(rig.journal.count(QStringLiteral("sound Pop")), 1);

    // Up to here the answer could not return, so the checks above saw the transcribing state
    // without a race.
    gate.unlock();
    ASSERT_TRUE(stopFinished());
    EXPECT_EQ(rig.inserter->inserted, QStringList{QStringLiteral("hello world")});
    EXPECT_FLOAT_EQ(model->audioLevel(), 0.7f); // keeps its last value
    EXPECT_FALSE(model->hasErrorMessage());
    // One change to true at the start and one to false at the release. The ignored second key-down
    // must not have added another.
    ASSERT_EQ(dictating.size(), 2);
    EXPECT_TRUE(dictating.at(0).at(0).toBool());
    EXPECT_FALSE(dictating.at(1).at(0).toBool());
}

TEST_F(AppModelTest, KeyUpWhileIdleDoesNothing) {
    buildWithKey();
    rig.journal.entries.clear();
    releaseShortcut();
    // An empty journal covers every effect the fakes record: no sound, no island call, no
    // permission question.
    EXPECT_TRUE(rig.journal.entries.isEmpty());
    EXPECT_FALSE(model->isTranscribing());
}

TEST_F(AppModelTest, EscapeWhileRecordingDropsTheAudio) {
    buildWithKey();
    startRecording();
    rig.capture->deliver(someAudio);
    settle();
    pressEscape();
    EXPECT_FALSE(model->isDictating());
    EXPECT_FALSE(model->isTranscribing());
    EXPECT_FALSE(rig.island->visible);
    // Cancelling plays the same stop sound as a normal release, so what tells the two apart is
    // that nothing is uploaded or inserted.
    EXPECT_EQ(rig.journal.count(QStringLiteral("sound Pop")), 1);
    EXPECT_EQ(rig.capture->stops.load(), 1);
    releaseShortcut(); // the release that follows finds nothing to stop
    // Extra time for an upload started by mistake to reach the transcriber before its list is
    // checked.
    settle(100);
    EXPECT_TRUE(rig.transcriber->calls.isEmpty());
    EXPECT_TRUE(rig.inserter->inserted.isEmpty());
    EXPECT_EQ(rig.journal.count(QStringLiteral("sound Pop")), 1);
}

TEST_F(AppModelTest, EscapeAndKeysWhileTranscribingAreIgnored) {
    rig.store->setValue(QStringLiteral("llm.postProcessingEnabled"), false);
    buildWithKey();
    QMutex gate;
    gate.lock();
    rig.transcriber->answer = [&](const fakes::TranscriptionCall&) {
        QMutexLocker wait(&gate); // held until the test has pressed its keys
        return Result<QString>(QStringLiteral("kept"));
    };
    startRecording();
    rig.capture->deliver(someAudio);
    settle();
    releaseShortcut();
    ASSERT_TRUE(waitUntil([&] { return model->isTranscribing(); }));
    // The release has already played the stop sound, so its count is taken here and the later
    // comparison speaks only of the keys pressed in between.
    const int popsBefore = rig.journal.count(QStringLiteral("sound Pop"));
    pressEscape();
    pressShortcut();
    releaseShortcut();
    EXPECT_TRUE(model->isTranscribing());
    EXPECT_FALSE(model->isDictating());
    EXPECT_EQ(rig.capture->starts.load(), 1);
    EXPECT_EQ(rig.journal.count(QStringLiteral("sound Pop")), popsBefore);
    gate.unlock();
    ASSERT_TRUE(stopFinished());
    EXPECT_EQ(rig.inserter->inserted, QStringList{QStringLiteral("kept")});
}

TEST_F(AppModelTest, PipelineErrorReturnsToIdleAndHidesTheIsland) {
    buildWithKey();
    startRecording();
    releaseShortcut(); // nothing was delivered
    ASSERT_TRUE(stopFinished());
    // Releasing without audio is reported by the pipeline itself.
    EXPECT_EQ(model->errorMessage(), QStringLiteral("No audio recorded."));
    EXPECT_FALSE(model->isDictating());
    EXPECT_FALSE(model->isTranscribing());
    // There is no recording worth sending again, so this message goes away by itself; after a
    // failed upload it would stay beside its Retry.
    EXPECT_TRUE(waitUntil([&] { return !model->hasErrorMessage(); }, 2000));
}

TEST_F(AppModelTest, ReleaseBeforeTheMicrophoneAnswerLeavesTheRecordingRunning) {
    buildWithKey();
    // Both reports arrive before any of their work items ran: the release is handled while the microphone
    // answer is still pending, finds nothing recording and does nothing.
    rig.hotKeys->keyDown();
    rig.hotKeys->keyUp();
    EXPECT_TRUE(waitUntil([&] { return model->isDictating(); }));
    // A stop sound here would mean that the early release had ended the recording.
    EXPECT_EQ(rig.journal.count(QStringLiteral("sound Pop")), 0);
    rig.capture->deliver(someAudio);
    releaseShortcut();
    EXPECT_TRUE(stopFinished());
    EXPECT_EQ(rig.inserter->inserted.size(), 1);
}

TEST_F(AppModelTest, HandlersRunAfterTheCallbackReturned) {
    buildWithKey();
    rig.hotKeys->keyDown();
    // Read before the event loop has run again: keyDown may only queue the work, so capture cannot
    // have started inside the callback.
    EXPECT_EQ(rig.capture->starts.load(), 0);
    EXPECT_FALSE(model->isDictating());
    EXPECT_TRUE(waitUntil([&] { return model->isDictating(); }));
}

TEST_F(AppModelTest, EveryAssignmentNotifiesEvenWithoutChange) {
    build();
    // The spies are attached after construction, so the notifications sent while building are not
    // counted.
    QSignalSpy microphone(model.get(), &AppModel::hasMicrophonePermissionChanged);
    QSignalSpy accessibility(model.get(), &AppModel::hasAccessibilityPermissionChanged);
    QSignalSpy inputMonitoring(model.get(), &AppModel::hasInputMonitoringPermissionChanged);
    QSignalSpy message(model.get(), &AppModel::errorMessageChanged);
    // Each refresh assigns all three permissions, so two refreshes give two signals apiece
    // although no value changed. Clearing an already empty message notifies in the same way.
    model->refreshPermissions();
    model->refreshPermissions();
    model->clearErrorMessage();
    model->clearErrorMessage();
    EXPECT_EQ(microphone.size(), 2);
    EXPECT_EQ(accessibility.size(), 2);
    EXPECT_EQ(inputMonitoring.size(), 2);
    EXPECT_EQ(message.size(), 2);
}

TEST_F(AppModelTest, LateReportsAfterTheModelIsGoneAreDropped) {
    buildWithKey();
    startRecording();
    // Copies of the callbacks, standing for a capture thread or a monitor that still holds them
    // when the model has been destroyed.
    auto level = rig.capture->levelHandler;
    auto keyDown = rig.hotKeys->keyDown;
    // The recording's level handler outlives its recording: a level still reaches the island.
    pressEscape();
    level(0.3f);
    // Exact comparison is fine here, since the same 0.3f literal is passed through without
    // arithmetic.
    ASSERT_TRUE(waitUntil([&] { return rig.island->level == 0.3f; }));

    model.reset();
    // Taken after the reset, because destroying the model may write journal entries of its own.
    // Only what follows counts as a late action.
    const qsizetype journalled = rig.journal.entries.size();
    const int starts = rig.capture->starts.load();
    // Differs from the 0.3 already shown, so a level that got through would be visible.
    level(0.7f);
    keyDown();
    settle();
    EXPECT_EQ(rig.island->level, 0.3f) << "a level reached the island after the model was gone";
    EXPECT_EQ(rig.capture->starts.load(), starts) << "a key press started a recording";
    const QStringList after = rig.journal.entries.mid(journalled);
    EXPECT_TRUE(after.isEmpty()) << "the model acted after it was gone: "
                                 << after.join(QStringLiteral(", ")).toStdString();
}

// --- Failed and lost recordings -------------------------------------------------------------------------

TEST_F(AppModelTest, ALostMicrophoneIsShownLikeOtherDictationErrorsAndWhatItRecordedIsInserted) {
    // The audio flag says whether anything was recorded before the loss. With audio the recording
    // is still uploaded and its text inserted; without it nothing is sent.
    struct Case {
        const char* reason;
        bool audio;
        QStringList inserted;
    };
    const Case cases[] = {
        {"The microphone was disconnected.", true, {QStringLiteral("hello world")}},
        {"The sound server stopped.", false, {}},
    };
    rig.store->setValue(QStringLiteral("llm.postProcessingEnabled"), false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        // All cases share one rig, so what the previous case left in the fakes is cleared here,
        // and the stop count at the end of the loop.
        rig.inserter->inserted.clear();
        rig.transcriber->calls.clear();
        buildWithKey();
        startRecording();
        if (c.audio) {
            rig.capture->deliver(someAudio);
        }
        // From the capture thread, as the sound server's reports come.
        std::thread([&] { rig.capture->end(QString::fromUtf8(c.reason)); }).join();
        ASSERT_TRUE(stopFinished());
        EXPECT_FALSE(model->isDictating());
        // The reason for the loss is what the user reads, also in the case without audio, where
        // "No audio recorded." would hide the cause.
        EXPECT_EQ(model->errorMessage(), QString::fromUtf8(c.reason));
        EXPECT_EQ(rig.inserter->inserted, c.inserted);
        EXPECT_EQ(rig.transcriber->calls.size(), c.audio ? 1 : 0);
        // The model stops the capture once even though the recording ended from the other side.
        EXPECT_EQ(rig.capture->stops.load(), 1);
        releaseShortcut(); // the user lets go afterwards: nothing more to stop
        EXPECT_EQ(rig.capture->stops.load(), 1);
        EXPECT_TRUE(waitUntil([&] { return !model->hasErrorMessage(); }, 2000)) << "dismissed by itself";
        model.reset();
        rig.capture->stops = 0;
    }
}

TEST_F(AppModelTest, AFailedDictationOffersRetryWhichSendsTheSameRecordingAgain) {
    rig.store->setValue(QStringLiteral("llm.postProcessingEnabled"), false);
    buildWithKey();
    QSignalSpy retry(model.get(), &AppModel::canRetryChanged);
    bool networkDown = true;
    QMutex gate;
    // The flag is read when the answer is given, so the same handler fails the first upload and
    // lets the retry succeed.
    rig.transcriber->answer = [&](const fakes::TranscriptionCall&) {
        QMutexLocker wait(&gate);
        return networkDown ? Result<QString>(Error::platform(QStringLiteral("The request timed out.")))
                           : Result<QString>(QStringLiteral("sent again"));
    };
    EXPECT_FALSE(model->canRetry());
    model->retryDictation(); // nothing kept: nothing happens
    settle();
    EXPECT_TRUE(rig.transcriber->calls.isEmpty());

    startRecording();
    rig.capture->deliver(someAudio);
    releaseShortcut();
    ASSERT_TRUE(stopFinished());
    EXPECT_EQ(model->errorMessage(), QStringLiteral("The request timed out."));
    EXPECT_TRUE(model->canRetry());
    // A lower bound, as assignments notify even when the value stays the same.
    EXPECT_GE(retry.size(), 1);
    settle(int(rig.timings.errorDismissal.count()) * 2);
    EXPECT_EQ(model->errorMessage(), QStringLiteral("The request timed out.")) << "stays with its Retry";

    networkDown = false;
    // Locked only now, because the first upload had to run through freely. From here the retry is
    // held so that its state can be seen.
    gate.lock();
    model->retryDictation();
    // No settle is needed: unlike a key press, retryDictation changes the state before it returns.
    EXPECT_FALSE(model->canRetry());
    EXPECT_FALSE(model->hasErrorMessage());
    EXPECT_TRUE(model->isTranscribing());
    EXPECT_TRUE(rig.island->visible);
    EXPECT_TRUE(rig.island->transcribing);
    pressShortcut(); // a key-down while the retry runs is ignored, as during any transcription
    EXPECT_EQ(rig.capture->starts.load(), 1);
    gate.unlock();
    ASSERT_TRUE(stopFinished());
    ASSERT_EQ(rig.transcriber->calls.size(), 2);
    // Equal audio in both calls shows that the kept recording was sent again, since no second
    // capture was started.
    EXPECT_EQ(rig.transcriber->calls[1].audioData, rig.transcriber->calls[0].audioData);
    EXPECT_EQ(rig.inserter->inserted, QStringList{QStringLiteral("sent again")});
    EXPECT_FALSE(model->canRetry());
    EXPECT_FALSE(model->hasErrorMessage());
}

TEST_F(AppModelTest, ANewRecordingReplacesTheOneKeptForRetry) {
    buildWithKey();
    rig.transcriber->answer = [](const fakes::TranscriptionCall&) {
        return Result<QString>(DictationError::serverError(QStringLiteral("Service unavailable")));
    };
    startRecording();
    rig.capture->deliver(someAudio);
    releaseShortcut();
    ASSERT_TRUE(stopFinished());
    ASSERT_TRUE(model->canRetry());

    startRecording();
    // The kept recording is dropped when the new one starts, not when the new one succeeds.
    // Cancelling the new one therefore does not bring the old one back.
    EXPECT_FALSE(model->canRetry());
    EXPECT_FALSE(model->hasErrorMessage()) << "the message went with its recording";
    pressEscape(); // cancelled: nothing kept either
    EXPECT_FALSE(model->canRetry());
    EXPECT_FALSE(model->dictationCoordinator().hasRecordingToRetry());
    model->retryDictation();
    settle();
    // Still the one upload of the first dictation: the retry found nothing to send.
    EXPECT_EQ(rig.transcriber->calls.size(), 1);
}

// --- Error display --------------------------------------------------------------------------------------

TEST_F(AppModelTest, ANewerMessageGetsItsFullPeriod) {
    build();
    const auto period = rig.timings.errorDismissal.count();
    QElapsedTimer clock;
    model->showError(QStringLiteral("first"), true);
    // Half of the first period is used up before the second message arrives. If its timer were not
    // restarted, the second message would vanish after the remaining half.
    settle(period / 2);
    model->showError(QStringLiteral("second"), true);
    clock.start();
    ASSERT_TRUE(waitUntil([&] { return !model->hasErrorMessage(); }, 3000));
    // Coarse timers may fire up to 5 % early.
    EXPECT_GE(clock.elapsed(), period * 95 / 100);
}

TEST_F(AppModelTest, AStayingMessageCancelsThePendingDismissal) {
    build();
    model->showError(QStringLiteral("first"), true);
    model->showError(QStringLiteral("stays"), false);
    // Long enough for the first message's timer to have fired if it were still pending.
    settle(rig.timings.errorDismissal.count() * 2);
    EXPECT_EQ(model->errorMessage(), QStringLiteral("stays"));
}

TEST_F(AppModelTest, AMessageClearedByAViewStaysClearedAndTheDismissalDoesNoHarm) {
    build();
    model->showError(QStringLiteral("first"), true);
    model->clearErrorMessage();
    // The period of the cleared message runs out during this wait, and the message must still be
    // empty afterwards.
    settle(rig.timings.errorDismissal.count() * 2);
    EXPECT_FALSE(model->hasErrorMessage());
}

} // namespace
