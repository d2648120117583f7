// Choosing the microphone against the test session's PulseAudio, which has two: "vmic" (48 kHz stereo, fed
// through "vmic_sink", the default) and "vmic2" ("Headset", 44.1 kHz mono, fed through "vmic2_sink").
#include "platform/linux/audio/PulseAudioInput.h"
#include "support/PrivateSoundServer.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include <cmath>
#include <mutex>
#include <numbers>
#include <thread>

using namespace talvex;
using namespace std::chrono_literals;
using talvex::testsupport::runTool;
using talvex::testsupport::ToolResult;

namespace {

ToolResult pactl(const QStringList& arguments) {
    return runTool(QStringLiteral("pactl"), arguments);
}

// A source loaded for one test and unloaded at its end (unless the test unloaded it already).
class ExtraSource {
public:
    // A constructor cannot return the result of load(), so a test checks loaded() before it relies
    // on the source.
    ExtraSource(const QString& name, const QString& master) : name_(name), master_(master) { load(); }
    ~ExtraSource() { unload(); }
    // A copy would hold the same module index, and both destructors would then unload that module.
    ExtraSource(const ExtraSource&) = delete;
    ExtraSource& operator=(const ExtraSource&) = delete;

    // Creates the source as a remap of `master_`, so it carries whatever the master carries. It
    // can be called again after unload(), which brings the source back under the same name. Unload
    // first, because a second load overwrites the index that unload() needs.
    bool load() {
        const ToolResult loaded =
            pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                   QStringLiteral("master=") + master_, QStringLiteral("source_name=") + name_});
        // On success pactl prints the index of the new module, the handle that unload-module
        // takes.
        module_ = loaded.exitCode == 0 ? loaded.output : QString();
        return !module_.isEmpty();
    }
    // Returns true when nothing is loaded, so the destructor can call it after a test has already
    // unloaded the source. The index is cleared even if pactl fails, so an unload is tried only
    // once per load.
    bool unload() {
        if (module_.isEmpty()) {
            return true;
        }
        const bool done = pactl({QStringLiteral("unload-module"), module_}).exitCode == 0;
        module_.clear();
        return done;
    }
    bool loaded() const { return !module_.isEmpty(); }

private:
    QString name_;
    QString master_;
    // Empty while no module is loaded.
    QString module_;
};

// What one recording received: its format and its first channel.
struct Recorded {
    // Stays 0 when no buffer arrived.
    double rate = 0;
    int channels = 0;
    // One sample per frame, so size divided by rate is the length in seconds.
    std::vector<float> first;
};

// The power of `frequency` in `signal` (Goertzel).
double powerAt(const std::vector<float>& signal, double rate, double frequency) {
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * frequency / rate);
    double previous = 0;
    double beforePrevious = 0;
    for (const float sample : signal) {
        const double current = sample + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    return previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
}

class SourceChoiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(qEnvironmentVariableIsSet("PULSE_SERVER")) << "run inside the test session";
        // A different tone in each microphone: 440 Hz in vmic, 1000 Hz in vmic2.
        for (const auto& [file, frequency] : {std::pair{"low.wav", "440"}, std::pair{"high.wav", "1000"}}) {
            const ToolResult made =
                runTool(QStringLiteral("sox"),
                        {QStringLiteral("-n"), QStringLiteral("-r"), QStringLiteral("48000"),
                         QStringLiteral("-c"), QStringLiteral("1"), dir.filePath(QString::fromLatin1(file)),
                         QStringLiteral("synth"), QStringLiteral("1"), QStringLiteral("sine"),
                         QString::fromLatin1(frequency), QStringLiteral("vol"), QStringLiteral("0.5")});
            ASSERT_EQ(made.exitCode, 0) << qPrintable(made.output);
        }
    }

    // Records from `input` while both tones play, each into its own microphone.
    Recorded recordWhilePlaying(PulseAudioInput& input) {
        std::mutex mutex;
        Recorded recorded;
        const Result<void> started = input.start(
            [&](AudioBuffer&& buffer) {
                // Buffers may be delivered on another thread, so the callback and the final read
                // of `recorded` share this mutex.
                std::lock_guard lock(mutex);
                recorded.rate = buffer.sampleRate;
                recorded.channels = buffer.channels;
                for (std::size_t frame = 0; frame < buffer.frameCount(); ++frame) {
                    // Samples are interleaved: in stereo, frame 3 starts at index 6, and in mono
                    // the index is the frame itself.
                    recorded.first.push_back(
                        buffer.samples[frame * static_cast<std::size_t>(buffer.channels)]);
                }
            },
            [](const QString&) {});
        EXPECT_TRUE(started) << qPrintable(started.error().message());
        if (!started) {
            // The empty result has rate 0 and no samples, so the caller's signal checks fail as
            // well.
            return {};
        }
        QProcess low;
        QProcess high;
        low.start(QStringLiteral("paplay"), {QStringLiteral("-d"), QStringLiteral("vmic_sink"),
                                             dir.filePath(QStringLiteral("low.wav"))});
        high.start(QStringLiteral("paplay"), {QStringLiteral("-d"), QStringLiteral("vmic2_sink"),
                                              dir.filePath(QStringLiteral("high.wav"))});
        // start() does not wait for the player, so both run side by side until here. These checks
        // are not fatal, so stop() is still reached when one of them fails.
        EXPECT_TRUE(low.waitForFinished(10000));
        EXPECT_TRUE(high.waitForFinished(10000));
        // Leaves time for the last samples to come through before the recording ends.
        std::this_thread::sleep_for(200ms);
        input.stop();
        std::lock_guard lock(mutex);
        return recorded;
    }

    QTemporaryDir dir;
};

TEST_F(SourceChoiceTest, ListingOffersEveryMicrophoneByDescriptionAndNoMonitor) {
    PulseAudioInput input;
    const Result<std::vector<AudioSource>> listed = input.sources();
    ASSERT_TRUE(listed) << qPrintable(listed.error().message());
    QStringList names;
    for (const AudioSource& source : listed.value()) {
        names << source.name;
        EXPECT_FALSE(source.description.isEmpty()) << qPrintable(source.name);
    }
    EXPECT_TRUE(names.contains(QStringLiteral("vmic"))) << qPrintable(names.join(' '));
    EXPECT_TRUE(names.contains(QStringLiteral("vmic2"))) << qPrintable(names.join(' '));
    // Name and description must match in the same entry.
    EXPECT_TRUE(std::find(listed.value().begin(), listed.value().end(),
                          AudioSource{QStringLiteral("vmic2"), QStringLiteral("Headset")}) !=
                listed.value().end());
    // The server has a monitor for each of its sinks; none of them is a microphone.
    const ToolResult all =
        pactl({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")});
    // Proves that the server does have a monitor to leave out; otherwise the loop below could pass
    // without showing anything.
    ASSERT_TRUE(all.output.contains(QStringLiteral("vmic_sink.monitor")));
    for (const QString& name : names) {
        EXPECT_FALSE(name.endsWith(QStringLiteral(".monitor"))) << qPrintable(name);
    }
}

TEST_F(SourceChoiceTest, EachChosenSourceRecordsItsOwnSignal) {
    struct Case {
        QString chosen;
        double rate;
        int channels;
        double heard;
        double silent;
    };
    const Case cases[] = {
        {QString(), 48000, 2, 440, 1000}, // the default: vmic
        {QStringLiteral("vmic2"), 44100, 1, 1000, 440},
        {QStringLiteral("vmic"), 48000, 2, 440, 1000},
    };
    // One input serves all the cases, so they also cover starting again after stop() and changing
    // the choice in between.
    PulseAudioInput input;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chosen.isEmpty() ? QStringLiteral("default").toStdString() : c.chosen.toStdString());
        input.chooseSource(c.chosen);
        const Recorded recorded = recordWhilePlaying(input);
        EXPECT_EQ(input.missingSource(), QString());
        EXPECT_EQ(recorded.rate, c.rate);
        EXPECT_EQ(recorded.channels, c.channels);
        // At least half a second is needed: 24000 frames at 48 kHz, 22050 at 44.1 kHz.
        ASSERT_GE(recorded.first.size(), static_cast<std::size_t>(c.rate / 2));
        const double heard = powerAt(recorded.first, recorded.rate, c.heard);
        const double silent = powerAt(recorded.first, recorded.rate, c.silent);
        // A factor of 1000 in power is 30 dB.
        EXPECT_GT(heard, 1000 * silent) << heard << " against " << silent;
        // The ratio alone could also hold between two tiny noise values.
        EXPECT_GT(heard, 1.0);
    }
}

TEST_F(SourceChoiceTest, ChosenSourceThatIsGoneRecordsTheDefaultAndSaysSoUntilItIsBack) {
    // This source hears what is played into vmic2_sink, the 1000 Hz tone, so a fall back to the
    // default shows as a change to 440 Hz.
    ExtraSource plugged(QStringLiteral("vmic_usb"), QStringLiteral("vmic2_sink.monitor"));
    ASSERT_TRUE(plugged.loaded());
    PulseAudioInput input;
    // The choice is made only once; the later recordings depend on the input keeping the name
    // while the source is away.
    input.chooseSource(QStringLiteral("vmic_usb"));
    Recorded recorded = recordWhilePlaying(input);
    EXPECT_EQ(input.missingSource(), QString());
    EXPECT_GT(powerAt(recorded.first, recorded.rate, 1000),
              1000 * powerAt(recorded.first, recorded.rate, 440));

    ASSERT_TRUE(plugged.unload());
    recorded = recordWhilePlaying(input);
    EXPECT_EQ(input.missingSource(), QStringLiteral("vmic_usb"));
    EXPECT_EQ(recorded.rate, 48000);
    EXPECT_GT(powerAt(recorded.first, recorded.rate, 440),
              1000 * powerAt(recorded.first, recorded.rate, 1000));

    // Plugged in again: the choice is found at the next start.
    ASSERT_TRUE(plugged.load());
    recorded = recordWhilePlaying(input);
    EXPECT_EQ(input.missingSource(), QString());
    EXPECT_GT(powerAt(recorded.first, recorded.rate, 1000),
              1000 * powerAt(recorded.first, recorded.rate, 440));
}

// A stored name that was never a microphone here, or names a monitor (a settings file edited by hand), is
// treated as gone: the default records.
TEST_F(SourceChoiceTest, ChosenNameThatIsNoMicrophoneRecordsTheDefault) {
    // The second name does exist on the server and would deliver 1000 Hz if it were opened, so
    // hearing 440 Hz shows that the monitor was refused.
    for (const QString& name : {QStringLiteral("no_such_source"), QStringLiteral("vmic2_sink.monitor")}) {
        SCOPED_TRACE(name.toStdString());
        PulseAudioInput input;
        input.chooseSource(name);
        const Recorded recorded = recordWhilePlaying(input);
        EXPECT_EQ(input.missingSource(), name);
        EXPECT_EQ(recorded.rate, 48000);
        EXPECT_GT(powerAt(recorded.first, recorded.rate, 440),
                  1000 * powerAt(recorded.first, recorded.rate, 1000));
    }
}

} // namespace
