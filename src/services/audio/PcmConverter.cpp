#include "services/audio/PcmConverter.h"

#include <soxr.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace talvex {

std::optional<TargetFormat> TargetFormat::create() {
    TargetFormat format;
    // The frame size comes from the sample type the resampler writes, so the two can never disagree.
    const int sampleBytes = soxr_datatype_size(SOXR_INT16_I);
    if (sampleBytes != static_cast<int>(sizeof(std::int16_t))) {
        return std::nullopt;
    }
    format.bytesPerFrame = sampleBytes * format.channels;
    return format;
}

std::unique_ptr<PcmConverter> PcmConverter::create(double inputRate, int inputChannels,
                                                   const TargetFormat& target) {
    if (!(inputRate > 0) || !std::isfinite(inputRate) || inputChannels <= 0 || target.channels != 1) {
        return nullptr;
    }
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
    // Dither would add noise to silence and make the output differ from run to run.
    io.flags |= SOXR_NO_DITHER;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_t resampler = soxr_create(inputRate, target.sampleRate, 1, &error, &io, &quality, &runtime);
    if (error || !resampler) {
        soxr_delete(resampler);
        return nullptr;
    }
    return std::unique_ptr<PcmConverter>(new PcmConverter(resampler, inputRate, inputChannels, target));
}

PcmConverter::PcmConverter(soxr* resampler, double inputRate, int inputChannels, const TargetFormat& target)
    : resampler_(resampler), inputRate_(inputRate), inputChannels_(inputChannels), target_(target) {}

PcmConverter::~PcmConverter() {
    soxr_delete(resampler_);
}

std::optional<QByteArray> PcmConverter::convert(const float* interleaved, std::size_t frames) {
    if (frames == 0) {
        return QByteArray();
    }
    mono_.resize(frames);
    const auto channels = static_cast<std::size_t>(inputChannels_);
    const float scale = 1.0f / static_cast<float>(channels);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const float* samples = interleaved + frame * channels;
        float sum = 0;
        for (std::size_t channel = 0; channel < channels; ++channel) {
            sum += samples[channel];
        }
        const float mono = sum * scale;
        // One broken sample would otherwise spread through the filter and ruin the rest of the recording.
        mono_[frame] = std::isfinite(mono) ? mono : 0.0f;
    }

    // Room for what this buffer should yield plus some slack; the resampler releases its output in
    // blocks, so a call may give more and the loop below then makes room.
    const double expected = target_.sampleRate / inputRate_ * static_cast<double>(frames);
    output_.resize(static_cast<std::size_t>(expected) + 32);
    std::size_t consumed = 0;
    std::size_t produced = 0;
    for (;;) {
        std::size_t used = 0;
        std::size_t made = 0;
        const soxr_error_t error = soxr_process(resampler_, mono_.data() + consumed, frames - consumed, &used,
                                                output_.data() + produced, output_.size() - produced, &made);
        if (error) {
            return std::nullopt;
        }
        consumed += used;
        produced += made;
        if (produced == output_.size()) {
            output_.resize(output_.size() * 2);
            continue;
        }
        if (consumed == frames || (used == 0 && made == 0)) {
            break;
        }
    }

    QByteArray chunk(static_cast<qsizetype>(produced * static_cast<std::size_t>(target_.bytesPerFrame)),
                     Qt::Uninitialized);
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(chunk.data(), output_.data(), static_cast<std::size_t>(chunk.size()));
    } else {
        auto* out = reinterpret_cast<unsigned char*>(chunk.data());
        for (std::size_t i = 0; i < produced; ++i) {
            const auto value = static_cast<std::uint16_t>(output_[i]);
            out[2 * i] = static_cast<unsigned char>(value & 0xFF);
            out[2 * i + 1] = static_cast<unsigned char>(value >> 8);
        }
    }
    return chunk;
}

} // namespace talvex
