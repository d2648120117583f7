// A server of the user's own in place of the built-in hosts: each request and its warm-up go to it, at the
// OpenAI layout under its base; its answers read as the built-in service's do; and an address that is not
// safe to send the key to is never used.
#include "CloudTestSupport.h"

#include "models/CloudOptions.h"
#include "services/cloud/CloudKeyValidator.h"
#include "services/cloud/GroqTranscriptionClient.h"
#include "services/cloud/LLMClient.h"
#include "support/WaitUntil.h"

#include <algorithm>
#include <functional>

namespace talvex {
namespace {

using testsupport::expectOutcome;
using testsupport::quickOptions;
using testsupport::standardHead;
using Server = testsupport::LoopbackHttpServer;
using Response = Server::Response;

// One kind of request, made with the built-in host at `builtIn` and the own server at `own`. The key check
// answers true as "ok" and false as the rejected key, so that it reads like the others.
struct Call {
    const char* name;
    QByteArray ownPath;     // where it lands on the own server whose base is ".../v1"
    QByteArray builtInPath; // where it lands on the built-in host
    QByteArray method;
    Response success;
    std::function<Result<QString>(const QString& builtIn, const QString& own)> make;
};

Result<QString> keyCheckOutcome(bool accepted) {
    return accepted ? Result<QString>(QStringLiteral("ok"))
                    : Result<QString>(DictationError::invalidAPIKey());
}

const QList<Call>& calls() {
    static const QList<Call> all = {
        {"transcription", "/v1/audio/transcriptions", GroqTranscriptionClient::transcriptionPath, "POST",
         Response::json(200, R"({"text":"ok"})"),
         [](const QString& builtIn, const QString& own) {
             return GroqTranscriptionClient(builtIn, quickOptions())
                 .transcribe(QStringLiteral("own-key"), QByteArray("WAV"), TranscriptionModel::whisperTurbo,
                             QStringLiteral("en"), TranscriptionExtras{QString(), own});
         }},
        {"chat", "/v1/chat/completions", LLMClient::chatCompletionsPath, "POST",
         Response::json(200, R"({"choices":[{"message":{"content":"ok"}}]})"),
         [](const QString& builtIn, const QString& own) {
             return LLMClient(builtIn, builtIn, quickOptions())
                 .postProcessWithGroq(QStringLiteral("own-key"), QStringLiteral("raw"),
                                      PostProcessingModel::gptOss20b, QStringLiteral("Clean up."),
                                      QStringLiteral("Notes"), own);
         }},
        {"key check", "/v1/models", GroqTranscriptionClient::modelsPath, "GET",
         Response::json(200, R"({"object":"list","data":[]})"),
         [](const QString& builtIn, const QString& own) {
             return keyCheckOutcome(
                 CloudKeyValidator(builtIn, builtIn).validateGroqKey(QStringLiteral("own-key"), own));
         }},
    };
    return all;
}

void PrintTo(const Call& call, std::ostream* out) {
    *out << call.name;
}

class OwnServer : public ::testing::TestWithParam<Call> {
protected:
    Server builtIn;
    Server own;
    // As typed, with the trailing slash the requests must not double.
    QString ownBase() const { return own.baseUrl() + QStringLiteral("/v1/"); }
};

TEST_P(OwnServer, TheRequestGoesToTheOwnServerOverPlainHttpOnThisComputer) {
    const Call& call = GetParam();
    own.setResponse(call.ownPath, call.success);
    expectOutcome(call.make(builtIn.baseUrl(), ownBase()), Result<QString>(QStringLiteral("ok")));
    ASSERT_EQ(own.requests().size(), 1);
    const Server::Request request = own.requests().first();
    EXPECT_EQ(request.method, call.method);
    EXPECT_EQ(request.target, call.ownPath);
    // The same key header as the built-in host gets.
    EXPECT_TRUE(request.raw.startsWith(standardHead(call.method.constData(), call.ownPath, own) +
                                       "Authorization: Bearer own-key\r\n"))
        << request.raw.left(300).toStdString();
    EXPECT_TRUE(builtIn.requests().isEmpty());
}

TEST_P(OwnServer, WithoutOneTheBuiltInHostIsAsked) {
    const Call& call = GetParam();
    builtIn.setResponse(call.builtInPath, call.success);
    expectOutcome(call.make(builtIn.baseUrl(), QString()), Result<QString>(QStringLiteral("ok")));
    ASSERT_EQ(builtIn.requests().size(), 1);
    EXPECT_EQ(builtIn.requests().first().target, call.builtInPath);
    EXPECT_TRUE(own.requests().isEmpty());
}

TEST_P(OwnServer, ARefusedKeyReadsAsTheBuiltInServicesDoes) {
    const Call& call = GetParam();
    for (int status : {401, 403}) {
        SCOPED_TRACE(status);
        own.setResponse(call.ownPath, Response::json(status, R"({"error":{"message":"bad key"}})"));
        expectOutcome(call.make(builtIn.baseUrl(), ownBase()), DictationError::invalidAPIKey());
    }
}

TEST_P(OwnServer, AnAddressThatIsNotSafeIsNeverUsed) {
    const Call& call = GetParam();
    // Plain http to another computer would carry the key in clear; the other forms cannot be made a request.
    const QString addresses[] = {
        QStringLiteral("http://192.0.2.7:%1/v1").arg(own.port()),
        QStringLiteral("http://127.0.0.1.example.com:%1/v1").arg(own.port()),
        QStringLiteral("https://user:secret@127.0.0.1:%1/v1").arg(own.port()),
        QStringLiteral("%1/v1?key=x").arg(own.baseUrl()),
        QStringLiteral("ftp://127.0.0.1/v1"),
    };
    for (const QString& address : addresses) {
        SCOPED_TRACE(address.toStdString());
        const Result<QString> outcome = call.make(builtIn.baseUrl(), address);
        ASSERT_FALSE(outcome.ok());
        if (QByteArray(call.name) != "key check") {
            EXPECT_EQ(outcome.error().message(), ownserver::checkedBaseUrl(address).error().message());
        }
    }
    EXPECT_TRUE(own.requests().isEmpty());
    EXPECT_TRUE(builtIn.requests().isEmpty()) << "fell back to the built-in host";
}

INSTANTIATE_TEST_SUITE_P(Requests, OwnServer, ::testing::ValuesIn(calls()),
                         [](const ::testing::TestParamInfo<Call>& info) {
                             QString name = QString::fromLatin1(info.param.name);
                             name.remove(QLatin1Char(' '));
                             return name.toStdString();
                         });

// The connection opened while the user speaks is to the host the request will go to.
TEST(OwnServerWarmUp, ConnectsToTheOwnServerAndNotTheBuiltInHost) {
    Server builtIn;
    Server own;
    builtIn.setDefaultResponse(Response::text(405, ""));
    own.setDefaultResponse(Response::text(405, ""));
    const QString ownBase = own.baseUrl() + QStringLiteral("/v1");
    GroqTranscriptionClient transcriber(builtIn.baseUrl(), quickOptions());
    LLMClient postProcessor(builtIn.baseUrl(), builtIn.baseUrl(), quickOptions());

    transcriber.warmUp(ownBase);
    postProcessor.warmUp(false, ownBase);
    ASSERT_TRUE(own.waitUntilAnswered(2, std::chrono::seconds(5)));
    QList<QByteArray> targets;
    for (const Server::Request& request : own.requests()) {
        EXPECT_EQ(request.method, "HEAD");
        EXPECT_FALSE(request.header("Authorization"));
        targets.append(request.target);
    }
    std::sort(targets.begin(), targets.end());
    EXPECT_EQ(targets, (QList<QByteArray>{"/v1/audio/transcriptions", "/v1/chat/completions"}));

    // An address that will be refused opens nothing anywhere.
    transcriber.warmUp(QStringLiteral("http://192.0.2.7/v1"));
    postProcessor.warmUp(false, QStringLiteral("http://192.0.2.7/v1"));
    testsupport::settle(200);
    EXPECT_TRUE(builtIn.requests().isEmpty());
    EXPECT_EQ(own.requests().size(), 2);
    transcriber.stopWarming();
    postProcessor.stopWarming();
}

// Gemini has no OpenAI-compatible layout: its warm-up stays with Gemini whatever the own server.
TEST(OwnServerWarmUp, GeminiIsNotRedirected) {
    Server gemini;
    Server own;
    gemini.setDefaultResponse(Response::text(405, ""));
    LLMClient postProcessor(gemini.baseUrl(), gemini.baseUrl(), quickOptions());
    postProcessor.warmUp(true, own.baseUrl() + QStringLiteral("/v1"));
    ASSERT_TRUE(gemini.waitUntilAnswered(1, std::chrono::seconds(5)));
    EXPECT_EQ(gemini.requests().first().path, LLMClient::geminiModelsPath);
    EXPECT_TRUE(own.requests().isEmpty());
    postProcessor.stopWarming();
}

} // namespace
} // namespace talvex
