#pragma once

#include "ports/AudioInput.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>

namespace talvex::fakes {

// An audio input the test plays the audio thread of: `deliver` hands a buffer to the running start's
// handler, on the calling thread, as libpulse's thread would. Its sources are what `setPresent` gave; a
// start with a chosen source that is not among them records "from the default" and names it missing.
class FakeAudioInput : public AudioInput {
public:
    QString failure; // returned by start when set
    bool available = true;
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};

    QString listFailure; // returned by sources when set
    std::atomic<int> listings{0};

    Result<void> start(BufferHandler onBuffer, EndHandler onEnd) override {
        ++starts;
        if (!failure.isEmpty()) {
            return Error::platform(failure);
        }
        std::lock_guard lock(mutex_);
        onBuffer_ = std::move(onBuffer);
        onEnd_ = std::move(onEnd);
        const bool found = std::any_of(present_.begin(), present_.end(),
                                       [&](const AudioSource& source) { return source.name == chosen_; });
        missing_ = chosen_.isEmpty() || found ? QString() : chosen_;
        recordingFrom_ = found ? chosen_ : QString();
        return {};
    }
    Result<std::vector<AudioSource>> sources() override {
        ++listings;
        if (!listFailure.isEmpty()) {
            return Error::platform(listFailure);
        }
        std::lock_guard lock(mutex_);
        return present_;
    }
    void chooseSource(const QString& name) override {
        std::lock_guard lock(mutex_);
        chosen_ = name;
    }
    QString missingSource() override {
        std::lock_guard lock(mutex_);
        return missing_;
    }

    void setPresent(std::vector<AudioSource> sources) {
        std::lock_guard lock(mutex_);
        present_ = std::move(sources);
    }
    // The source the last start records from; empty for the default.
    QString recordingFrom() {
        std::lock_guard lock(mutex_);
        return recordingFrom_;
    }
    bool recording() {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(onBuffer_);
    }
    void stop() override {
        ++stops;
        std::lock_guard lock(mutex_);
        onBuffer_ = nullptr;
        onEnd_ = nullptr;
    }
    bool isAvailable() override { return available; }

    // False when no start is running (the buffer goes nowhere).
    bool deliver(AudioBuffer buffer) {
        std::lock_guard lock(mutex_);
        if (!onBuffer_) {
            return false;
        }
        onBuffer_(std::move(buffer));
        return true;
    }
    void end(const QString& reason) {
        std::lock_guard lock(mutex_);
        if (onEnd_) {
            onEnd_(reason);
        }
    }

private:
    std::mutex mutex_;
    BufferHandler onBuffer_;
    EndHandler onEnd_;
    std::vector<AudioSource> present_;
    QString chosen_;
    QString missing_;
    QString recordingFrom_;
};

// Interleaved buffers of synthetic signals.
struct Signal {
    // A sine of `amplitude` and `frequency` in every channel, starting at frame `first` of the signal.
    static AudioBuffer tone(double rate, int channels, std::size_t frames, double frequency, float amplitude,
                            std::size_t first = 0) {
        AudioBuffer buffer{rate, channels, std::vector<float>(frames * static_cast<std::size_t>(channels))};
        for (std::size_t frame = 0; frame < frames; ++frame) {
            const double t = static_cast<double>(first + frame) / rate;
            const auto value = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * t));
            for (int channel = 0; channel < channels; ++channel) {
                buffer
                    .samples[frame * static_cast<std::size_t>(channels) + static_cast<std::size_t>(channel)] =
                    value;
            }
        }
        return buffer;
    }
    // Every sample of the first channel is `first`, of the others `others`.
    static AudioBuffer constant(double rate, int channels, std::size_t frames, float first,
                                float others = 0) {
        AudioBuffer buffer{rate, channels,
                           std::vector<float>(frames * static_cast<std::size_t>(channels), others)};
        for (std::size_t frame = 0; frame < frames; ++frame) {
            buffer.samples[frame * static_cast<std::size_t>(channels)] = first;
        }
        return buffer;
    }
};

} // namespace talvex::fakes
