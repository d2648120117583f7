#pragma once

#include "ports/AudioInput.h"

#include <chrono>
#include <memory>
#include <mutex>

namespace talvex {

// Records the sound server's default source, or the one the user chose, through libpulse (PulseAudio, or
// PipeWire through its PulseAudio service) as 32-bit float samples at the source's own rate and channel
// count, in buffers of a fixed number of frames.
//
// One connection to the server serves every availability check and every recording. It lives on the
// input's own audio thread "voice.audio.in", which is started at the first call and owns everything of
// libpulse: callers only hand it requests and wait, bounded, for its answers. The connection is made at the
// first call that needs it and made again at the first call after it was lost (the server stopped or
// restarted). While it is up, the server tells the thread when its default source changes, so an
// availability check answers from what is known without asking the server. The thread sleeps while
// nothing records: nothing of it runs on a timer.
//
// Every exchange with the server is bounded by `timeout`: a server that is gone fails at once, one that
// does not answer fails when the time is up, and a failed start leaves nothing recording.
//
// A chosen source is looked up at every start (one round trip: the sources' own events are not heard),
// so one plugged in since is found and one that is gone is noticed; the start then records from the
// default and `missingSource()` names the one it did not find.
//
// All members may be called from any thread; start, stop and the checks are serialised.
class PulseAudioInput : public AudioInput {
public:
    struct Options {
        std::chrono::milliseconds timeout{2000};
        std::size_t framesPerBuffer = 2048;
    };

    PulseAudioInput();
    explicit PulseAudioInput(Options options);
    // Ends a recording that still runs and stops the audio thread (bounded: a thread that does not end in
    // time is left to finish on its own).
    ~PulseAudioInput() override;

    // Waits until the stream records, or for the reason it cannot.
    Result<void> start(BufferHandler onBuffer, EndHandler onEnd) override;
    // Does not wait for the server: delivery stops here, the stream is closed on the audio thread.
    void stop() override;
    bool isAvailable() override;
    Availability availability() override;
    Result<std::vector<AudioSource>> sources() override;
    void chooseSource(const QString& name) override;
    QString missingSource() override;

    static QString noServerMessage() { return QStringLiteral("Could not connect to the sound server."); }
    static QString noAnswerMessage() { return QStringLiteral("The sound server did not respond."); }
    static QString noMicrophoneMessage() { return QStringLiteral("No microphone found."); }
    static QString unsupportedFormatMessage() {
        return QStringLiteral("The microphone's audio format is not supported.");
    }
    static QString openFailedMessage() { return QStringLiteral("The microphone could not be opened."); }
    static QString sourceGoneMessage() { return QStringLiteral("The microphone was disconnected."); }
    static QString serverGoneMessage() { return QStringLiteral("The sound server stopped."); }

    static constexpr const char* threadName = "voice.audio.in";

private:
    class Engine;
    struct Recording;

    // The audio thread, started at the first call; null when no thread can be started.
    Engine* engine();
    void stopLocked();

    Options options_;
    std::mutex mutex_; // serialises start, stop and the checks
    std::shared_ptr<Engine> engine_;
    std::shared_ptr<Recording> recording_;
    QString chosenSource_;
    QString missingSource_;
};

} // namespace talvex
