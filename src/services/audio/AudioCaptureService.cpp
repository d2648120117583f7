#include "services/audio/AudioCaptureService.h"

#include "services/audio/PcmConverter.h"
#include "services/audio/SerialQueue.h"

#include <cmath>
#include <utility>

namespace talvex {

// One recording, from a start to its stop. Buffers carry their recording with them to the processing
// thread, so a buffer recorded before a stop can never reach the handlers or the converter of a later
// start.
struct AudioCaptureService::Recording {
    Recording(ChunkHandler chunk, LevelHandler level, EndHandler end, const TargetFormat& format)
        : chunkHandler(std::move(chunk)), levelHandler(std::move(level)), endHandler(std::move(end)),
          target(format) {}

    const ChunkHandler chunkHandler;
    const LevelHandler levelHandler;
    const EndHandler endHandler;
    const TargetFormat target;

    std::mutex mutex; // held for each conversion and its delivery, and by the stop that ends them
    std::unique_ptr<PcmConverter> converter;
    bool stopped = false;
    bool ended = false;
    // The device format a converter could not be made for, so it is not tried again for every buffer.
    double refusedRate = 0;
    int refusedChannels = 0;
};

AudioCaptureService::AudioCaptureService(std::shared_ptr<AudioInput> input)
    : input_(std::move(input)), queue_(std::make_shared<SerialQueue>(QString::fromLatin1(queueName))) {}

AudioCaptureService::~AudioCaptureService() {
    stopCapture();
    // Work still waiting is dropped: its handlers may point at owners that are going away too.
    queue_.reset();
}

Result<void> AudioCaptureService::startCapture(ChunkHandler chunkHandler, LevelHandler levelHandler,
                                               EndHandler endHandler) {
    std::lock_guard control(controlMutex_);
    const std::optional<TargetFormat> target = TargetFormat::create();
    if (!target) {
        return DictationError::audioFormatCreationFailed();
    }

    // A start without a stop in between: the earlier recording's handlers get nothing newly recorded.
    input_->stop();
    // Taken out first: the lock must be let go before the last reference to its recording, and the
    // mutex with it, can go.
    if (const std::shared_ptr<Recording> earlier = std::exchange(recording_, nullptr)) {
        std::lock_guard lock(earlier->mutex);
        earlier->stopped = true;
        earlier->converter.reset();
    }

    auto recording = std::make_shared<Recording>(std::move(chunkHandler), std::move(levelHandler),
                                                 std::move(endHandler), *target);
    std::weak_ptr<SerialQueue> weakQueue = queue_;
    Result<void> started = input_->start(
        // Runs on the input's own thread: hand the buffer over and return at once.
        [weakQueue, recording](AudioBuffer&& buffer) {
            if (auto queue = weakQueue.lock()) {
                queue->post([recording, buffer = std::move(buffer)] { process(recording, buffer); });
            }
        },
        // The source went away on its own. Everything it delivered is already queued, so the end goes
        // behind it: the owner hears of the loss once it holds all that was recorded, and its stop ends
        // the recording as usual.
        [weakQueue, recording](const QString& reason) {
            if (auto queue = weakQueue.lock()) {
                queue->post([recording, reason] { end(recording, reason); });
            }
        });
    if (!started) {
        return started.error();
    }
    recording_ = std::move(recording);
    return {};
}

void AudioCaptureService::stopCapture() {
    std::lock_guard control(controlMutex_);
    input_->stop();
    if (!recording_) {
        return;
    }
    {
        // Waits for a conversion that is running right now, so none of this recording's chunks can
        // arrive after stopCapture has returned.
        std::lock_guard lock(recording_->mutex);
        recording_->stopped = true;
        recording_->converter.reset();
    }
    recording_.reset();
}

bool AudioCaptureService::waitUntilProcessed(std::chrono::milliseconds timeout) {
    return queue_->waitUntilIdle(timeout);
}

float AudioCaptureService::calculateRMS(const AudioBuffer& buffer) {
    const std::size_t frames = buffer.frameCount();
    if (frames == 0) {
        return 0;
    }
    const auto channels = static_cast<std::size_t>(buffer.channels);
    float sum = 0;
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const float sample = buffer.samples[frame * channels];
        sum += sample * sample;
    }
    return std::sqrt(sum / static_cast<float>(frames));
}

float AudioCaptureService::levelForRMS(float rms) {
    float level = rms * 25;
    // Written so that a level that is not a number also ends at the floor.
    if (!(level > 0.05f)) {
        level = 0.05f;
    }
    if (level > 1.0f) {
        level = 1.0f;
    }
    return level;
}

void AudioCaptureService::end(const std::shared_ptr<Recording>& recording, const QString& reason) {
    std::lock_guard lock(recording->mutex);
    if (recording->stopped || recording->ended) {
        return;
    }
    recording->ended = true;
    if (recording->endHandler) {
        recording->endHandler(reason);
    }
}

void AudioCaptureService::process(const std::shared_ptr<Recording>& recording, const AudioBuffer& buffer) {
    const float level = levelForRMS(calculateRMS(buffer));
    if (recording->levelHandler) {
        recording->levelHandler(level);
    }

    std::lock_guard lock(recording->mutex);
    if (recording->stopped) {
        return;
    }
    PcmConverter* converter = recording->converter.get();
    if (!converter || converter->inputRate() != buffer.sampleRate ||
        converter->inputChannels() != buffer.channels) {
        if (buffer.sampleRate == recording->refusedRate && buffer.channels == recording->refusedChannels) {
            return;
        }
        // The device format is known once its first buffer is here; a source that changes format
        // mid-recording gets a converter for the new one.
        recording->converter = PcmConverter::create(buffer.sampleRate, buffer.channels, recording->target);
        converter = recording->converter.get();
        if (!converter) {
            recording->refusedRate = buffer.sampleRate;
            recording->refusedChannels = buffer.channels;
            return;
        }
    }
    const std::optional<QByteArray> chunk = converter->convert(buffer.samples.data(), buffer.frameCount());
    if (chunk && recording->chunkHandler) {
        recording->chunkHandler(*chunk);
    }
}

} // namespace talvex
