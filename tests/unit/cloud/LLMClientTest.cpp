#include "CloudTestSupport.h"

#include "services/cloud/CloudText.h"
#include "services/cloud/LLMClient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace talvex {
namespace {

using testsupport::expectOutcome;
using testsupport::quickOptions;
using testsupport::serverError;
using testsupport::standardHead;
using testsupport::success;
using Server = testsupport::LoopbackHttpServer;
using Response = Server::Response;

const QByteArray chatPath = "/openai/v1/chat/completions";
const QByteArray geminiPath = "/v1beta/models/gemini-3.1-flash-lite-preview:generateContent";
const QString note = QStringLiteral(" Note: The dictation was triggered in the context of: ");

QJsonObject parse(const QByteArray& json) {
    return QJsonDocument::fromJson(json).object();
}

class LLMClientTest : public ::testing::Test {
protected:
    Server server;
    LLMClient client{server.baseUrl(), server.baseUrl(), quickOptions()};

    Result<QString> groq(const QString& key = QStringLiteral("gsk_test")) {
        return client.postProcessWithGroq(key, QStringLiteral("raw"), PostProcessingModel::gptOss20b,
                                          QStringLiteral("Fix it."), QStringLiteral("Mail"));
    }
    Result<QString> gemini(const QString& key = QStringLiteral("AIzaTest")) {
        return client.postProcessWithGemini(key, QStringLiteral("raw"), QStringLiteral("Fix it."),
                                            QStringLiteral("Mail"));
    }
};

TEST(LLMSystemText, IsThePromptAsGivenThenTheNoteNamingTheApplication) {
    struct Row {
        QString prompt;
        QString app;
        QString expected;
    };
    const Row rows[] = {
        {QStringLiteral("Clean up."), QStringLiteral("Mail"), QStringLiteral("Clean up.") + note + "Mail."},
        {QString(), QStringLiteral("Unknown App"), note + "Unknown App."},
        {QStringLiteral("  Keep my spacing\n"), QStringLiteral("Firefox"),
         QStringLiteral("  Keep my spacing\n") + note + "Firefox."},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(LLMClient::systemText(row.prompt, row.app), row.expected);
    }
}

TEST_F(LLMClientTest, GroqRequestIsExactlyTheChatCompletionsCall) {
    server.setResponse(chatPath, Response::json(200, R"({"choices":[{"message":{"content":"ok"}}]})"));
    struct Row {
        PostProcessingModel model;
        const char* identifier;
    };
    const Row rows[] = {{PostProcessingModel::gptOss120b, "openai/gpt-oss-120b"},
                        {PostProcessingModel::gptOss20b, "openai/gpt-oss-20b"},
                        {PostProcessingModel::llama33Versatile, "llama-3.3-70b-versatile"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.identifier);
        ASSERT_TRUE(client
                        .postProcessWithGroq(QStringLiteral(" gsk_k "),
                                             QStringLiteral(" um, hello \"world\" "), row.model,
                                             QStringLiteral("Fix it."), QStringLiteral("Mail"))
                        .ok());
        const Server::Request request = server.requests().last();
        EXPECT_EQ(request.raw, standardHead("POST", chatPath, server) +
                                   "Authorization: Bearer  gsk_k \r\n"
                                   "Content-Type: application/json\r\n"
                                   "Content-Length: " +
                                   QByteArray::number(request.body.size()) + "\r\n\r\n" + request.body);
        const QJsonObject expected{
            {"model", row.identifier},
            {"messages", QJsonArray{QJsonObject{{"role", "system"}, {"content", "Fix it." + note + "Mail."}},
                                    QJsonObject{{"role", "user"}, {"content", " um, hello \"world\" "}}}},
            {"temperature", 0.3},
        };
        EXPECT_EQ(parse(request.body), expected);
        EXPECT_TRUE(request.body.contains(R"("temperature":0.3)")) << request.body.toStdString();
    }
}

TEST_F(LLMClientTest, GeminiRequestCarriesTheKeyOnlyInTheQuery) {
    server.setResponse(geminiPath,
                       Response::json(200, R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})"));
    ASSERT_TRUE(client
                    .postProcessWithGemini(QStringLiteral("AIza-_Key09"), QStringLiteral("raw words"),
                                           QString(), QStringLiteral("Unknown App"))
                    .ok());
    const Server::Request request = server.requests().last();
    EXPECT_EQ(request.raw, standardHead("POST", geminiPath + "?key=AIza-_Key09", server) +
                               "Content-Type: application/json\r\n"
                               "Content-Length: " +
                               QByteArray::number(request.body.size()) + "\r\n\r\n" + request.body);
    const QJsonObject expected{
        {"system_instruction",
         QJsonObject{{"parts", QJsonArray{QJsonObject{{"text", note + "Unknown App."}}}}}},
        {"contents", QJsonArray{QJsonObject{{"role", "user"},
                                            {"parts", QJsonArray{QJsonObject{{"text", "raw words"}}}}}}},
        {"generationConfig", QJsonObject{{"temperature", 0.3}}},
    };
    EXPECT_EQ(parse(request.body), expected);
    EXPECT_TRUE(request.body.contains(R"({"temperature":0.3})")) << request.body.toStdString();
}

// Gemini keys go into a query value; anything but the unreserved characters is encoded, so no key can
// end the value early or add a parameter of its own.
struct EncodingRow {
    QString key;
    QByteArray encoded;
};

const EncodingRow encodingRows[] = {
    {QStringLiteral("AIzaSy-_09azAZ"), "AIzaSy-_09azAZ"},
    {QStringLiteral("a.b~c"), "a.b~c"},
    {QStringLiteral("a b"), "a%20b"},
    {QStringLiteral("a#b"), "a%23b"},
    {QStringLiteral("a&alt=sse"), "a%26alt%3Dsse"},
    {QStringLiteral("a+b/c?d:e@f"), "a%2Bb%2Fc%3Fd%3Ae%40f"},
    {QStringLiteral("%41"), "%2541"},
    {QStringLiteral("\"'<>"), "%22%27%3C%3E"},
    {QString::fromUtf8("clé"), "cl%C3%A9"},
    {QString(), ""},
};

TEST_F(LLMClientTest, GeminiKeyIsPercentEncodedInBothCalls) {
    server.setResponse(geminiPath,
                       Response::json(200, R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})"));
    server.setResponse("/v1beta/models", Response::json(200, "{}"));
    for (const EncodingRow& row : encodingRows) {
        SCOPED_TRACE(row.key.toStdString());
        ASSERT_TRUE(gemini(row.key).ok());
        EXPECT_EQ(server.requests().last().target, geminiPath + "?key=" + row.encoded);
        ASSERT_TRUE(LLMClient::validateGeminiAPIKey(row.key, server.baseUrl()));
        EXPECT_EQ(server.requests().last().raw,
                  standardHead("GET", "/v1beta/models?key=" + row.encoded, server) + "\r\n");
    }
}

TEST_F(LLMClientTest, AKeyWithoutAUTF8FormCannotFormTheURL) {
    const QString loneSurrogate = QString(QChar(0xD800)) + QStringLiteral("key");
    expectOutcome(gemini(loneSurrogate), DictationError::invalidURL());
    EXPECT_FALSE(LLMClient::validateGeminiAPIKey(loneSurrogate, server.baseUrl()));
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(LLMClientTest, GroqAnswersFollowTheStatusAndBodyRules) {
    struct Row {
        const char* name;
        Response response;
        Result<QString> expected;
    };
    const Row rows[] = {
        {"200 with content keeps white space",
         Response::json(200, R"({"choices":[{"message":{"role":"assistant","content":"\n Hello. "}}]})"),
         success("\n Hello. ")},
        {"201 with content", Response::json(201, R"({"choices":[{"message":{"content":"A"}},{"x":1}]})"),
         success("A")},
        {"200 empty choices", Response::json(200, R"({"choices":[]})"),
         serverError("Post-processing failed.")},
        {"200 choice not an object", Response::json(200, R"({"choices":["A"]})"),
         serverError("Post-processing failed.")},
        {"200 without message", Response::json(200, R"({"choices":[{"text":"A"}]})"),
         serverError("Post-processing failed.")},
        {"200 content not a string", Response::json(200, R"({"choices":[{"message":{"content":null}}]})"),
         serverError("Post-processing failed.")},
        {"200 markup", Response::text(200, "<html>"), serverError("Post-processing failed.")},
        {"200 empty body", Response::json(200, ""), serverError("Post-processing failed.")},
        {"400 with body", Response::json(400, R"({"error":"context too long"})"),
         serverError("context too long")},
        {"400 naming API_KEY_INVALID is still a server error", Response::json(400, "API_KEY_INVALID"),
         serverError("API_KEY_INVALID")},
        {"400 empty", Response::json(400, ""), serverError("The service answered with HTTP 400.")},
        {"401", Response::json(401, R"({"error":"invalid_api_key"})"), DictationError::invalidAPIKey()},
        {"403", Response::json(403, ""), DictationError::invalidAPIKey()},
        {"404", Response::json(404, R"({"error":"model not found"})"), serverError("model not found")},
        {"429", Response::json(429, "rate limited"), serverError("rate limited")},
        {"500 with empty body", Response::json(500, ""), serverError("The service answered with HTTP 500.")},
        {"500 not UTF-8", Response::text(500, "\xc0\x80"),
         serverError("The service answered with HTTP 500.")},
        {"proxy page is no message",
         Response::text(502, "<html>\n  <p>Bad gateway for gsk_test</p>\n</html>\n"),
         serverError("The service answered with HTTP 502.")},
        {"Groq error shape, the echoed key masked",
         Response::json(500, R"({"error":{"message":"upstream refused gsk_test","type":"server_error"}})"),
         serverError("upstream refused •••")},
        {"long plain text is no message", Response::json(500, QByteArray(5000, 'x')),
         serverError("The service answered with HTTP 500.")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.setResponse(chatPath, row.response);
        expectOutcome(groq(), row.expected);
    }
}

TEST_F(LLMClientTest, GeminiAnswersFollowTheStatusAndBodyRules) {
    const QByteArray keyInvalid =
        R"({"error":{"code":400,"message":"API key not valid.","status":"INVALID_ARGUMENT",)"
        R"("details":[{"reason":"API_KEY_INVALID"}]}})";
    struct Row {
        const char* name;
        Response response;
        Result<QString> expected;
    };
    const Row rows[] = {
        {"200 with text keeps white space",
         Response::json(200, R"({"candidates":[{"content":{"parts":[{"text":" Hi.\n"},{"text":"x"}]}}]})"),
         success(" Hi.\n")},
        {"299 with text", Response::json(299, R"({"candidates":[{"content":{"parts":[{"text":"A"}]}}]})"),
         success("A")},
        {"200 no candidates", Response::json(200, R"({"candidates":[]})"),
         serverError("Gemini post-processing failed.")},
        {"200 content not an object", Response::json(200, R"({"candidates":[{"content":"A"}]})"),
         serverError("Gemini post-processing failed.")},
        {"200 no parts", Response::json(200, R"({"candidates":[{"content":{"parts":[]}}]})"),
         serverError("Gemini post-processing failed.")},
        {"200 text not a string",
         Response::json(200, R"({"candidates":[{"content":{"parts":[{"text":1}]}}]})"),
         serverError("Gemini post-processing failed.")},
        {"200 not JSON", Response::text(200, "nope"), serverError("nope")},
        {"200 empty", Response::json(200, ""), serverError("Gemini post-processing failed.")},
        {"400 API_KEY_INVALID", Response::json(400, keyInvalid), DictationError::invalidAPIKey()},
        {"400 PERMISSION_DENIED", Response::json(400, R"({"status":"PERMISSION_DENIED"})"),
         DictationError::invalidAPIKey()},
        {"400 markers are case-sensitive", Response::json(400, "api_key_invalid"),
         serverError("api_key_invalid")},
        {"400 without markers", Response::json(400, R"({"error":"bad"})"), serverError("bad")},
        {"400 empty", Response::json(400, ""), serverError("The service answered with HTTP 400.")},
        {"400 not UTF-8", Response::text(400, "API_KEY_INVALID\xff"),
         serverError("The service answered with HTTP 400.")},
        {"401 without markers", Response::json(401, "unauthorized"), serverError("unauthorized")},
        {"401 API_KEY_INVALID", Response::json(401, "API_KEY_INVALID"), DictationError::invalidAPIKey()},
        {"403 PERMISSION_DENIED", Response::json(403, "PERMISSION_DENIED"), DictationError::invalidAPIKey()},
        {"403 without markers", Response::json(403, R"({"error":"region"})"), serverError("region")},
        {"404", Response::json(404, R"({"error":"no model"})"), serverError("no model")},
        {"429 naming a marker is no key failure", Response::json(429, "PERMISSION_DENIED"),
         serverError("PERMISSION_DENIED")},
        {"500 with empty body", Response::json(500, ""), serverError("The service answered with HTTP 500.")},
        {"500 not UTF-8", Response::text(500, "\xed\xa0\x80"),
         serverError("The service answered with HTTP 500.")},
        {"400 echoing the request, key masked", Response::json(400, "bad request: POST ...?key=AIzaTest\n"),
         serverError("bad request: POST ...?key=•••")},
        {"proxy page is no message",
         Response::text(502, "<html>\n  <p>Bad gateway for /v1beta?key=AIzaTest</p>\n</html>\n"),
         serverError("The service answered with HTTP 502.")},
        {"Gemini error shape, the echoed key masked",
         Response::json(429, R"({"error":{"code":429,"message":"Quota exceeded for key AIzaTest.",)"
                             R"("status":"RESOURCE_EXHAUSTED"}})"),
         serverError("Quota exceeded for key •••. (RESOURCE_EXHAUSTED)")},
        {"long message cut to a readable length",
         Response::json(500, R"({"error":{"message":")" + QByteArray(5000, 'x') + R"("}})"),
         DictationError::serverError(QString(cloudtext::readableLength, u'x') + QStringLiteral("…"))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server.setResponse(geminiPath, row.response);
        expectOutcome(gemini(), row.expected);
    }
}

TEST(GeminiKeyCheck, AcceptsOnlyA2xxAnswer) {
    Server server;
    struct Row {
        int status;
        bool accepted;
    };
    const Row rows[] = {{200, true},  {201, true},  {299, true},  {400, false}, {401, false},
                        {403, false}, {404, false}, {429, false}, {500, false}, {302, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        server.setResponse("/v1beta/models", Response::json(row.status, "{}"));
        EXPECT_EQ(LLMClient::validateGeminiAPIKey(QStringLiteral("AIza"), server.baseUrl()), row.accepted);
    }
    EXPECT_FALSE(LLMClient::validateGeminiAPIKey(
        QStringLiteral("AIza"), QStringLiteral("http://127.0.0.1:%1").arg(Server::unusedPort())));
    EXPECT_FALSE(LLMClient::validateGeminiAPIKey(QStringLiteral("AIza"), QStringLiteral("::")));
}

} // namespace
} // namespace talvex
