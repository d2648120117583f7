// The coordinator opens the connections of a dictation when its recording starts: the transcription host's
// always, the post-processing host's only when post-processing will run. Real clients against loopback
// HTTPS servers that count their handshakes.
#include "services/cloud/GroqTranscriptionClient.h"
#include "services/cloud/LLMClient.h"
#include "services/dictation/DictationCoordinator.h"
#include "support/CoordinatorParts.h"
#include "support/LoopbackHttpServer.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace talvex;
using namespace talvex::fakes;
using talvex::testsupport::LoopbackHttpServer;
using talvex::testsupport::waitUntil;
using Response = LoopbackHttpServer::Response;

namespace {

// The expected warm-ups are counted per server, since transcription and Groq chat share one.
struct Case {
    const char* name;
    bool postProcessing;
    bool useGemini;
    int groqWarmUps; // the transcription's, and Groq chat's
    int geminiWarmUps;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// Warm-ups are the HEAD requests, which sets them apart from the requests that carry audio or
// text.
int heads(const LoopbackHttpServer& server) {
    int count = 0;
    for (const auto& request : server.requests()) {
        count += request.method == "HEAD" ? 1 : 0;
    }
    return count;
}

// The coordinator's parts are a base class, so each case gets its own settings, capture and
// inserter.
class ConnectionWarmUp : public ::testing::TestWithParam<Case>, protected CoordinatorParts {};

TEST_P(ConnectionWarmUp, TheHostsOfTheRunAreConnectedWhileTheUserSpeaks) {
    const Case& c = GetParam();
    LoopbackHttpServer groq(LoopbackHttpServer::Transport::tls);
    LoopbackHttpServer gemini(LoopbackHttpServer::Transport::tls);
    // Answers every path without a response of its own, the warm-ups included. An error status
    // does no harm: the connection is open by then.
    groq.setDefaultResponse(Response::text(405, ""));
    gemini.setDefaultResponse(Response::text(405, ""));
    groq.setResponse(GroqTranscriptionClient::transcriptionPath, Response::json(200, R"({"text":"hello"})"));
    groq.setResponse(LLMClient::chatCompletionsPath,
                     Response::json(200, R"({"choices":[{"message":{"content":"Hello (Groq)."}}]})"));
    gemini.setResponse(
        QByteArray(LLMClient::geminiModelsPath) + '/' + LLMClient::geminiModel + ":generateContent",
        Response::json(200, R"({"candidates":[{"content":{"parts":[{"text":"Hello (Gemini)."}]}}]})"));
    HttpSession::Options options;
    options.certificateAuthorities = groq.certificateFile(); // the same for both servers
    // Long enough for the connections to stay open until the key goes up; had they expired, the
    // stop would need new handshakes and the last checks would fail.
    options.idleTimeout = std::chrono::seconds(5);

    // Both keys are set in every case, so only the two switches decide which hosts are contacted.
    settings.apiKey = "groq-key";
    settings.geminiApiKey = "gemini-key";
    settings.postProcessingEnabled = c.postProcessing;
    settings.useGemini = c.useGemini;
    DictationCoordinator::Services parts = services();
    // Real clients take the place of the prepared ones, so that actual connections are made.
    parts.transcriber = std::make_shared<GroqTranscriptionClient>(groq.baseUrl(), options);
    parts.postProcessor = std::make_shared<LLMClient>(groq.baseUrl(), gemini.baseUrl(), options);
    DictationCoordinator coordinator(settings, parts);

    ASSERT_TRUE(coordinator.startRecording().ok());
    capture->deliver(QByteArray(3200, '\x01'));
    ASSERT_TRUE(waitUntil([&] { return heads(groq) == c.groqWarmUps && heads(gemini) == c.geminiWarmUps; }));
    // Seeing a request is not enough: once it is answered, the handshake is complete and the
    // counts taken below are settled.
    ASSERT_TRUE(groq.waitUntilAnswered(c.groqWarmUps, std::chrono::seconds(5)));
    ASSERT_TRUE(gemini.waitUntilAnswered(c.geminiWarmUps, std::chrono::seconds(5)));
    testsupport::settle(100); // time for a warm-up that should not be there to show up
    EXPECT_EQ(heads(groq), c.groqWarmUps);
    EXPECT_EQ(heads(gemini), c.geminiWarmUps);
    // Taken before the key goes up, so that any later handshake shows as a difference.
    const int groqHandshakes = groq.handshakes();
    const int geminiHandshakes = gemini.handshakes();

    // The key goes up.
    bool over = false;
    coordinator.stopRecordingAndTranscribe([&] { over = true; });
    ASSERT_TRUE(waitUntil([&] { return over; }, 10000));
    ASSERT_FALSE(inserter->inserted.isEmpty());
    // The text shows which host did the work: the plain transcription when post-processing is off,
    // even with Gemini selected, and otherwise the answer of the chosen host.
    EXPECT_EQ(inserter->inserted.last(), !c.postProcessing ? "hello"
                                         : c.useGemini     ? "Hello (Gemini)."
                                                           : "Hello (Groq).");
    EXPECT_EQ(groq.handshakes(), groqHandshakes) << "a handshake with Groq after key-up";
    EXPECT_EQ(gemini.handshakes(), geminiHandshakes) << "a handshake with Gemini after key-up";
}

// Groq expects two warm-ups on one server, for transcription and for chat. With Gemini each server
// gets one. With post-processing off only the transcription's remains, whichever host is selected.
INSTANTIATE_TEST_SUITE_P(PostProcessing, ConnectionWarmUp,
                         ::testing::Values(Case{"off", false, false, 1, 0},
                                           Case{"offGemini", false, true, 1, 0},
                                           Case{"Groq", true, false, 2, 0}, Case{"Gemini", true, true, 1, 1}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

// A recording cancelled with Escape leaves nothing watching its connections: a server that closes them
// then is not answered with new ones.
TEST(ConnectionWarmUpCancel, ACancelledRecordingStopsTheWarmUp) {
    // A local object, because a plain TEST has no fixture to inherit the parts from.
    CoordinatorParts parts;
    LoopbackHttpServer groq(LoopbackHttpServer::Transport::tls);
    groq.setDefaultResponse(Response::text(405, ""));
    HttpSession::Options options;
    options.certificateAuthorities = groq.certificateFile();
    parts.settings.apiKey = "groq-key";
    parts.settings.postProcessingEnabled = true;
    parts.settings.useGemini = false;
    DictationCoordinator::Services services = parts.services();
    services.transcriber = std::make_shared<GroqTranscriptionClient>(groq.baseUrl(), options);
    services.postProcessor = std::make_shared<LLMClient>(groq.baseUrl(), groq.baseUrl(), options);
    DictationCoordinator coordinator(parts.settings, services);

    ASSERT_TRUE(coordinator.startRecording().ok());
    // Both warm-ups must be complete before the cancel, or there would be no open connections for
    // the server to close.
    ASSERT_TRUE(groq.waitUntilAnswered(2, std::chrono::seconds(5)));
    coordinator.cancelRecording();
    // The order matters: the server closes the connections only after the cancel, when nothing
    // should react to it any more.
    groq.closeConnections();
    testsupport::settle(300);
    // The two connections from before the cancel are the only ones, and no further HEAD request
    // has come in.
    EXPECT_EQ(groq.connectionsAccepted(), 2);
    EXPECT_EQ(heads(groq), 2);
}

} // namespace
