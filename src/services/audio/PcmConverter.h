#pragma once

#include <QByteArray>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

struct soxr;

namespace talvex {

// The upload format: 16 000 Hz mono signed 16-bit little-endian PCM.
struct TargetFormat {
    double sampleRate = 16000;
    int channels = 1;
    int bytesPerFrame = 2;

    // The format every chunk has, or nothing when the resampler cannot produce it.
    static std::optional<TargetFormat> create();
};

// A streaming converter from interleaved float samples at the device's rate and channel count to the
// target format. The channels are averaged to mono first; libsoxr (high quality, no dither) then
// resamples and quantises. The resampler's filter state carries over from one call to the next, so a
// recording converted buffer by buffer is one continuous signal.
class PcmConverter {
public:
    // Nothing when libsoxr refuses the rates or the channel count is not positive.
    static std::unique_ptr<PcmConverter> create(double inputRate, int inputChannels,
                                                const TargetFormat& target);
    ~PcmConverter();
    PcmConverter(const PcmConverter&) = delete;
    PcmConverter& operator=(const PcmConverter&) = delete;

    double inputRate() const { return inputRate_; }
    int inputChannels() const { return inputChannels_; }

    // Converts `frames` interleaved frames. Nothing when the resampler reports an error; otherwise the
    // PCM produced so far, possibly empty while the resampler is still filling its filter.
    std::optional<QByteArray> convert(const float* interleaved, std::size_t frames);

private:
    PcmConverter(soxr* resampler, double inputRate, int inputChannels, const TargetFormat& target);

    soxr* resampler_;
    double inputRate_;
    int inputChannels_;
    TargetFormat target_;
    std::vector<float> mono_;
    std::vector<short> output_;
};

} // namespace talvex
