#pragma once

#include <QByteArrayView>

namespace talvex::speech {

// What the detector measured of a recording.
struct Analysis {
    int frames = 0;             // 20 ms frames looked at
    int voicedFrames = 0;       // frames that sound like a voice, up to the first stretch of speech
    int longestRun = 0;         // the most voiced frames in one stretch (a gap of one frame allowed)
    double noiseFloorDb = -120; // the level of the quietest tenth of the frames, dB below full scale
    bool hasSpeech = false;
};

// Whether 16 kHz mono 16-bit little-endian PCM holds speech, by a rule of level, zero crossings and
// periodicity over 20 ms frames. A voice is periodic at its pitch (80-500 Hz), its level stands out from
// the recording's own background, and its crossings stay few; a stretch of at least 100 ms of such frames
// is speech. Silence and room noise fail the level, a fan's steady hum the level above its own floor,
// keyboard clicks the length, breathing and other noise the periodicity. Stops at the first stretch found.
// Holds a number per frame besides the recording (under 1 MB for half an hour).
Analysis analyse(QByteArrayView pcm);
inline bool hasSpeech(QByteArrayView pcm) {
    return analyse(pcm).hasSpeech;
}

} // namespace talvex::speech
