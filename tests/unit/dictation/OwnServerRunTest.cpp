// The vocabulary and the own server as a dictation uses them: read from the settings when the recording
// starts (for the warm-ups) and when it stops (for the requests), so a change applies to the next dictation
// without a restart. Real clients against loopback servers.
#include "services/cloud/GroqTranscriptionClient.h"
#include "services/cloud/LLMClient.h"
#include "services/dictation/DictationCoordinator.h"
#include "support/CoordinatorParts.h"
#include "support/LoopbackHttpServer.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace talvex;
using namespace talvex::fakes;
using talvex::testsupport::LoopbackHttpServer;
using talvex::testsupport::waitUntil;
using Response = LoopbackHttpServer::Response;

namespace {

QList<QByteArray> targets(const LoopbackHttpServer& server, const QByteArray& method) {
    QList<QByteArray> found;
    for (const auto& request : server.requests()) {
        if (request.method == method) {
            found.append(request.target);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

class OwnServerRun : public ::testing::Test, protected CoordinatorParts {
protected:
    LoopbackHttpServer builtIn;
    LoopbackHttpServer own;
    std::unique_ptr<DictationCoordinator> coordinator;
    QStringList errors;

    void SetUp() override {
        for (LoopbackHttpServer* server : {&builtIn, &own}) {
            server->setDefaultResponse(Response::text(405, ""));
        }
        builtIn.setResponse(GroqTranscriptionClient::transcriptionPath,
                            Response::json(200, R"({"text":"raw"})"));
        builtIn.setResponse(LLMClient::chatCompletionsPath,
                            Response::json(200, R"({"choices":[{"message":{"content":"From Groq."}}]})"));
        own.setResponse("/v1/audio/transcriptions", Response::json(200, R"({"text":"raw"})"));
        own.setResponse("/v1/chat/completions",
                        Response::json(200, R"({"choices":[{"message":{"content":"From my server."}}]})"));
        settings.apiKey = "key";
        settings.postProcessingEnabled = true;
        settings.useGemini = false;
        DictationCoordinator::Services parts = services();
        parts.transcriber = std::make_shared<GroqTranscriptionClient>(builtIn.baseUrl());
        parts.postProcessor = std::make_shared<LLMClient>(builtIn.baseUrl(), builtIn.baseUrl());
        coordinator = std::make_unique<DictationCoordinator>(settings, parts);
        coordinator->onError = [this](const QString& message) { errors.append(message); };
    }

    void dictate() {
        ASSERT_TRUE(coordinator->startRecording().ok());
        capture->deliver(QByteArray(3200, '\x01'));
        bool over = false;
        coordinator->stopRecordingAndTranscribe([&] { over = true; });
        ASSERT_TRUE(waitUntil([&] { return over; }, 10000));
    }

    static QByteArray promptOf(const LoopbackHttpServer::Request& request) {
        const QByteArray field = "name=\"prompt\"\r\n\r\n";
        const qsizetype at = request.body.indexOf(field);
        if (at < 0) {
            return {};
        }
        const qsizetype start = at + field.size();
        return request.body.mid(start, request.body.indexOf("\r\n", start) - start);
    }
};

TEST_F(OwnServerRun, EveryRequestOfTheRunGoesToTheOwnServerAndASaveAppliesToTheNextRun) {
    settings.apiBaseUrl = own.baseUrl() + QStringLiteral("/v1");
    settings.vocabulary = QStringLiteral(" Talvex, Zoë ");
    dictate();
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
    EXPECT_EQ(inserter->inserted, QStringList{QStringLiteral("From my server.")});
    // The warm-ups run beside the recording, and a short one may end before the chat host's has begun:
    // whichever of them ran went to the own server.
    for (const QByteArray& target : targets(own, "HEAD")) {
        EXPECT_TRUE(target == "/v1/audio/transcriptions" || target == "/v1/chat/completions")
            << target.data();
    }
    EXPECT_EQ(targets(own, "POST"), (QList<QByteArray>{"/v1/audio/transcriptions", "/v1/chat/completions"}));
    EXPECT_TRUE(builtIn.requests().isEmpty());
    for (const auto& request : own.requests()) {
        if (request.target == "/v1/audio/transcriptions" && request.method == "POST") {
            EXPECT_EQ(promptOf(request), QByteArray("Talvex, Zo\xc3\xab"));
        }
    }

    // The user empties both fields and saves: the next dictation is the built-in one, without a prompt.
    settings.apiBaseUrl.clear();
    settings.vocabulary.clear();
    dictate();
    EXPECT_EQ(inserter->inserted.last(), QStringLiteral("From Groq."));
    EXPECT_EQ(targets(builtIn, "POST"), (QList<QByteArray>{GroqTranscriptionClient::transcriptionPath,
                                                           LLMClient::chatCompletionsPath}));
    for (const auto& request : builtIn.requests()) {
        EXPECT_FALSE(request.body.contains("name=\"prompt\"")) << request.target.toStdString();
    }
}

// An address written into the settings file by hand is held to the settings window's rules: a run with one
// that is refused says why, keeps its recording for a retry and sends nothing anywhere.
TEST_F(OwnServerRun, ARefusedAddressFailsTheRunWithItsReason) {
    settings.apiBaseUrl = QStringLiteral("http://192.0.2.7:8080/v1");
    dictate();
    ASSERT_EQ(errors.size(), 1);
    EXPECT_TRUE(errors.first().startsWith(QStringLiteral("Use https://"))) << errors.first().toStdString();
    EXPECT_TRUE(coordinator->hasRecordingToRetry());
    EXPECT_TRUE(builtIn.requests().isEmpty());
    EXPECT_TRUE(own.requests().isEmpty());
}

} // namespace
