#include "services/dictation/SpeechDetector.h"

#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <vector>

namespace talvex::speech {

namespace {

constexpr int frameSamples = 320;      // 20 ms at 16 kHz
constexpr int shortestLag = 32;        // a pitch of 500 Hz
constexpr int longestLag = 200;        // a pitch of 80 Hz
constexpr double silentDb = -55;       // quieter frames are never a voice
constexpr double aboveFloorDb = 9;     // how far a voice stands out from the recording's background
constexpr double mostCrossings = 0.45; // per sample, after pre-emphasis (white noise: 0.5 and more)
constexpr double leastPeriodicity = 0.45;
constexpr int shortestRun = 5; // 100 ms
constexpr double floorQuantile = 0.10;

double levelDb(const float* x, int n) {
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        sum += double(x[i]) * x[i];
    }
    const double mean = sum / n;
    return mean > 0 ? 10 * std::log10(mean) : -120;
}

// The strongest normalised correlation of the frame with itself a pitch period later.
double periodicity(const float* x, int available) {
    double best = 0;
    for (int lag = shortestLag; lag <= longestLag; ++lag) {
        const int n = std::min(frameSamples, available - lag);
        if (n < frameSamples / 2) {
            break;
        }
        double xy = 0;
        double xx = 0;
        double yy = 0;
        for (int i = 0; i < n; ++i) {
            xy += double(x[i]) * x[i + lag];
            xx += double(x[i]) * x[i];
            yy += double(x[i + lag]) * x[i + lag];
        }
        if (xx > 0 && yy > 0) {
            best = std::max(best, xy / std::sqrt(xx * yy));
        }
    }
    return best;
}

} // namespace

Analysis analyse(QByteArrayView pcm) {
    Analysis analysis;
    const qsizetype samples = pcm.size() / 2;
    if (samples < frameSamples) {
        return analysis;
    }
    const auto* bytes = reinterpret_cast<const uchar*>(pcm.data());
    auto sampleAt = [bytes](qsizetype i) {
        return float(qFromLittleEndian<qint16>(bytes + 2 * i)) / 32768.0f;
    };

    // First pass: the offset and each frame's level, for the background's level. Only a number per frame
    // is kept: the recording itself may be half an hour long.
    double offsetSum = 0;
    for (qsizetype i = 0; i < samples; ++i) {
        offsetSum += sampleAt(i);
    }
    const auto offset = float(offsetSum / double(samples));
    const int frames = int(samples / frameSamples);
    analysis.frames = frames;
    std::vector<double> levels(static_cast<std::size_t>(frames));
    std::vector<float> window(frameSamples + longestLag);
    for (int f = 0; f < frames; ++f) {
        for (int i = 0; i < frameSamples; ++i) {
            window[std::size_t(i)] = sampleAt(qsizetype(f) * frameSamples + i) - offset;
        }
        levels[std::size_t(f)] = levelDb(window.data(), frameSamples);
    }
    std::vector<double> sorted = levels;
    const auto quantile = sorted.begin() + std::ptrdiff_t(double(frames - 1) * floorQuantile);
    std::nth_element(sorted.begin(), quantile, sorted.end());
    analysis.noiseFloorDb = *quantile;
    const double threshold = std::max(silentDb, analysis.noiseFloorDb + aboveFloorDb);

    // Second pass: the frames loud enough, pre-emphasised with the pitch periods after them, so that a low
    // rumble (a fan, a brown noise) neither looks periodic nor hides the crossings of what is above it.
    int run = 0;
    int misses = 0;
    for (int f = 0; f < frames && !analysis.hasSpeech; ++f) {
        bool voiced = levels[std::size_t(f)] >= threshold;
        if (voiced) {
            const qsizetype first = qsizetype(f) * frameSamples;
            const int available = int(std::min<qsizetype>(frameSamples + longestLag, samples - first));
            float previous = first > 0 ? sampleAt(first - 1) - offset : 0.0f;
            for (int i = 0; i < available; ++i) {
                const float x = sampleAt(first + i) - offset;
                window[std::size_t(i)] = x - 0.95f * previous;
                previous = x;
            }
            int crossings = 0;
            for (int i = 1; i < frameSamples; ++i) {
                crossings += (window[std::size_t(i - 1)] < 0) != (window[std::size_t(i)] < 0) ? 1 : 0;
            }
            voiced = double(crossings) / (frameSamples - 1) <= mostCrossings &&
                     periodicity(window.data(), available) >= leastPeriodicity;
        }
        if (voiced) {
            ++analysis.voicedFrames;
            ++run;
            misses = 0;
            analysis.longestRun = std::max(analysis.longestRun, run);
            analysis.hasSpeech = run >= shortestRun;
        } else if (++misses > 1) {
            run = 0;
        }
    }
    return analysis;
}

} // namespace talvex::speech
