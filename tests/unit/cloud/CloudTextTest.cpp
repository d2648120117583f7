/*
 * Checks how the body of a server's answer becomes one short line for the user, without any
 * network traffic. The first tests feed text to readableServerText, which masks the API key, folds
 * white space and cuts the length. The last one feeds whole responses to serverError, which picks
 * a message out of JSON or plain text, or falls back to the HTTP status or the caller's words, and
 * shows what it picked under the same rules. Each test is a table or a few direct calls, and the
 * rows share only the constant key, mask and ellipsis.
 */
#include "CloudTestSupport.h"

#include "services/cloud/CloudText.h"

namespace talvex {
namespace {

// Holds a plus sign and a slash on purpose: percent-encoding turns them into %2B and %2F, so the
// encoded forms in the rows differ from the plain key and need matching of their own.
const QString key = QStringLiteral("gsk_Se+cret/42");
const QString mask = QStringLiteral("•••");
const QString ellipsis = QStringLiteral("…");

// `times` counts pieces, not characters: 20 pieces of "<p>filler</p> " are 280 characters.
QString repeated(const char* piece, qsizetype times) {
    return QString::fromUtf8(piece).repeated(times);
}

TEST(ReadableServerText, IsShortOneLineAndNeverShowsTheKey) {
    struct Row {
        const char* name;
        QString body;
        QString expected;
    };
    // The last row fixes the order of the steps: the 14-character key starts 5 characters before
    // the limit, so cutting first would leave 5 of its characters in view. Masked first, the text
    // is the limit minus 5 plus 3 characters, which fits and gets no ellipsis. The "megabytes of
    // page" row spells its result out as 7 + 20 * 14 + 13 = 300 characters, so it must be
    // rewritten when readableLength changes; the rows built from the constant follow by
    // themselves.
    const Row rows[] = {
        {"short text unchanged", QStringLiteral(R"({"error":"bad file"})"),
         QStringLiteral(R"({"error":"bad file"})")},
        {"markup stays characters", QStringLiteral(R"(<a href="x">link</a>)"),
         QStringLiteral(R"(<a href="x">link</a>)")},
        {"white space collapsed and trimmed",
         QStringLiteral("\n  <h1>502</h1>\r\n\t<p>Bad   gateway</p>\n\n"),
         QStringLiteral("<h1>502</h1> <p>Bad gateway</p>")},
        {"control characters are gaps", QStringLiteral("a\x01\x7f b\u0085c"), QStringLiteral("a b c")},
        {"nothing but white space", QStringLiteral(" \n\t "), QString()},
        {"exactly the limit", repeated("x", cloudtext::readableLength),
         repeated("x", cloudtext::readableLength)},
        {"one past the limit", repeated("x", cloudtext::readableLength + 1),
         repeated("x", cloudtext::readableLength) + ellipsis},
        {"a space at the cut is dropped",
         repeated("x", cloudtext::readableLength - 1) + QStringLiteral(" yy"),
         repeated("x", cloudtext::readableLength - 1) + ellipsis},
        {"characters, not UTF-16 units, are counted; a pair is never split",
         repeated("x", cloudtext::readableLength - 1) + QStringLiteral("😀😀"),
         repeated("x", cloudtext::readableLength - 1) + QStringLiteral("😀") + ellipsis},
        {"megabytes of page", QStringLiteral("<html>\n") + repeated("<p>filler</p>\n", 500000),
         QStringLiteral("<html> ") + repeated("<p>filler</p> ", 20) + QStringLiteral("<p>filler</p>") +
             ellipsis},
        {"echoed key masked", QStringLiteral("Invalid key gsk_Se+cret/42, not gsk_Se+cret/42!"),
         QStringLiteral("Invalid key •••, not •••!")},
        {"echoed key percent-encoded masked", QStringLiteral("GET /models?key=gsk_Se%2Bcret%2F42 failed"),
         QStringLiteral("GET /models?key=••• failed")},
        // A server echoes the URL as it re-encoded it: hex digits of either case, "/" often left as it is.
        {"lower-case hex masked", QStringLiteral("GET /models?key=gsk_Se%2bcret%2f42 failed"),
         QStringLiteral("GET /models?key=••• failed")},
        {"partly encoded masked", QStringLiteral("GET /models?key=gsk_Se%2Bcret/42 failed"),
         QStringLiteral("GET /models?key=••• failed")},
        {"every byte encoded masked", QStringLiteral("key=%67%73%6B%5F%53%65%2B%63%72%65%74%2F%34%32."),
         QStringLiteral("key=•••.")},
        {"an escape of another byte is no part of the key", QStringLiteral("%67sk_Se+cret/4%33 %zz%"),
         QStringLiteral("%67sk_Se+cret/4%33 %zz%")},
        // A JSON text may carry half a pair as an escape ("\ud83d"): shown as a display would show it.
        {"half a surrogate pair is the replacement character",
         QString(QChar(0xDC00)) + QStringLiteral("a") + QChar(0xD83D) + QStringLiteral(" b") + QChar(0xD83D),
         QStringLiteral("\uFFFDa\uFFFD b\uFFFD")},
        {"key across the cut masked, not half shown", repeated("x", cloudtext::readableLength - 5) + key,
         repeated("x", cloudtext::readableLength - 5) + mask},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Every row gets the same key, so the rows that do not contain it also show that masking
        // leaves other text alone.
        EXPECT_EQ(cloudtext::readableServerText(row.body, key), row.expected);
    }
}

TEST(ReadableServerText, KeyIsMatchedTrimmedAndAnEmptyKeyMasksNothing) {
    // The key is passed with white space around it while the body holds it bare, so a match needs
    // the key trimmed first.
    EXPECT_EQ(cloudtext::readableServerText(QStringLiteral("key gsk_1 refused"), QStringLiteral(" gsk_1\n")),
              QStringLiteral("key ••• refused"));
    // A blank key is empty once trimmed, and an empty text is found at every position; without a
    // check for it, masks would be strewn through the whole message.
    EXPECT_EQ(cloudtext::readableServerText(QStringLiteral("no key given"), QStringLiteral("  ")),
              QStringLiteral("no key given"));
}

// Bodies as the services and the things in front of them answer.
TEST(ServerError, TellsTheServicesWordsOrTheStatus) {
    struct Row {
        const char* name;
        long status;
        // Raw bytes rather than a QString, because some rows are not valid UTF-8 or hold zero
        // bytes; those are built with an explicit length, since a plain literal would end at the
        // first zero.
        QByteArray body;
        QString expected;
    };
    // 2000 characters inside a JSON message are cut to the readable length, whereas plain text
    // past plainTextLength is dropped altogether in favour of the status sentence.
    const QByteArray longJsonMessage = R"({"error":{"message":")" + QByteArray(2000, 'm') + R"("}})";
    // The rows show the choice. A message in "error", a string in "error" or a "detail" wins, and
    // a "status" beside the message is added in parentheses, while "type" and "code" are not.
    // Without JSON, short plain text is used as it is, but markup, control bytes and invalid UTF-8
    // are not. What is left becomes the status sentence, or for a 2xx the caller's words, since
    // "HTTP 200" would explain nothing.
    const Row rows[] = {
        {"OpenAI/Groq shape", 500,
         R"({"error": {"message": "The server had an error while processing your request.", )"
         R"("type": "server_error", "param": null, "code": null}})",
         QStringLiteral("The server had an error while processing your request.")},
        {"Groq rate limit", 429,
         R"({"error":{"message":"Rate limit reached for model `whisper-large-v3` in organization )"
         R"(`org_01`: Please try again in 7.5s.","type":"tokens","code":"rate_limit_exceeded"}})",
         QStringLiteral(
             "Rate limit reached for model `whisper-large-v3` in organization `org_01`: Please try "
             "again in 7.5s.")},
        {"Gemini shape: message and status", 429,
         "{\n  \"error\": {\n    \"code\": 429,\n    \"message\": \"Resource has been exhausted (e.g. check "
         "quota).\",\n    \"status\": \"RESOURCE_EXHAUSTED\"\n  }\n}\n",
         QStringLiteral("Resource has been exhausted (e.g. check quota). (RESOURCE_EXHAUSTED)")},
        {"Gemini shape wrapped in an array", 503,
         R"([{"error":{"code":503,"message":"The model is overloaded.","status":"UNAVAILABLE"}}])",
         QStringLiteral("The model is overloaded. (UNAVAILABLE)")},
        {"error as a string", 400, R"({"error":"bad file"})", QStringLiteral("bad file")},
        {"self-hosted detail", 422, R"({"detail":"Unsupported audio format"})",
         QStringLiteral("Unsupported audio format")},
        {"message white space folded", 500, R"({"error":{"message":"line one\n\n  line two"}})",
         QStringLiteral("line one line two")},
        {"key echoed in the JSON message masked", 400,
         R"({"error":{"message":"Incorrect API key provided: gsk_Se+cret/42.","code":"invalid_api_key"}})",
         QStringLiteral("Incorrect API key provided: •••.")},
        {"percent-encoded key echoed in Gemini's message masked", 400,
         R"({"error":{"code":400,"message":"Bad request to /v1beta/models?key=gsk_Se%2Bcret%2F42",)"
         R"("status":"INVALID_ARGUMENT"}})",
         QStringLiteral("Bad request to /v1beta/models?key=••• (INVALID_ARGUMENT)")},
        {"long JSON message cut", 500, longJsonMessage, QString(cloudtext::readableLength, u'm') + ellipsis},
        {"JSON without a message", 500, R"({"error":{"type":"server_error","code":null}})",
         QStringLiteral("The service answered with HTTP 500.")},
        {"JSON with an empty message", 500, R"({"error":{"message":"  "}})",
         QStringLiteral("The service answered with HTTP 500.")},
        {"other JSON", 502, R"({"status":"down","retry":true})",
         QStringLiteral("The service answered with HTTP 502.")},
        {"short plain text", 429, "  rate\n limited ", QStringLiteral("rate limited")},
        {"plain text with the key masked", 502, "upstream refused key gsk_Se+cret/42\n",
         QStringLiteral("upstream refused key •••")},
        {"HTML error page", 503,
         "<html>\r\n<head><title>503 Service Temporarily "
         "Unavailable</title></head>\r\n<body>\r\n<center><h1>503 "
         "Service Temporarily "
         "Unavailable</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n",
         QStringLiteral("The service answered with HTTP 503.")},
        {"HTML after white space and a doctype", 502,
         "\n<!DOCTYPE html><html><body>Bad gateway</body></html>",
         QStringLiteral("The service answered with HTTP 502.")},
        {"empty", 500, "", QStringLiteral("The service answered with HTTP 500.")},
        {"only white space", 504, " \r\n ", QStringLiteral("The service answered with HTTP 504.")},
        {"binary, not UTF-8", 500, QByteArray("\x1f\x8b\x08\x00\xff\xfe", 6),
         QStringLiteral("The service answered with HTTP 500.")},
        {"binary that is valid UTF-8", 500, QByteArray("PK\x03\x04\x00\x00\x14\x00", 8),
         QStringLiteral("The service answered with HTTP 500.")},
        {"very long plain text", 500, QByteArray(cloudtext::plainTextLength + 1, 'x'),
         QStringLiteral("The service answered with HTTP 500.")},
        {"plain text at the bound, cut to the readable length", 500,
         QByteArray(cloudtext::plainTextLength, 'x'), QString(cloudtext::readableLength, u'x') + ellipsis},
        {"only the key", 500, " gsk_Se+cret/42 ", mask},
        {"2xx without the result: the caller's words", 200, R"({"result":"Hi"})", QStringLiteral("Failed.")},
        {"2xx empty", 200, "", QStringLiteral("Failed.")},
        {"2xx with an error document", 200, R"({"error":{"message":"model busy"}})",
         QStringLiteral("model busy")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // "Failed." is handed in for every row but may come out only for a 2xx without a message;
        // a 2xx that carries an error document still shows the service's words.
        EXPECT_EQ(
            cloudtext::serverError(HttpResponse{row.status, row.body, false}, key, QStringLiteral("Failed.")),
            DictationError::serverError(row.expected));
    }
}

} // namespace
} // namespace talvex
