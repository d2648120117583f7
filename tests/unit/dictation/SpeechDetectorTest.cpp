// The speech detector on recordings: spoken words (espeak-ng) and the sounds of a desk without speech
// (sox), made by scripts/make-speech-fixtures.sh.
#include "services/dictation/SpeechDetector.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QtEndian>

#include <cmath>
#include <random>

using namespace talvex;

namespace {

// The samples of a 16 kHz mono 16-bit WAV file; empty when the file is not one.
QByteArray samplesOf(const QString& name) {
    QFile file(QStringLiteral(TALVEX_SPEECH_FIXTURES "/") + name);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QByteArray wav = file.readAll();
    const auto u16 = [&](qsizetype at) { return qFromLittleEndian<quint16>(wav.constData() + at); };
    const auto u32 = [&](qsizetype at) { return qFromLittleEndian<quint32>(wav.constData() + at); };
    if (wav.size() < 44 || !wav.startsWith("RIFF") || wav.mid(8, 4) != "WAVE") {
        return {};
    }
    bool format = false;
    for (qsizetype at = 12; at + 8 <= wav.size(); at += 8 + ((u32(at + 4) + 1) & ~1u)) {
        const QByteArray id = wav.mid(at, 4);
        if (id == "fmt ") {
            format = u16(at + 10) == 1 && u32(at + 12) == 16000 && u16(at + 22) == 16;
        } else if (id == "data" && format) {
            return wav.mid(at + 8, u32(at + 4));
        }
    }
    return {};
}

TEST(SpeechDetector, SendsSpeechAndHoldsBackTheSoundsOfADeskWithoutIt) {
    struct Row {
        const char* file;
        bool speech;
    };
    const Row rows[] = {
        {"silence.wav", false},    {"room_noise.wav", false}, {"keyboard_clicks.wav", false},
        {"fan.wav", false},        {"breathing.wav", false},  {"yes.wav", true},
        {"no.wav", true},          {"ok.wav", true},          {"quiet_speech.wav", true},
        {"no_over_fan.wav", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        const QByteArray pcm = samplesOf(QString::fromLatin1(row.file));
        ASSERT_GT(pcm.size(), 16000) << "fixture missing or not 16 kHz mono 16-bit";
        const speech::Analysis analysis = speech::analyse(pcm);
        EXPECT_EQ(analysis.hasSpeech, row.speech)
            << "voiced frames " << analysis.voicedFrames << ", longest run " << analysis.longestRun
            << ", floor " << analysis.noiseFloorDb << " dB";
    }
}

// Cases no recording shows well: too short to hold a word, an odd byte, digital silence, a steady tone
// (a hum alone, periodic but never above its own level), a word cut to less than 100 ms.
TEST(SpeechDetector, EdgesOfTheRule) {
    const QByteArray word = samplesOf(QStringLiteral("no.wav"));
    ASSERT_FALSE(word.isEmpty());
    QByteArray tone(2 * 16000, Qt::Uninitialized);
    for (int i = 0; i < 16000; ++i) {
        qToLittleEndian<qint16>(qint16(6000 * std::sin(2 * 3.14159265 * 150 * i / 16000.0)),
                                tone.data() + 2 * i);
    }
    // The loudest 80 ms of the word, alone: shorter than a syllable.
    qsizetype loudest = 0;
    double loudestEnergy = -1;
    for (qsizetype at = 0; at + 2560 <= word.size(); at += 640) {
        double energy = 0;
        for (qsizetype i = at; i < at + 2560; i += 2) {
            const double x = qFromLittleEndian<qint16>(word.constData() + i);
            energy += x * x;
        }
        if (energy > loudestEnergy) {
            loudestEnergy = energy;
            loudest = at;
        }
    }
    QByteArray clipped(word.size(), '\0');
    clipped.replace(loudest, 2560, word.mid(loudest, 2560));

    struct Row {
        const char* name;
        QByteArray pcm;
        bool speech;
    };
    const Row rows[] = {
        {"nothing", QByteArray(), false},
        {"less than a frame", word.left(600), false},
        {"an odd byte at the end", word + QByteArray(1, '\x7f'), true},
        {"digital silence", QByteArray(32000, '\0'), false},
        {"a steady hum alone", tone, false},
        {"80 ms of a word in silence", clipped, false},
        {"the word after half a minute of silence", QByteArray(30 * 32000, '\0') + word, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(speech::hasSpeech(row.pcm), row.speech);
    }
}

} // namespace
