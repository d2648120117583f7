/*
 * Checks what the Groq transcription client sends and how it reads what comes back. The form
 * builder is compared byte for byte with a body put together here by a second, separate routine.
 * The client then talks to an HTTP server on the loopback address, which returns a prepared
 * response for a path and records the requests, so that both the raw bytes and the resulting text
 * or error can be compared. A response has to be set before the call that is to receive it. The
 * key check at the end uses the same kind of server but static calls without a client object.
 */
#include "CloudTestSupport.h"

#include "models/CloudOptions.h"
#include "services/cloud/CloudText.h"
#include "services/cloud/GroqTranscriptionClient.h"

#include "BuildConfig.h"

#include <QRegularExpression>

namespace talvex {
namespace {

using testsupport::expectOutcome;
using testsupport::quickOptions;
using testsupport::serverError;
using testsupport::standardHead;
using testsupport::success;
using Server = testsupport::LoopbackHttpServer;
using Response = Server::Response;

// Serves both as the path the server answers on and as the target in the expected request line; it
// leaves out the base address.
const QByteArray path = "/openai/v1/audio/transcriptions";

// A WAV-like payload holding the bytes a careless text treatment would damage.
const QByteArray audio = QByteArray("RIFF\x24\x00\x00\x00WAVE\r\n--\x00\xff\xfe", 17);

// Builds the expected form apart from the client's own code, so that an error in one does not hide
// in the other. The order of the parts is fixed: file, model, language, response_format and, only
// if it is not empty, prompt.
QByteArray expectedBody(const QByteArray& boundary, const QByteArray& wav, const QByteArray& model,
                        const QByteArray& language, const QByteArray& prompt = {}) {
    // Starts with its own line break and delimiter, so it fits between "json" and the closing
    // delimiter, and an empty value leaves the form exactly as it is without a prompt.
    const QByteArray promptField =
        prompt.isEmpty()
            ? QByteArray()
            : "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\n" + prompt;
    // The first delimiter has no line break before it and the last one ends in two more dashes;
    // the line break before each later delimiter belongs to the delimiter, not to the audio or the
    // field value.
    return "--" + boundary +
           "\r\n"
           "Content-Disposition: form-data; name=\"file\"; filename=\"recording.wav\"\r\n"
           "Content-Type: audio/wav\r\n"
           "\r\n" +
           wav + "\r\n--" + boundary +
           "\r\n"
           "Content-Disposition: form-data; name=\"model\"\r\n"
           "\r\n" +
           model + "\r\n--" + boundary +
           "\r\n"
           "Content-Disposition: form-data; name=\"language\"\r\n"
           "\r\n" +
           language + "\r\n--" + boundary +
           "\r\n"
           "Content-Disposition: form-data; name=\"response_format\"\r\n"
           "\r\n"
           "json" +
           promptField + "\r\n--" + boundary + "--\r\n";
}

// One upload: the enum value and the language go to the client, and modelIdentifier is the text
// that must appear in the form for that enum value.
struct BodyCase {
    TranscriptionModel model;
    QByteArray modelIdentifier;
    QByteArray language;
    QByteArray wav;
};

// Used for the builder alone and for real requests. The last row has no audio at all: the file
// part still goes out, with nothing between its headers and the next delimiter.
const BodyCase bodyCases[] = {
    {TranscriptionModel::whisperV3, "whisper-large-v3", "de", audio},
    {TranscriptionModel::whisperTurbo, "whisper-large-v3-turbo", "haw", audio},
    {TranscriptionModel::whisperTurbo, "whisper-large-v3-turbo", "", audio}, // the field goes out even empty
    {TranscriptionModel::whisperV3, "whisper-large-v3", "en", QByteArray()},
};

TEST(GroqMultipartBody, IsByteForByteTheFormWithTheAudioUnchanged) {
    for (const BodyCase& row : bodyCases) {
        SCOPED_TRACE(row.modelIdentifier.toStdString() + " / " + row.language.toStdString());
        // A fixed boundary is passed in here, which makes the whole body predictable; transcribe()
        // makes its own for each request.
        EXPECT_EQ(GroqTranscriptionClient::buildMultipartBody(QStringLiteral("9F2C-B"), row.wav, row.model,
                                                              QString::fromUtf8(row.language)),
                  expectedBody("9F2C-B", row.wav, row.modelIdentifier, row.language));
    }
}

TEST(GroqMultipartBody, CarriesThePromptOnlyWhenThereIsOne) {
    // The builder takes the prompt as given, with line breaks left as a bare "\n" and other
    // characters as UTF-8; trimming and the length bound show only in requests made through
    // transcribe().
    const struct {
        const char* name;
        QString prompt;
        QByteArray sent;
    } rows[] = {
        {"none: the form as it always was", QString(), QByteArray()},
        {"names and terms", QStringLiteral("Talvex, Kubernetes, Zoë"), "Talvex, Kubernetes, Zo\xc3\xab"},
        {"on several lines, emoji and all", QString::fromUtf8("Grafana\nLoki \xF0\x9F\x98\x80"),
         "Grafana\nLoki \xF0\x9F\x98\x80"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(GroqTranscriptionClient::buildMultipartBody(QStringLiteral("9F2C-B"), audio,
                                                              TranscriptionModel::whisperTurbo,
                                                              QStringLiteral("en"), row.prompt),
                  expectedBody("9F2C-B", audio, "whisper-large-v3-turbo", "en", row.sent));
    }
    // Today's body, written out byte for byte once more so that a change to the helper above shows.
    EXPECT_EQ(
        GroqTranscriptionClient::buildMultipartBody(QStringLiteral("B"), QByteArray("WAV"),
                                                    TranscriptionModel::whisperV3, QStringLiteral("de")),
        QByteArray("--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"recording.wav\"\r\n"
                   "Content-Type: audio/wav\r\n\r\nWAV\r\n"
                   "--B\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-large-v3\r\n"
                   "--B\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nde\r\n"
                   "--B\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n"
                   "--B--\r\n"));
}

TEST(MultipartBody, ACompressedFileGoesUnderItsOwnNameAndType) {
    // The length is given because the bytes include zeros, at which a plain literal would end.
    const QByteArray flac("fLaC\0\0\0\x22", 8);
    // Written out in full because expectedBody() is tied to the name recording.wav and the type
    // audio/wav. Only those two values and the content differ from the WAV form; the other parts
    // stay the same.
    EXPECT_EQ(
        GroqTranscriptionClient::buildMultipartBody(QStringLiteral("B"),
                                                    AudioFile{{}, flac, "audio.flac", "audio/flac"},
                                                    TranscriptionModel::whisperV3, QStringLiteral("de")),
        QByteArray("--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.flac\"\r\n"
                   "Content-Type: audio/flac\r\n\r\n") +
            flac +
            QByteArray("\r\n"
                       "--B\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-large-v3\r\n"
                       "--B\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nde\r\n"
                       "--B\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\njson\r\n"
                       "--B--\r\n"));
}

// GoogleTest creates a new fixture object for each test, so every test starts with its own server,
// without recorded requests or responses from another test.
class GroqTranscriptionTest : public ::testing::Test {
protected:
    // Must stay above `client`: members are initialised in the order of declaration, and the
    // client's initialiser asks the server for its address.
    Server server;
    GroqTranscriptionClient client{server.baseUrl(), quickOptions()};

    // Sends the shared audio with defaults for whatever a test does not care about. The default
    // key matters to the table of answers: its masking row expects exactly this key to be hidden,
    // so the two have to change together.
    Result<QString> transcribe(const QString& key = QStringLiteral("gsk_test"),
                               TranscriptionModel model = TranscriptionModel::whisperTurbo,
                               const QString& language = QStringLiteral("en")) {
        return client.transcribe(key, audio, model, language);
    }
};

TEST_F(GroqTranscriptionTest, EndpointIsTheBaseFollowedByTheTranscriptionPath) {
    EXPECT_EQ(client.endpoint(), server.baseUrl() + QString::fromLatin1(path));
    // By default, the deployment constant of the build.
    EXPECT_EQ(GroqTranscriptionClient().endpoint(), QString::fromUtf8(buildconfig::groqApiBase) +
                                                        QStringLiteral("/openai/v1/audio/transcriptions"));
}

// Runs each body case through a real exchange and compares the complete request, head and body, so
// an added, missing or reordered header fails as well.
TEST_F(GroqTranscriptionTest, SendsExactlyTheRequestBytes) {
    server.setResponse(path, Response::json(200, R"({"text":"ok"})"));
    // Upper-case hex digits in groups of 8, 4, 4, 4 and 12; the anchors reject anything before or
    // after them.
    const QRegularExpression canonicalUpperUUID(
        QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"));
    for (const BodyCase& row : bodyCases) {
        SCOPED_TRACE(row.modelIdentifier.toStdString() + " / " + row.language.toStdString());
        // The key goes out as typed: surrounding spaces stay, nothing is encoded.
        const QString key = QStringLiteral(" gsk_A+b/c=é ");
        ASSERT_TRUE(client.transcribe(key, row.wav, row.model, QString::fromUtf8(row.language)).ok());
        // The server keeps the requests of earlier rows too, so the one just sent is the last.
        const Server::Request request = server.requests().last();

        // A missing header becomes empty text, which then fails the prefix assertion below instead
        // of being read as a value.
        const QByteArray contentType = request.header("Content-Type").value_or("");
        const QByteArray prefix = "multipart/form-data; boundary=";
        ASSERT_TRUE(contentType.startsWith(prefix));
        // The boundary is new for each request, so it is read from the header first and then used
        // to build the body that is expected with it.
        const QByteArray boundary = contentType.mid(prefix.size());
        EXPECT_TRUE(canonicalUpperUUID.match(QString::fromLatin1(boundary)).hasMatch())
            << boundary.toStdString();

        const QByteArray body = expectedBody(boundary, row.wav, row.modelIdentifier, row.language);
        // Content-Length counts the bytes of the whole form, delimiters included, not just those
        // of the audio.
        EXPECT_EQ(request.raw, standardHead("POST", path, server) + "Authorization: Bearer " + key.toUtf8() +
                                   "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                                   "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" +
                                   body);
    }
}

TEST_F(GroqTranscriptionTest, TheVocabularyGoesOutTrimmedAndBoundedAsThePrompt) {
    server.setResponse(path, Response::json(200, R"({"text":"ok"})"));
    // The emoji takes two UTF-16 units, so the list is maximumLength + 1 units long and a plain
    // cut at maximumLength would keep half of the pair. The expected prompt therefore drops the
    // emoji whole and ends one unit below the bound.
    const QString longList =
        QString(vocabulary::maximumLength - 1, QLatin1Char('a')) + QString::fromUtf8("\xF0\x9F\x98\x80");
    const struct {
        const char* name;
        QString vocabulary;
        QByteArray prompt; // empty: no prompt field at all
    } rows[] = {
        {"empty", QString(), QByteArray()},
        {"white space only", QStringLiteral(" \n "), QByteArray()},
        {"trimmed", QStringLiteral("  Talvex, Zoë \n"), "Talvex, Zo\xc3\xab"},
        // A settings file edited by hand is held to the same bound, never cutting a character in half.
        {"too long", longList, QByteArray(vocabulary::maximumLength - 1, 'a')},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(client.transcribe(QStringLiteral("k"), audio, TranscriptionModel::whisperTurbo,
                                      QStringLiteral("en"), TranscriptionExtras{row.vocabulary, {}}));
        const Server::Request request = server.requests().last();
        // Taking what follows the last "=" works because the boundary is a UUID, which holds no
        // "=" itself.
        const QByteArray boundary = request.header("Content-Type").value_or("").split('=').last();
        EXPECT_EQ(request.body, expectedBody(boundary, audio, "whisper-large-v3-turbo", "en", row.prompt));
    }
}

TEST_F(GroqTranscriptionTest, EveryRequestHasAFreshBoundary) {
    server.setResponse(path, Response::json(200, R"({"text":"ok"})"));
    ASSERT_TRUE(transcribe().ok());
    ASSERT_TRUE(transcribe().ok());
    const QList<Server::Request> requests = server.requests();
    ASSERT_EQ(requests.size(), 2);
    // The boundary is the only part of this header that changes. Two missing headers would compare
    // equal and fail here too.
    EXPECT_NE(requests[0].header("Content-Type"), requests[1].header("Content-Type"));
}

TEST_F(GroqTranscriptionTest, AnswersFollowTheStatusAndBodyRules) {
    struct Row {
        const char* name;
        Response response;
        Result<QString> expected;
    };
    // The rules behind the rows: 401 and 403 mean an invalid key whatever the body says. A status
    // from 200 to 299 succeeds only if the body is a JSON object whose "text" is a string, which
    // may be empty and keeps its spaces. Everything else is a server error with the service's
    // words if they are readable, otherwise the status sentence, or "Transcription failed." for a
    // 2xx.
    const Row rows[] = {
        {"200 with text keeps surrounding spaces", Response::json(200, R"({"text":"  Hello there. "})"),
         success("  Hello there. ")},
        {"201 with text and other members", Response::json(201, R"({"x_groq":{"id":"r"},"text":"Hi"})"),
         success("Hi")},
        {"299 with text", Response::json(299, R"({"text":"Hi"})"), success("Hi")},
        {"200 with empty text", Response::json(200, R"({"text":""})"), success("")},
        {"200 without text", Response::json(200, R"({"result":"Hi"})"), serverError("Transcription failed.")},
        {"200 with numeric text", Response::json(200, R"({"text":42})"),
         serverError("Transcription failed.")},
        {"200 with an array", Response::json(200, R"([{"text":"Hi"}])"),
         serverError("Transcription failed.")},
        {"200 not JSON", Response::text(200, "plain words"), serverError("plain words")},
        {"200 empty body", Response::json(200, ""), serverError("Transcription failed.")},
        {"200 not UTF-8", Response::text(200, "\xff\xfe{"), serverError("Transcription failed.")},
        {"401", Response::json(401, R"({"error":{"message":"Invalid API Key"}})"),
         DictationError::invalidAPIKey()},
        {"403", Response::text(403, ""), DictationError::invalidAPIKey()},
        {"400 with an error string", Response::json(400, R"({"error":"bad file"})"), serverError("bad file")},
        {"400 OpenAI shape",
         Response::json(400,
                        R"({"error":{"message":"Audio file is too short.","type":"invalid_request_error"}})"),
         serverError("Audio file is too short.")},
        {"404 with body", Response::text(404, "no such route"), serverError("no such route")},
        {"429 with body", Response::json(429, R"({"error":"slow down"})"), serverError("slow down")},
        {"500 with empty body", Response::json(500, ""), serverError("The service answered with HTTP 500.")},
        {"500 not UTF-8", Response::text(500, "caf\xe9"), serverError("The service answered with HTTP 500.")},
        {"503 truncated UTF-8", Response::text(503, "ok \xe2\x82"),
         serverError("The service answered with HTTP 503.")},
        {"proxy page is no message",
         Response::text(502, "<html>\n  <p>Bad gateway for gsk_test</p>\n</html>\n"),
         serverError("The service answered with HTTP 502.")},
        {"echoed key masked",
         Response::json(500, R"({"error":{"message":"key gsk_test rejected upstream"}})"),
         serverError("key ••• rejected upstream")},
        {"long message cut to a readable length",
         Response::json(500, R"({"error":{"message":")" + QByteArray(5000, 'x') + R"("}})"),
         DictationError::serverError(QString(cloudtext::readableLength, u'x') + QStringLiteral("…"))},
        {"long plain text is no message", Response::text(500, QByteArray(5000, 'x')),
         serverError("The service answered with HTTP 500.")},
        {"redirect is not followed",
         [] {
             // Built in a lambda because the Location header has to be added to a finished
             // response. A client that followed it would ask for another path and not report this
             // body, "moved".
             Response moved = Response::text(302, "moved");
             moved.headers.append(qMakePair(QByteArray("Location"), QByteArray("/elsewhere")));
             return moved;
         }(),
         serverError("moved")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Replaces the response of the row before, so it has to come ahead of the request.
        server.setResponse(path, row.response);
        expectOutcome(transcribe(), row.expected);
    }
}

TEST_F(GroqTranscriptionTest, ALongRecordingGoesOutWholeWithoutWaitingForContinue) {
    server.setResponse(path, Response::json(200, R"({"text":"ok"})"));
    // The size of a 44-byte WAV header plus 60 seconds of 16000 two-byte samples: 1,920,044 bytes.
    // The content is undefined until the loop below fills it.
    QByteArray sixtySeconds(44 + 60 * 16000 * 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < sixtySeconds.size(); ++i) {
        // Multiplying by 7, an odd number, runs through all 256 byte values before repeating, so
        // zeros and line breaks occur throughout the upload.
        sixtySeconds[i] = char(i * 7);
    }
    ASSERT_TRUE(client.transcribe(QStringLiteral("k"), sixtySeconds, TranscriptionModel::whisperV3,
                                  QStringLiteral("en")));
    const Server::Request request = server.requests().last();
    // libcurl by default announces a large upload with "Expect: 100-continue" and holds the body
    // back for a moment; without the header it is sent straight away.
    EXPECT_FALSE(request.header("Expect"));
    const QByteArray boundary = request.header("Content-Type").value_or("").split('=').last();
    EXPECT_EQ(request.body, expectedBody(boundary, sixtySeconds, "whisper-large-v3", "en"));
}

TEST_F(GroqTranscriptionTest, AKeyThatWouldBreakTheHeaderIsRejectedWithoutSending) {
    // The third key holds a zero character, so its length of 5 is given; otherwise it would end
    // after "gsk". A line break in a key would end the Authorization header and begin another one.
    for (const QString& key : {QStringLiteral("gsk\r\nX-Injected: 1"), QStringLiteral("gsk\n"),
                               QString::fromUtf16(u"gsk\0x", 5)}) {
        expectOutcome(transcribe(key), DictationError::invalidAPIKey());
    }
    // Checked after the loop, so it covers all three keys: the error has to arise before anything
    // is sent, not from an answer.
    EXPECT_TRUE(server.requests().isEmpty());
}

// One status the service may give to the key check, and whether the key then counts as accepted.
struct KeyCheckRow {
    int status;
    bool accepted;
};

TEST(GroqKeyCheck, RejectsOnlyOn401And403) {
    Server server;
    // Only 401 and 403 speak against the key. A 429 or a 500 says nothing about it, so a busy or
    // failing service must not make a good key look wrong.
    const KeyCheckRow rows[] = {{200, true},  {204, true}, {400, true}, {401, false},
                                {403, false}, {404, true}, {429, true}, {500, true}};
    for (const KeyCheckRow& row : rows) {
        SCOPED_TRACE(row.status);
        server.setResponse("/openai/v1/models", Response::json(row.status, "{}"));
        EXPECT_EQ(GroqTranscriptionClient::validateAPIKey(QStringLiteral("gsk_key"), server.baseUrl()),
                  row.accepted);
    }
    // Looks at the request of the last row: a plain GET with the bearer key, without a body or any
    // content header.
    EXPECT_EQ(server.requests().last().raw,
              standardHead("GET", "/openai/v1/models", server) + "Authorization: Bearer gsk_key\r\n\r\n");
}

TEST(GroqKeyCheck, FailuresToReachTheServiceCountAsRejected) {
    Server server;
    // The server answers with bytes that are not HTTP, so the connection succeeds but no status
    // can be read.
    server.setResponse("/openai/v1/models", Response::verbatim(QByteArray("SSH-2.0-OpenSSH_9.2\r\n")));
    EXPECT_FALSE(GroqTranscriptionClient::validateAPIKey(QStringLiteral("k"), server.baseUrl()));
    // No server listens on this port, so the connection itself fails.
    EXPECT_FALSE(GroqTranscriptionClient::validateAPIKey(
        QStringLiteral("k"), QStringLiteral("http://127.0.0.1:%1").arg(Server::unusedPort())));
    EXPECT_FALSE(GroqTranscriptionClient::validateAPIKey(QStringLiteral("k"), QStringLiteral("not a url")));
    // The server is reachable here, but the line break makes the key unfit for a header. The
    // result is the same false as for a network failure, so a caller cannot tell the causes apart.
    EXPECT_FALSE(GroqTranscriptionClient::validateAPIKey(QStringLiteral("k\r\nX: y"), server.baseUrl()));
}

} // namespace
} // namespace talvex
