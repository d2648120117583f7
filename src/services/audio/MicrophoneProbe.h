#pragma once

#include "ports/AudioInput.h"

#include <atomic>
#include <functional>
#include <memory>

namespace talvex {

class SerialQueue;

// The microphone picker's work, off the caller's thread: lists the sources and measures the level of the
// one shown, through an input of its own on a thread of its own ("voice.audio.probe"), so a window never
// waits for the sound server and the dictation's own recording is never touched.
//
// Every call returns at once and replaces what an earlier one asked for: the handlers of a listing or a
// measurement that was replaced or stopped are not called any more. No handler is called once the probe
// is gone.
class MicrophoneProbe {
public:
    using ListHandler = std::function<void(const Result<std::vector<AudioSource>>& sources)>;
    // The display level (as a dictation shows it), on the input's thread.
    using LevelHandler = std::function<void(float level)>;
    // The source cannot be measured (it could not be opened, is not connected or went away); on either
    // thread, at most once per measurement.
    using ProblemHandler = std::function<void(const QString& reason)>;

    explicit MicrophoneProbe(std::shared_ptr<AudioInput> input);
    // Stops a measurement and waits for a call into the input that is running (bounded by the input's
    // own deadlines).
    ~MicrophoneProbe();
    MicrophoneProbe(const MicrophoneProbe&) = delete;
    MicrophoneProbe& operator=(const MicrophoneProbe&) = delete;

    // `done` on the probe's thread.
    void list(ListHandler done);
    // Measures `source` (a stable name; empty: the system default) until stop().
    void measure(const QString& source, LevelHandler onLevel, ProblemHandler onProblem);
    void stop();

    static QString notConnectedMessage() { return QStringLiteral("Not connected."); }
    static constexpr const char* threadName = "voice.audio.probe";

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<SerialQueue> queue_;
};

} // namespace talvex
