// FLAC uploads: the encoder gives back every sample, and the coordinator sends FLAC whole while the
// compressed file fits one upload.
#include "services/dictation/DictationCoordinator.h"
#include "services/dictation/FlacEncoder.h"

#include "support/CoordinatorParts.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <FLAC/stream_decoder.h>

#include <QtEndian>

#include <cmath>
#include <cstring>
#include <random>

using namespace talvex;
using namespace talvex::fakes;
using talvex::testsupport::waitUntil;

namespace {

// The four stream numbers come from the STREAMINFO block and stay 0 if none is read. pcm holds the
// samples as little-endian 16-bit, the layout the encoder was given, so input and output can be
// compared byte for byte.
struct Decoded {
    bool ok = false;
    unsigned sampleRate = 0;
    unsigned channels = 0;
    unsigned bitsPerSample = 0;
    quint64 totalSamples = 0;
    QByteArray pcm;
};

// Decodes with libFLAC's own decoder, STREAMINFO's MD5 check on.
Decoded decode(const QByteArray& file) {
    // libFLAC takes plain function pointers, so the callbacks below capture nothing and reach
    // their state through the void pointer to this struct. It can live on the stack because
    // decoding is over before decode() returns.
    struct Input {
        const QByteArray* file;
        qsizetype at = 0;
        Decoded decoded;
    } input{&file, 0, {}};
    FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
    // Has to come before the init call: libFLAC ignores the setting once the decoder is
    // initialised.
    FLAC__stream_decoder_set_md5_checking(decoder, true);
    auto read = [](const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* data) {
        auto* in = static_cast<Input*>(data);
        const std::size_t left = std::size_t(in->file->size() - in->at);
        *bytes = std::min(*bytes, left);
        std::memcpy(buffer, in->file->constData() + in->at, *bytes);
        in->at += qsizetype(*bytes);
        // Zero bytes means the file is used up. With 10 bytes left and room for 8192, one read
        // gives 10 and CONTINUE, and the next gives 0 and END_OF_STREAM.
        return *bytes == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                           : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    };
    auto write = [](const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const buffer[],
                    void* data) {
        auto* in = static_cast<Input*>(data);
        for (unsigned i = 0; i < frame->header.blocksize; ++i) {
            char sample[2];
            // libFLAC hands over samples as 32-bit integers, one array per channel. Only channel 0
            // is kept, which is the whole signal for mono; the encoder test checks the channel
            // count separately.
            qToLittleEndian<qint16>(qint16(buffer[0][i]), sample);
            in->decoded.pcm.append(sample, 2);
        }
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    };
    auto metadata = [](const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* data) {
        if (block->type == FLAC__METADATA_TYPE_STREAMINFO) {
            auto* in = static_cast<Input*>(data);
            in->decoded.sampleRate = block->data.stream_info.sample_rate;
            in->decoded.channels = block->data.stream_info.channels;
            in->decoded.bitsPerSample = block->data.stream_info.bits_per_sample;
            in->decoded.totalSamples = block->data.stream_info.total_samples;
        }
    };
    // Init fails without an error callback, so an empty one is passed; the tests judge the result
    // by ok and the samples.
    auto error = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {};
    bool ok =
        FLAC__stream_decoder_init_stream(decoder, read, nullptr, nullptr, nullptr, nullptr, write, metadata,
                                         error, &input) == FLAC__STREAM_DECODER_INIT_STATUS_OK &&
        FLAC__stream_decoder_process_until_end_of_stream(decoder);
    // finish() stands on the left of && so that it runs even when decoding has already failed.
    ok = FLAC__stream_decoder_finish(decoder) && ok; // false when the MD5 does not match
    FLAC__stream_decoder_delete(decoder);
    input.decoded.ok = ok;
    return input.decoded;
}

// Packs the values as little-endian 16-bit PCM whatever the host's byte order: {5, 6} becomes the
// bytes 05 00 06 00.
QByteArray samples(std::initializer_list<qint16> values) {
    QByteArray pcm(qsizetype(values.size()) * 2, Qt::Uninitialized);
    qsizetype i = 0;
    for (const qint16 value : values) {
        qToLittleEndian<qint16>(value, pcm.data() + 2 * i++);
    }
    return pcm;
}

// Three sine tones with a little noise, at 16 000 samples a second. The tones add up to at most
// 9400, so the noise (standard deviation 10) leaves the sum far inside the 16-bit range. The fixed
// seed gives the same samples on each call.
QByteArray voice(double seconds) {
    const auto n = qsizetype(seconds * 16000);
    QByteArray pcm(n * 2, Qt::Uninitialized);
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0, 10);
    for (qsizetype i = 0; i < n; ++i) {
        const double t = double(i) / 16000;
        const double value = 6000 * std::sin(2 * M_PI * 140 * t) + 2500 * std::sin(2 * M_PI * 420 * t) +
                             900 * std::sin(2 * M_PI * 1260 * t) + noise(random);
        qToLittleEndian<qint16>(qint16(std::lround(value)), pcm.data() + 2 * i);
    }
    return pcm;
}

// Fills single bytes rather than samples, so the 16-bit values spread over their whole range and
// leave the encoder no pattern to use. The seed is fixed here too.
QByteArray whiteNoise(double seconds) {
    const auto n = qsizetype(seconds * 16000);
    QByteArray pcm(n * 2, Qt::Uninitialized);
    std::mt19937 random(5);
    for (qsizetype i = 0; i < n * 2; ++i) {
        pcm[i] = char(random());
    }
    return pcm;
}

// Each row goes through encode() and back through decode(), and must return the same bytes under a
// header of 16 kHz, mono, 16 bits. The empty row must still give a valid file with a total of 0
// samples.
TEST(FlacEncoder, GivesBackEverySample) {
    struct Row {
        const char* name;
        QByteArray pcm;
        double mostOfWav; // the encoded size at most this share of the WAV's
    };
    const Row rows[] = {
        {"nothing", QByteArray(), 2.0},
        {"one sample", samples({-1}), 2.0},
        {"the extremes", samples({32767, -32768, 0, -32768, 32767}), 2.0},
        {"three seconds of a voiced sound", voice(3), 0.5},
        {"a second of white noise: no smaller, not much larger", whiteNoise(1), 1.01},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::optional<QByteArray> flac = flac::encode(row.pcm);
        ASSERT_TRUE(flac);
        ASSERT_TRUE(flac->startsWith("fLaC"));
        const Decoded decoded = decode(*flac);
        EXPECT_TRUE(decoded.ok);
        EXPECT_EQ(decoded.sampleRate, 16000u);
        EXPECT_EQ(decoded.channels, 1u);
        EXPECT_EQ(decoded.bitsPerSample, 16u);
        EXPECT_EQ(decoded.totalSamples, quint64(row.pcm.size() / 2));
        EXPECT_EQ(decoded.pcm, row.pcm);
        // The rows of 0, 2 and 10 bytes skip the size check, since a file that short is mostly
        // header. Three seconds of voice are 96 000 bytes, so their FLAC may take at most 0.5 * 96
        // 044 = 48 022 bytes.
        if (row.pcm.size() > 1000) {
            EXPECT_LE(double(flac->size()), row.mostOfWav * double(row.pcm.size() + 44));
        }
    }
    // An odd byte at the end is no sample.
    const std::optional<QByteArray> odd = flac::encode(samples({5, 6}) + QByteArray(1, '\x7f'));
    // Five bytes went in; the last is dropped and two samples come back.
    ASSERT_TRUE(odd);
    EXPECT_EQ(decode(*odd).pcm, samples({5, 6}));
}

class FlacUpload : public ::testing::Test, protected CoordinatorParts {
protected:
    // Post-processing is off so that these tests concern the transcription upload alone.
    void SetUp() override {
        settings.apiKey = "groq-key";
        settings.postProcessingEnabled = false;
        settings.uploadFormat = UploadFormat::flac;
    }
    // Runs one whole dictation and returns once its completion callback has fired, so the caller
    // can then look at the transcriber's calls. A failed ASSERT here leaves only this helper; the
    // calling test goes on to its own checks.
    void record(DictationCoordinator& coordinator, const QByteArray& pcm) {
        ASSERT_TRUE(coordinator.startRecording().ok());
        capture->deliver(pcm);
        bool done = false;
        coordinator.stopRecordingAndTranscribe([&done] { done = true; });
        ASSERT_TRUE(waitUntil([&done] { return done; }, 20000));
    }
};

// Sends the same 12 seconds under three size limits and checks how many uploads result. The middle
// limit, 192 022 bytes, is one the WAV exceeds and the FLAC does not, so a single call there shows
// that the compressed size decides.
TEST_F(FlacUpload, TheSplitFollowsTheCompressedSize) {
    const QByteArray recording = voice(12);
    const qsizetype wavBytes = 44 + recording.size();
    struct Row {
        const char* name;
        qsizetype maximumFileBytes;
        int parts; // 0: in parts
    };
    // The voiced sound compresses to well under half; its WAV is 384 044 bytes.
    const Row rows[] = {
        {"fits whole as WAV", wavBytes, 1},
        {"too large as WAV, whole as FLAC", wavBytes / 2, 1},
        {"too large even as FLAC: parts of at most 2 s, each FLAC", 70000, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The transcriber belongs to the fixture and is shared by the rows, so the calls of the
        // row before must go first.
        transcriber->calls.clear();
        UploadLimits limits;
        limits.maximumFileBytes = row.maximumFileBytes;
        // At 32 000 bytes a second this is 64 000 bytes, or 2 s; cutSearchBytes is 0.1 s.
        limits.partBytes = 2 * 32000;
        limits.cutSearchBytes = 3200;
        DictationCoordinator coordinator(settings, services(), DictationCoordinator::maximumPCMBytes, limits);
        record(coordinator, recording);
        if (row.parts > 0) {
            ASSERT_EQ(transcriber->calls.size(), row.parts);
        } else {
            // 384 000 bytes in parts of at most 64 000 need at least 6. The exact number is left
            // open because a part may be shorter than the limit.
            ASSERT_GE(transcriber->calls.size(), 6);
        }
        // Joining the decoded parts in call order shows up a gap, an overlap or a swap at a cut,
        // which checking each part alone would miss.
        QByteArray sent;
        for (const TranscriptionCall& call : transcriber->calls) {
            EXPECT_EQ(call.fileName, "audio.flac");
            EXPECT_EQ(call.contentType, "audio/flac");
            const Decoded decoded = decode(call.audioData);
            EXPECT_TRUE(decoded.ok);
            sent += decoded.pcm;
        }
        EXPECT_EQ(sent, recording) << "every sample sent once, in order";
    }
}

// SetUp chose FLAC, so WAV is set before the coordinator is built.
TEST_F(FlacUpload, WavStaysTheDefaultByteForByte) {
    settings.uploadFormat = UploadFormat::wav;
    DictationCoordinator coordinator(settings, services());
    const QByteArray recording = voice(1);
    record(coordinator, recording);
    ASSERT_EQ(transcriber->calls.size(), 1);
    EXPECT_EQ(transcriber->calls[0].fileName, "recording.wav");
    EXPECT_EQ(transcriber->calls[0].contentType, "audio/wav");
    EXPECT_EQ(transcriber->calls[0].audioData, DictationCoordinator::buildWAVFile(recording));
}

} // namespace
