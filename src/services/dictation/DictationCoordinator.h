#pragma once

#include "services/Pipeline.h"
#include "services/dictation/RecordedPcm.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QThreadPool;

namespace talvex {

class UserSettings;
class Workspace;

// How a recording is sent to the transcription service, in bytes of 16 kHz mono 16-bit PCM (32 000 a
// second).
struct UploadLimits {
    // The largest WAV file sent in one upload. The service refuses files over 25 MB; the margin leaves room
    // for the form's other fields, should the bound apply to the whole request.
    qsizetype maximumFileBytes = 25'000'000 - 64 * 1024;
    // A recording over that goes in parts of at most ten minutes...
    qsizetype partBytes = 10 * 60 * 32'000;
    // ...each cut at the quietest moment of the last thirty seconds before its end.
    qsizetype cutSearchBytes = 30 * 32'000;
};

// Runs one dictation from the start of recording to the inserted text: accumulates the PCM that capture
// delivers, sends it for transcription when recording ends (in parts when it is too large for one upload),
// and runs post-processing and insertion. Reports only through its callbacks.
//
// The recording of a run that fails at transcription or post-processing stays in memory until the next
// recording starts, so that it can be sent again.
class DictationCoordinator {
public:
    struct Services {
        std::shared_ptr<AudioCapture> audioCapture;
        std::shared_ptr<Transcriber> transcriber;
        std::shared_ptr<PostProcessor> postProcessor;
        std::shared_ptr<TextInserter> insertionService;
        std::shared_ptr<Workspace> workspace; // may be null: the target is then "Unknown App"
        // Whether a recording holds speech (`speech::hasSpeech`); one without is kept for "Retry" and not
        // sent. Unset: every recording is sent.
        std::function<bool(QByteArrayView pcm)> hasSpeech;
    };

    // Largest PCM a WAV file can describe: both size fields are 32-bit, the RIFF one holds 36 + n.
    static constexpr qsizetype maximumPCMBytes = 4294967258; // even, so only whole samples are kept
    static constexpr qsizetype wavHeaderBytes = 44;
    // What the user reads when the text reached no application.
    static constexpr const char* unableToInsertMessage = "Unable to insert text in current app.";
    // What the user reads when a recording held no speech and was not sent (it is kept for "Retry").
    static constexpr const char* noSpeechMessage = "No speech was detected.";

    // Constructed on the main thread; insertion and the end of every stop run there.
    DictationCoordinator(UserSettings& settings, Services services, qsizetype pcmLimit = maximumPCMBytes,
                         UploadLimits uploadLimits = {});
    ~DictationCoordinator();

    std::function<void(float)> onAudioLevel;
    std::function<void(const QString&)> onError;
    std::function<void(bool)> onTranscribing;
    // The microphone went away during a recording (the reason is readable). Comes from the capture
    // thread, after the last audio it recorded; the recording goes on until it is stopped or cancelled.
    std::function<void(const QString& reason)> onRecordingLost;
    // The final text of a run that no way of insertion could deliver, just before the error that says
    // so; the user must still be able to get at it. On the main thread.
    std::function<void(const QString& text)> onUndelivered;
    // The final text of every run that reached insertion, the application it was meant for and whether it
    // got there; on the main thread, once the insertion is over (before onUndelivered).
    std::function<void(const QString& text, const QString& targetAppName, bool inserted)> onResult;

    // Nothing on success (or when already recording); the capture's error otherwise. A recording kept from
    // a failed run is dropped once the new one has started.
    Result<void> startRecording();
    // Moves to a worker at once and returns. `completion`, when set, runs on the main thread once the run
    // is over, whatever its outcome (at once when nothing was recording).
    void stopRecordingAndTranscribe(std::function<void()> completion = {});
    void cancelRecording();

    // Whether a failed run's recording is kept for another try.
    bool hasRecordingToRetry() const;
    // Sends the kept recording again, with the settings of now, as a stop would: on a worker, `completion`
    // on the main thread when the run is over. False, and nothing runs, when no recording is kept.
    bool retryTranscription(std::function<void()> completion = {});

    bool isRunning() const { return isRunning_.load(); }

    static QByteArray buildWAVFile(const QByteArray& pcm);
    // The 44 bytes in front of `pcmBytes` of PCM that make them a WAV file.
    static QByteArray wavHeader(qsizetype pcmBytes);
    // Where a recording is cut for upload: the offset at which each part ends, the last one being the end
    // of the recording. A single part when the whole recording fits one upload.
    static QList<qsizetype> partEnds(QByteArrayView pcm, const UploadLimits& limits);

    // Waits for every stop that is still running (tests and shutdown).
    void waitForIdle();

private:
    struct PcmBuffer;
    struct RunSettings;
    struct Recording;
    RunSettings currentRunSettings() const;
    QString targetAppName() const;
    void startRun(Recording recording, std::function<void()> completion);
    // `checkForSpeech`: a recording without speech is kept, not sent; a retry sends it all the same.
    void runStop(const RunSettings& run, Recording& recording, const QString& targetAppName,
                 bool checkForSpeech);
    Result<QString> transcribeInParts(const RunSettings& run, QByteArrayView pcm);
    void keepForRetry(Recording& recording);
    // The recording is over: its connections need no more watching.
    void stopWarming();
    // Reports the outcome; returns once it is known.
    void insertOnMainThread(const QString& text, const QString& targetAppName);
    // Queues work on the main thread; false (and the work dropped) once the coordinator is going.
    bool postToMainThread(std::function<void()> work);
    void reportError(const QString& message);

    UserSettings& settings_;
    Services services_;
    UploadLimits uploadLimits_;
    std::shared_ptr<PcmBuffer> buffer_;
    std::atomic<bool> isRunning_{false};
    // Orders start, cancel and the first steps of a stop, which run on different threads.
    std::mutex lifecycleMutex_;
    // Guards the kept recording and the number of the latest recording.
    mutable std::mutex keptMutex_;
    std::optional<RecordedPcm> keptRecording_;
    quint64 latestRecording_ = 0;
    // Guards the context between a worker's post and its deletion at shutdown.
    std::mutex contextMutex_;
    std::unique_ptr<QObject> mainThreadContext_;
    // The insertions whose outcome a worker waits for (guarded by contextMutex_).
    std::vector<std::shared_ptr<std::promise<void>>> openInsertions_;
    std::unique_ptr<QThreadPool> workers_;
};

} // namespace talvex
