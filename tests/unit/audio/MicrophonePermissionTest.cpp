// The microphone permission on Linux, as the permission manager reads it from the audio input.
#include "app/PermissionManager.h"

#include "ports/AudioInput.h"

#include <gtest/gtest.h>

using namespace talvex;

namespace {

class InputWithAvailability : public AudioInput {
public:
    explicit InputWithAvailability(Availability answer) : answer_(answer) {}
    Result<void> start(BufferHandler, EndHandler) override { return {}; }
    void stop() override {}
    bool isAvailable() override { return answer_ == Availability::available; }
    Availability availability() override { return answer_; }

private:
    Availability answer_;
};

struct MicrophoneCase {
    const char* name;
    AudioInput::Availability availability;
    bool authorized; // the permission flag the settings show
    bool mayRecord;  // the answer at a key press: false shows "Microphone permission is required."
};

class MicrophonePermission : public ::testing::TestWithParam<MicrophoneCase> {};

// A sound server that is missing or silent refused nothing: the flag says the microphone cannot be used,
// but the key press goes on to the start, whose message names the server.
TEST_P(MicrophonePermission, OnlyAnUnusableMicrophoneIsARefusal) {
    const MicrophoneCase& c = GetParam();
    PermissionManager permissions(std::make_shared<InputWithAvailability>(c.availability), nullptr, nullptr);
    EXPECT_EQ(permissions.microphoneAuthorized(), c.authorized);
    EXPECT_EQ(permissions.requestMicrophonePermission(), c.mayRecord);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, MicrophonePermission,
    ::testing::Values(MicrophoneCase{"available", AudioInput::Availability::available, true, true},
                      MicrophoneCase{"noMicrophone", AudioInput::Availability::unavailable, false, false},
                      MicrophoneCase{"serverMissing", AudioInput::Availability::serviceUnreachable, false,
                                     true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MicrophonePermission, NoInputIsNoPermission) {
    PermissionManager permissions(nullptr, nullptr, nullptr);
    EXPECT_FALSE(permissions.microphoneAuthorized());
    EXPECT_FALSE(permissions.requestMicrophonePermission());
}

} // namespace
