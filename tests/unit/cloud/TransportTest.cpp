// What every client does when the exchange itself goes wrong, and how the sessions keep and share their
// connections.
#include "CloudTestSupport.h"

#include "services/cloud/CloudKeyValidator.h"
#include "services/cloud/GroqTranscriptionClient.h"
#include "services/cloud/LLMClient.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <functional>
#include <thread>
#include <vector>

namespace talvex {
namespace {

using testsupport::expectOutcome;
using testsupport::platformError;
using testsupport::quickOptions;
using testsupport::serverError;
using testsupport::success;
using Server = testsupport::LoopbackHttpServer;
using Response = Server::Response;

// No test here looks at the content of the upload; it only has to be there.
const QByteArray audio(1000, 'a');

// One pipeline call against an API base.
struct Operation {
    const char* name;
    // A 2xx body the operation accepts, with the text "ok".
    QByteArray goodBody;
    // Builds a new client for each call, so no connection or other state of a client carries over
    // from one row or base to the next.
    std::function<Result<QString>(const QString& base, HttpSession::Options)> call;
};

// The keys contain "secret" so that the failure test can search the error messages for it.
const Operation operations[] = {
    {"transcribe", R"({"text":"ok"})",
     [](const QString& base, HttpSession::Options options) {
         return GroqTranscriptionClient(base, options)
             .transcribe(QStringLiteral("gsk_secret"), audio, TranscriptionModel::whisperV3,
                         QStringLiteral("en"));
     }},
    {"postProcessWithGroq", R"({"choices":[{"message":{"content":"ok"}}]})",
     [](const QString& base, HttpSession::Options options) {
         // Both API bases point at the one test server; the request path tells the two services
         // apart.
         return LLMClient(base, base, options)
             .postProcessWithGroq(QStringLiteral("gsk_secret"), QStringLiteral("raw"),
                                  PostProcessingModel::gptOss120b, QStringLiteral("Prompt"),
                                  QStringLiteral("Mail"));
     }},
    {"postProcessWithGemini", R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})",
     [](const QString& base, HttpSession::Options options) {
         return LLMClient(base, base, options)
             .postProcessWithGemini(QStringLiteral("AIza_secret"), QStringLiteral("raw"),
                                    QStringLiteral("Prompt"), QStringLiteral("Mail"));
     }},
};

// The server falls silent after this many bytes of the response: 0 sends nothing, and 10 stops
// inside "HTTP/1.1 200 OK". The body of 1000 bytes makes sure that 200 still lies before the end.
Response stalled(qsizetype after) {
    Response response = Response::json(200, QByteArray(1000, ' '));
    response.stallAfter = after;
    return response;
}

// The body is 9 * 1024 * 1024 = 9437184 bytes. With closeDelimited no length is announced and the
// close marks the end, so the bound has to hold for a body whose size is not known beforehand.
Response oversized(bool closeDelimited) {
    Response response = Response::json(200, QByteArray(9 * 1024 * 1024, 'x'));
    response.closeDelimited = closeDelimited;
    return response;
}

TEST(CloudTransport, FailuresOfTheExchangeBecomeShortMessages) {
    struct Row {
        const char* name;
        std::optional<Response> response; // nothing: no server listens
        Result<QString> expected;
        // Left empty, it means that the detail is not checked for this row.
        const char* detail = ""; // how the technical detail for the log starts, where there is one
    };
    const Row rows[] = {
        {"connection refused", std::nullopt, platformError("Could not connect to the server."),
         "libcurl error 7 ("},
        {"silent after reading the request", stalled(0), platformError("The request timed out.")},
        {"silent in the middle of the head", stalled(10), platformError("The request timed out.")},
        {"silent in the middle of the body", stalled(200), platformError("The request timed out.")},
        {"closes without answering", Response::hangUp(), platformError("The network connection was lost."),
         "libcurl error 52 ("},
        {"body cut short by a close",
         [] {
             Response cut = Response::json(200, R"({"text":"ok"})");
             // The head promises 50 bytes but only the 7 of {"text" follow, so the close comes 43
             // bytes early. The status is 200, so a client that ignored the length would take this
             // for a complete answer.
             cut.raw = QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"text\"");
             return cut;
         }(),
         platformError("The network connection was lost.")},
        {"not HTTP at all", Response::verbatim(QByteArray("SSH-2.0-OpenSSH_9.2p1\r\n")),
         DictationError::invalidResponse()},
        {"broken status line", Response::verbatim(QByteArray("HTTP/1.1 OK\r\n\r\n")),
         DictationError::invalidResponse()},
        {"body over the bound", oversized(false), serverError("The server's response is too large.")},
        {"body over the bound without a length", oversized(true),
         serverError("The server's response is too large.")},
    };
    for (const Operation& operation : operations) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(operation.name) + ": " + row.name);
            // A new server for every pair of operation and row, so a stalled or closed connection
            // cannot affect the next exchange.
            Server server;
            QString base = server.baseUrl();
            if (row.response) {
                server.setDefaultResponse(*row.response);
            } else {
                // Stopping the server is not all: the base also moves to a port nobody listens on,
                // so that the connect itself is refused.
                server.stop();
                base = QStringLiteral("http://127.0.0.1:%1").arg(Server::unusedPort());
            }
            const Result<QString> result = operation.call(base, quickOptions());
            expectOutcome(result, row.expected);
            // An unexpected success has no error to read; expectOutcome() has already compared it
            // with the row.
            if (!result.ok()) {
                EXPECT_FALSE(result.error().message().contains(QLatin1String("secret")));
                if (*row.detail != '\0') {
                    // Only the start is compared. The number is libcurl's own code, 7 for a failed
                    // connect and 52 for an empty reply, while the wording after the bracket is
                    // left open.
                    EXPECT_TRUE(result.error().detail().startsWith(QLatin1String(row.detail)))
                        << result.error().detail().toStdString();
                }
            }
        }
    }
}

TEST(CloudTransport, AnAPIBaseThatIsNoHTTPURLFailsBeforeAnythingIsSent) {
    Server server;
    const QString port = QString::number(server.port());
    // In turn: nothing at all, plain text, no scheme, two schemes other than HTTP, a space in the
    // path, a host name outside ASCII, and no host. Three of them carry the port of the live
    // server, so a request sent in spite of the error would reach it.
    const QString bases[] = {QString(),
                             QStringLiteral("not a url"),
                             QStringLiteral("127.0.0.1:") + port,
                             QStringLiteral("ftp://127.0.0.1:") + port,
                             QStringLiteral("file:///tmp"),
                             QStringLiteral("http://127.0.0.1:") + port + QStringLiteral("/a b"),
                             QStringLiteral("http://exämple.com"),
                             QStringLiteral("http://")};
    for (const Operation& operation : operations) {
        for (const QString& base : bases) {
            SCOPED_TRACE(std::string(operation.name) + ": " + base.toStdString());
            expectOutcome(operation.call(base, quickOptions()), DictationError::invalidURL());
        }
    }
    // Connections are counted rather than requests, so even a connect without a request would
    // show, over all 3 * 8 = 24 calls.
    EXPECT_EQ(server.connectionsAccepted(), 0);
}

TEST(CloudTransport, TheTimeOutIsAnIdleTimeOutNotABoundOnTheWholeExchange) {
    for (const Operation& operation : operations) {
        SCOPED_TRACE(operation.name);
        Server server;
        // Takes about five idle time-outs in all, but never pauses for one.
        Response slow = Response::json(200, operation.goodBody);
        // A tenth of the body, rounded up, so it goes out in at most ten pieces. The 13 bytes of
        // {"text":"ok"} give (13 + 9) / 10 = 2 bytes a piece, which makes seven pieces. Rounding
        // down would give 0 for a body under ten bytes.
        slow.trickleBytes = (operation.goodBody.size() + 9) / 10;
        // Has to stay below the idle time-out of quickOptions(), or each pause would itself count
        // as a time-out.
        slow.trickleInterval = std::chrono::milliseconds(150);
        server.setDefaultResponse(slow);
        expectOutcome(operation.call(server.baseUrl(), quickOptions()), success("ok"));
    }
}

TEST(CloudTransport, AfterATimeOutTheNextCallOfTheSameClientWorks) {
    Server server;
    // The answers are used in order: the first call gets the one that stalls, the second the good
    // one.
    server.setResponses("/openai/v1/audio/transcriptions",
                        {stalled(30), Response::json(200, R"({"text":"ok"})")});
    GroqTranscriptionClient client(server.baseUrl(), quickOptions());
    // Both calls go through the same client, so the second succeeds only if nothing of the
    // half-received first answer is left in its way.
    const auto call = [&] {
        return client.transcribe(QStringLiteral("k"), audio, TranscriptionModel::whisperV3,
                                 QStringLiteral("en"));
    };
    expectOutcome(call(), platformError("The request timed out."));
    expectOutcome(call(), success("ok"));
}

TEST(CloudConnections, EachClientKeepsItsConnectionBetweenCalls) {
    Server server;
    server.setResponse("/openai/v1/audio/transcriptions", Response::json(200, R"({"text":"ok"})"));
    server.setResponse("/openai/v1/chat/completions",
                       Response::json(200, R"({"choices":[{"message":{"content":"ok"}}]})"));
    server.setResponse("/v1beta/models/gemini-3.1-flash-lite-preview:generateContent",
                       Response::json(200, R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})"));

    GroqTranscriptionClient transcriber(server.baseUrl(), quickOptions());
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(transcriber.transcribe(QStringLiteral("k"), audio, TranscriptionModel::whisperV3,
                                           QStringLiteral("en")));
    }
    // The calls run one after the other, so the second finds the first one's connection free and
    // needs none of its own.
    EXPECT_EQ(server.connectionsAccepted(), 1);

    // A second client has a session of its own; its two calls to two services on one host share one
    // connection.
    LLMClient postProcessor(server.baseUrl(), server.baseUrl(), quickOptions());
    ASSERT_TRUE(postProcessor.postProcessWithGroq(QStringLiteral("k"), QStringLiteral("raw"),
                                                  PostProcessingModel::gptOss20b, QString(),
                                                  QStringLiteral("App")));
    ASSERT_TRUE(postProcessor.postProcessWithGemini(QStringLiteral("k"), QStringLiteral("raw"), QString(),
                                                    QStringLiteral("App")));
    EXPECT_EQ(server.connectionsAccepted(), 2);

    const QList<Server::Request> requests = server.requests();
    // An assertion that ends the test, because the lines below index the list up to 3.
    ASSERT_EQ(requests.size(), 4);
    // Connections are numbered from 1 in the order they were accepted, so the first two requests
    // belong to the transcriber and the last two to the post-processor.
    EXPECT_EQ(requests[0].connection, 1);
    EXPECT_EQ(requests[1].connection, 1);
    EXPECT_EQ(requests[2].connection, 2);
    EXPECT_EQ(requests[3].connection, 2);
}

TEST(CloudConnections, TheKeyChecksShareOneProcessWideSession) {
    Server server;
    server.setResponse("/openai/v1/models", Response::json(200, "{}"));
    server.setResponse("/v1beta/models", Response::json(200, "{}"));
    CloudKeyValidator validator(server.baseUrl(), server.baseUrl());
    EXPECT_TRUE(validator.validateGroqKey(QStringLiteral("gsk")));
    EXPECT_TRUE(validator.validateGeminiKey(QStringLiteral("AIza")));
    // Called without the validator, yet it must travel on the connection the validator's two
    // checks used: the session belongs to neither the object nor the service.
    EXPECT_TRUE(GroqTranscriptionClient::validateAPIKey(QStringLiteral("gsk"), server.baseUrl()));
    EXPECT_EQ(server.requests().size(), 3);
    EXPECT_EQ(server.connectionsAccepted(), 1);
}

TEST(CloudConnections, AConnectionTheServerDroppedIsReplacedQuietly) {
    Server server;
    Response dropping = Response::json(200, R"({"text":"ok"})");
    // The server closes the connection after each answer, so the client is left with one that no
    // longer works.
    dropping.dropConnection = true;
    server.setResponse("/openai/v1/audio/transcriptions", dropping);
    GroqTranscriptionClient client(server.baseUrl(), quickOptions());
    for (int i = 0; i < 3; ++i) {
        expectOutcome(client.transcribe(QStringLiteral("k"), audio, TranscriptionModel::whisperV3,
                                        QStringLiteral("en")),
                      success("ok"));
    }
    // One connection for each of the three calls: the closed one is replaced, and no call needs a
    // second attempt that would raise the count.
    EXPECT_EQ(server.connectionsAccepted(), 3);
}

TEST(CloudConnections, OverlappingCallsOfOneClientEachGetTheirOwnAnswer) {
    Server server;
    // Echoes the key, so a mixed-up answer shows.
    server.setHandler("/openai/v1/audio/transcriptions", [](const Server::Request& request) {
        // Cuts off the scheme, so "Bearer key-2-3" becomes "key-2-3". Without the header the text
        // is empty and matches none of the expected keys.
        const QByteArray key = request.header("Authorization").value_or("").mid(int(qstrlen("Bearer ")));
        return Response::json(200, QJsonDocument(QJsonObject{{"text", QString::fromUtf8(key)}}).toJson());
    });
    GroqTranscriptionClient client(server.baseUrl(), quickOptions());
    constexpr int threads = 4;
    constexpr int callsPerThread = 5;
    // One inner vector for each thread, all created before the threads start. Each worker appends
    // only to its own, so no lock is needed.
    std::vector<std::vector<Result<QString>>> results(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The index is copied because the loop changes it while the thread runs. All else is
        // captured by reference and has to outlive the threads, which the joins below ensure.
        workers.emplace_back([&, t] {
            for (int i = 0; i < callsPerThread; ++i) {
                results[std::size_t(t)].push_back(client.transcribe(QStringLiteral("key-%1-%2").arg(t).arg(i),
                                                                    audio, TranscriptionModel::whisperV3,
                                                                    QStringLiteral("en")));
            }
        });
    }
    // No result may be read before every worker has ended.
    for (std::thread& worker : workers) {
        worker.join();
    }
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < callsPerThread; ++i) {
            // Thread 2's call 3 must return "key-2-3"; any other text would be the answer to
            // another call.
            expectOutcome(results[std::size_t(t)][std::size_t(i)],
                          Result<QString>(QStringLiteral("key-%1-%2").arg(t).arg(i)));
        }
    }
    // Each thread has at most one call under way, so four connections are enough for all 20 calls.
    // Fewer are fine, since the threads need not overlap.
    EXPECT_LE(server.connectionsAccepted(), threads);
}

} // namespace
} // namespace talvex
