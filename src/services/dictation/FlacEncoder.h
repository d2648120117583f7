#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace talvex::flac {

// 16 kHz mono 16-bit little-endian PCM as a FLAC file (libFLAC): the same samples, without loss, in about
// half the bytes for speech. Its STREAMINFO is complete (sample count and MD5 of the samples). Nothing when
// the encoder fails. A trailing odd byte is left out. Holds the encoded file and a block of samples.
std::optional<QByteArray> encode(QByteArrayView pcm);

inline constexpr const char* fileName = "audio.flac";
inline constexpr const char* contentType = "audio/flac";

} // namespace talvex::flac
