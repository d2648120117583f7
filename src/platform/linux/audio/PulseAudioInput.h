#pragma once

#include "ports/AudioInput.h"

#include <chrono>
#include <memory>
#include <mutex>

namespace talvex {

// Records the sound server's default source through libpulse (PulseAudio, or PipeWire through its
// PulseAudio service) as 32-bit float samples at the source's own rate and channel count, in buffers of
// a fixed number of frames, on libpulse's own event-loop thread.
//
// Every exchange with the server is bounded by `timeout`: a server that is gone fails at once, one that
// does not answer fails when the time is up, and a failed start leaves nothing running.
class PulseAudioInput : public AudioInput {
public:
    struct Options {
        std::chrono::milliseconds timeout{2000};
        std::size_t framesPerBuffer = 2048;
    };

    PulseAudioInput();
    explicit PulseAudioInput(Options options);
    ~PulseAudioInput() override;

    Result<void> start(BufferHandler onBuffer, EndHandler onEnd) override;
    void stop() override;
    bool isAvailable() override;

    static QString noServerMessage() { return QStringLiteral("Could not connect to the sound server."); }
    static QString noAnswerMessage() { return QStringLiteral("The sound server did not respond."); }
    static QString noMicrophoneMessage() { return QStringLiteral("No microphone found."); }
    static QString unsupportedFormatMessage() {
        return QStringLiteral("The microphone's audio format is not supported.");
    }
    static QString openFailedMessage() { return QStringLiteral("The microphone could not be opened."); }
    static QString sourceGoneMessage() { return QStringLiteral("The microphone was disconnected."); }
    static QString serverGoneMessage() { return QStringLiteral("The sound server stopped."); }

private:
    struct Session;

    Options options_;
    std::mutex mutex_; // serialises start, stop and the availability check
    std::unique_ptr<Session> session_;
};

} // namespace talvex
