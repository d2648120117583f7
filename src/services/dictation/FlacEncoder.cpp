#include "services/dictation/FlacEncoder.h"

#include <FLAC/stream_encoder.h>

#include <QtEndian>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace talvex::flac {

namespace {

// The encoded bytes, written where the encoder says: it goes back to the start at the end to complete
// STREAMINFO.
struct Output {
    QByteArray bytes;
    qsizetype position = 0;
};

FLAC__StreamEncoderWriteStatus write(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t count,
                                     uint32_t, uint32_t, void* data) {
    auto* out = static_cast<Output*>(data);
    const qsizetype end = out->position + qsizetype(count);
    if (end > out->bytes.size()) {
        out->bytes.resize(end);
    }
    std::memcpy(out->bytes.data() + out->position, buffer, count);
    out->position = end;
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus seek(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* data) {
    auto* out = static_cast<Output*>(data);
    if (offset > FLAC__uint64(out->bytes.size())) {
        return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    }
    out->position = qsizetype(offset);
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus tell(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* data) {
    *offset = FLAC__uint64(static_cast<Output*>(data)->position);
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

struct EncoderDeleter {
    void operator()(FLAC__StreamEncoder* encoder) const { FLAC__stream_encoder_delete(encoder); }
};

} // namespace

std::optional<QByteArray> encode(QByteArrayView pcm) {
    const qsizetype samples = pcm.size() / 2;
    std::unique_ptr<FLAC__StreamEncoder, EncoderDeleter> encoder(FLAC__stream_encoder_new());
    if (!encoder) {
        return std::nullopt;
    }
    FLAC__StreamEncoder* e = encoder.get();
    // Level 5, libFLAC's default: within a few percent of the smallest for speech at a fraction of the time.
    if (!FLAC__stream_encoder_set_channels(e, 1) || !FLAC__stream_encoder_set_bits_per_sample(e, 16) ||
        !FLAC__stream_encoder_set_sample_rate(e, 16000) ||
        !FLAC__stream_encoder_set_compression_level(e, 5) ||
        !FLAC__stream_encoder_set_total_samples_estimate(e, FLAC__uint64(samples))) {
        return std::nullopt;
    }
    Output out;
    // Speech compresses to about half; reserved once rather than grown in steps.
    out.bytes.reserve(pcm.size() / 2 + 8192);
    if (FLAC__stream_encoder_init_stream(e, &write, &seek, &tell, nullptr, &out) !=
        FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const uchar*>(pcm.data());
    std::array<FLAC__int32, 4096> block{};
    bool ok = true;
    for (qsizetype at = 0; at < samples && ok; at += qsizetype(block.size())) {
        const qsizetype count = std::min(samples - at, qsizetype(block.size()));
        for (qsizetype i = 0; i < count; ++i) {
            block[std::size_t(i)] = qFromLittleEndian<qint16>(bytes + 2 * (at + i));
        }
        ok = FLAC__stream_encoder_process_interleaved(e, block.data(), uint32_t(count));
    }
    // Finishing writes the last frame and completes STREAMINFO; it is needed even after a failure.
    ok = FLAC__stream_encoder_finish(e) && ok;
    if (!ok) {
        return std::nullopt;
    }
    return std::move(out.bytes);
}

} // namespace talvex::flac
