#pragma once

#include "ports/AudioInput.h"
#include "services/Pipeline.h"

#include <chrono>
#include <memory>
#include <mutex>

namespace talvex {

class SerialQueue;

// Records the default microphone while a dictation runs. For every buffer the input delivers it computes
// a loudness level for the live display and converts the samples to 16 kHz mono signed 16-bit PCM, and
// hands both, level first, to the handlers given at start, on its one processing thread
// "voice.audio.capture".
//
// startCapture and stopCapture may be called from different threads (the main thread starts, the
// coordinator's worker stops); they are serialised here. The handlers must not call back into start or
// stop: a stop waits for the delivery that is running.
class AudioCaptureService : public AudioCapture {
public:
    explicit AudioCaptureService(std::shared_ptr<AudioInput> input);
    ~AudioCaptureService() override;

    // The end handler hears of a source that went away on its own, on the processing thread after the
    // last chunk that source recorded; never after a stop has returned.
    Result<void> startCapture(ChunkHandler chunkHandler, LevelHandler levelHandler,
                              EndHandler endHandler = {}) override;
    // Once this returns no further chunk of the stopped recording is delivered; buffers still waiting
    // for the processing thread report their level only.
    void stopCapture() override;

    // Waits until every buffer handed over so far has been processed (tests and shut-down).
    bool waitUntilProcessed(std::chrono::milliseconds timeout);

    // Root-mean-square amplitude of the buffer's first channel.
    static float calculateRMS(const AudioBuffer& buffer);
    // The display level of an rms: 25 times the rms, at least 0.05, at most 1.0.
    static float levelForRMS(float rms);

    static constexpr const char* queueName = "voice.audio.capture";

private:
    struct Recording;
    static void process(const std::shared_ptr<Recording>& recording, const AudioBuffer& buffer);
    static void end(const std::shared_ptr<Recording>& recording, const QString& reason);

    std::shared_ptr<AudioInput> input_;
    std::shared_ptr<SerialQueue> queue_;
    std::mutex controlMutex_; // serialises start and stop
    std::shared_ptr<Recording> recording_;
};

} // namespace talvex
