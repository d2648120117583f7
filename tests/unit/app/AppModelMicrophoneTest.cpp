// The chosen microphone at a dictation's start: handed to the input the capture records from, and a
// choice that is not connected told once while it stays away, with the recording going on from the default.
#include "support/AppModelRig.h"
#include "support/WaitUntil.h"
#include "support/fakes/FakeAudioInput.h"

#include <gtest/gtest.h>

using namespace talvex;
using namespace talvex::fakes;
using talvex::testsupport::settle;
using talvex::testsupport::waitUntil;

namespace {

// Capture straight from the input, as the capture service does, with a tenth of a second of audio.
class InputCapture : public AudioCapture {
public:
    explicit InputCapture(std::shared_ptr<AudioInput> input) : input_(std::move(input)) {}
    Result<void> startCapture(ChunkHandler onChunk, LevelHandler, EndHandler) override {
        const Result<void> started = input_->start([](AudioBuffer&&) {}, [](const QString&) {});
        if (!started) {
            return started.error();
        }
        onChunk(QByteArray(3200, '\x01')); // something to transcribe
        return {};
    }
    void stopCapture() override { input_->stop(); }

private:
    std::shared_ptr<AudioInput> input_;
};

const AudioSource builtIn{QStringLiteral("alsa_input.pci-0000_00_1f.3.analog-stereo"),
                          QStringLiteral("Built-in Audio Analog Stereo")};
const AudioSource headset{QStringLiteral("bluez_input.00_1B_66_AA_BB_CC"), QStringLiteral("Headset")};

class AppModelMicrophoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        rig.seedApiKey(QStringLiteral("gsk_good"));
        rig.store->setValue(QStringLiteral("llm.postProcessingEnabled"), false);
        rig.transcriber->answer = [](const TranscriptionCall&) {
            return Result<QString>(QStringLiteral("hi"));
        };
        AppModelDependencies d = rig.dependencies();
        d.microphone = input;
        d.pipeline.audioCapture = std::make_shared<InputCapture>(input);
        model = std::make_unique<AppModel>(d);
    }
    void choose(const QString& name) {
        model->settings().microphone = name;
        model->saveSettings();
    }
    // One whole dictation; the message the model shows while it records.
    QString dictate() {
        model->clearErrorMessage();
        rig.hotKeys->keyDown();
        EXPECT_TRUE(waitUntil([&] { return model->isDictating(); }));
        const QString shown = model->errorMessage();
        rig.hotKeys->keyUp();
        EXPECT_TRUE(waitUntil([&] { return !model->isTranscribing() && !rig.island->visible; }));
        return shown;
    }

    Rig rig;
    std::shared_ptr<FakeAudioInput> input = std::make_shared<FakeAudioInput>();
    std::unique_ptr<AppModel> model;
};

TEST_F(AppModelMicrophoneTest, TheChosenSourceRecordsAndNothingIsSaid) {
    input->setPresent({builtIn, headset});
    for (const QString& name : {headset.name, QString(), builtIn.name}) {
        SCOPED_TRACE(name.toStdString());
        choose(name);
        EXPECT_EQ(dictate(), QString());
        EXPECT_EQ(input->recordingFrom(), name);
    }
}

// Each step: which sources are there at the dictation's start, and whether it says the choice is missing.
TEST_F(AppModelMicrophoneTest, AChoiceThatIsNotConnectedIsToldOnceWhileItStaysAway) {
    const QString told = messages::microphoneMissing(headset.name);
    EXPECT_EQ(told,
              QStringLiteral("The microphone \u201c%1\u201d is not connected; recording from the system "
                             "default.")
                  .arg(headset.name));
    struct Step {
        std::vector<AudioSource> present;
        QString shown;
    };
    const Step steps[] = {
        {{builtIn}, told},        // unplugged: told, and the default records
        {{builtIn}, QString()},   // still away: not told again
        {{builtIn, headset}, {}}, // back: recorded from
        {{builtIn}, told},        // away again: told again
    };
    choose(headset.name);
    int number = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(++number);
        input->setPresent(step.present);
        EXPECT_EQ(dictate(), step.shown);
        EXPECT_EQ(input->recordingFrom(), step.present.size() == 2 ? headset.name : QString());
        EXPECT_EQ(rig.inserter->inserted.size(), number) << "the recording went on and its text arrived";
        // The stored choice stays, so it is taken again once the microphone is back.
        EXPECT_EQ(model->settings().microphone, headset.name);
    }
}

TEST_F(AppModelMicrophoneTest, ChoosingAnotherMicrophoneThatIsMissingIsToldAgain) {
    input->setPresent({builtIn});
    choose(headset.name);
    EXPECT_EQ(dictate(), messages::microphoneMissing(headset.name));
    choose(QStringLiteral("usb_mic"));
    EXPECT_EQ(dictate(), messages::microphoneMissing(QStringLiteral("usb_mic")));
}

} // namespace
