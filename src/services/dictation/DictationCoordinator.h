#pragma once

#include "services/Pipeline.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QThreadPool;

namespace talvex {

class UserSettings;
class Workspace;

// Runs one dictation from the start of recording to the inserted text: accumulates the PCM that capture
// delivers, packs it as WAV when recording ends, and runs transcription, post-processing and insertion.
// Reports only through its three callbacks.
class DictationCoordinator {
public:
    struct Services {
        std::shared_ptr<AudioCapture> audioCapture;
        std::shared_ptr<Transcriber> transcriber;
        std::shared_ptr<PostProcessor> postProcessor;
        std::shared_ptr<TextInserter> insertionService;
        std::shared_ptr<Workspace> workspace; // may be null: the target is then "Unknown App"
    };

    // Largest PCM a WAV file can describe: both size fields are 32-bit, the RIFF one holds 36 + n.
    static constexpr qsizetype maximumPCMBytes = 4294967258; // even, so only whole samples are kept

    // Constructed on the main thread; insertion and the end of every stop run there.
    DictationCoordinator(UserSettings& settings, Services services, qsizetype pcmLimit = maximumPCMBytes);
    ~DictationCoordinator();

    std::function<void(float)> onAudioLevel;
    std::function<void(const QString&)> onError;
    std::function<void(bool)> onTranscribing;

    // Nothing on success (or when already recording); the capture's error otherwise.
    std::optional<Error> startRecording();
    // Moves to a worker at once and returns. `completion`, when set, runs on the main thread once the run
    // is over, whatever its outcome (at once when nothing was recording).
    void stopRecordingAndTranscribe(std::function<void()> completion = {});
    void cancelRecording();

    bool isRunning() const { return isRunning_.load(); }

    static QByteArray buildWAVFile(const QByteArray& pcm);

    // Waits for every stop that is still running (tests and shutdown).
    void waitForIdle();

private:
    struct PcmBuffer;
    struct RunSettings;
    void runStop(const RunSettings& run, const QByteArray& pcm, const QString& targetAppName);
    bool insertOnMainThread(const QString& text);
    void reportError(const QString& message);

    UserSettings& settings_;
    Services services_;
    std::shared_ptr<PcmBuffer> buffer_;
    std::atomic<bool> isRunning_{false};
    // Orders start, cancel and the first steps of a stop, which run on different threads.
    std::mutex lifecycleMutex_;
    std::unique_ptr<QObject> mainThreadContext_;
    std::unique_ptr<QThreadPool> workers_;
};

} // namespace talvex
