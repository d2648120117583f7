#include "services/audio/MicrophoneProbe.h"

#include "services/audio/AudioCaptureService.h"
#include "services/audio/SerialQueue.h"

#include <mutex>

namespace talvex {

// What the probe's thread, the input's thread and the owner share. A measurement is current while its
// number is `measurement`; handlers of an older one are dropped.
struct MicrophoneProbe::Shared {
    explicit Shared(std::shared_ptr<AudioInput> microphone) : input(std::move(microphone)) {}
    const std::shared_ptr<AudioInput> input;
    std::atomic<unsigned> listing{0};
    std::atomic<unsigned> measurement{0};
    // Held while a handler runs and by the owner's stop, so none runs after the owner is gone.
    std::mutex handlers;
    bool closed = false;
    bool recording = false; // the probe's thread only
};

MicrophoneProbe::MicrophoneProbe(std::shared_ptr<AudioInput> input)
    : shared_(std::make_shared<Shared>(std::move(input))),
      queue_(std::make_unique<SerialQueue>(QString::fromLatin1(threadName))) {}

MicrophoneProbe::~MicrophoneProbe() {
    {
        std::lock_guard lock(shared_->handlers);
        shared_->closed = true;
    }
    ++shared_->measurement;
    // Drops what still waits and joins the thread after the call that runs.
    queue_.reset();
    if (shared_->recording && shared_->input) {
        shared_->input->stop();
    }
}

void MicrophoneProbe::list(ListHandler done) {
    const unsigned number = ++shared_->listing;
    queue_->post([shared = shared_, number, done = std::move(done)] {
        if (shared->listing != number) {
            return;
        }
        const Result<std::vector<AudioSource>> sources =
            shared->input ? shared->input->sources()
                          : Result<std::vector<AudioSource>>(std::vector<AudioSource>{});
        std::lock_guard lock(shared->handlers);
        if (!shared->closed && shared->listing == number && done) {
            done(sources);
        }
    });
}

void MicrophoneProbe::measure(const QString& source, LevelHandler onLevel, ProblemHandler onProblem) {
    const unsigned number = ++shared_->measurement;
    queue_->post(
        [shared = shared_, number, source, onLevel = std::move(onLevel), onProblem = std::move(onProblem)] {
            if (shared->measurement != number || !shared->input) {
                return;
            }
            auto tell = [shared, number, onProblem](const QString& reason) {
                std::lock_guard lock(shared->handlers);
                if (!shared->closed && shared->measurement == number && onProblem) {
                    onProblem(reason);
                }
            };
            if (shared->recording) {
                shared->input->stop();
                shared->recording = false;
            }
            shared->input->chooseSource(source);
            const Result<void> started = shared->input->start(
                [shared, number, onLevel](AudioBuffer&& buffer) {
                    const float level =
                        AudioCaptureService::levelForRMS(AudioCaptureService::calculateRMS(buffer));
                    std::lock_guard lock(shared->handlers);
                    if (!shared->closed && shared->measurement == number && onLevel) {
                        onLevel(level);
                    }
                },
                tell);
            if (!started) {
                tell(started.error().message());
                return;
            }
            shared->recording = true;
            // The input takes the default for a source that is not there; its level would be the wrong one.
            if (!source.isEmpty() && !shared->input->missingSource().isEmpty()) {
                shared->input->stop();
                shared->recording = false;
                tell(notConnectedMessage());
            }
        });
}

void MicrophoneProbe::stop() {
    ++shared_->measurement;
    queue_->post([shared = shared_] {
        if (shared->recording) {
            shared->input->stop();
            shared->recording = false;
        }
    });
}

} // namespace talvex
