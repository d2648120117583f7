// Connections opened while the user speaks: the request after the key is released goes out on one that is
// already open, a connection the server closes meanwhile is replaced, and a warm-up carries no key.
#include "CloudTestSupport.h"

#include "services/cloud/GroqTranscriptionClient.h"
#include "services/cloud/LLMClient.h"
#include "support/DelayingProxy.h"
#include "support/WaitUntil.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace talvex {
namespace {

using testsupport::DelayingProxy;
using testsupport::waitUntil;
using Server = testsupport::LoopbackHttpServer;
using Response = Server::Response;

HttpSession::Options trusting(const Server& server) {
    HttpSession::Options options = testsupport::quickOptions();
    options.idleTimeout = std::chrono::seconds(5);
    options.certificateAuthorities = server.certificateFile();
    return options;
}

// One service as the pipeline drives it: the warm-up at the start of a recording, and its request.
struct Service {
    const char* name;
    QByteArray path;     // the request's path on the server
    QByteArray warmPath; // the warm-up's
    std::function<Response()> answer;
    // A client of the service at `base`, its warm-up, and its request with the key "secret-key".
    struct Client {
        std::function<void()> warmUp;
        std::function<void()> stopWarming;
        std::function<Result<QString>()> request;
    };
    std::function<Client(const QString& base, const HttpSession::Options& options)> make;
};

const QList<Service>& services() {
    static const QList<Service> all = {
        {"transcription", GroqTranscriptionClient::transcriptionPath,
         GroqTranscriptionClient::transcriptionPath,
         [] { return Response::json(200, R"({"text":"hello"})"); },
         [](const QString& base, const HttpSession::Options& options) {
             auto client = std::make_shared<GroqTranscriptionClient>(base, options);
             return Service::Client{[client] { client->warmUp(); }, [client] { client->stopWarming(); },
                                    [client] {
                                        return client->transcribe(
                                            QStringLiteral("secret-key"), QByteArray(32044, 'a'),
                                            TranscriptionModel::whisperTurbo, QStringLiteral("en"));
                                    }};
         }},
        {"Groq chat", LLMClient::chatCompletionsPath, LLMClient::chatCompletionsPath,
         [] { return Response::json(200, R"({"choices":[{"message":{"content":"Hello."}}]})"); },
         [](const QString& base, const HttpSession::Options& options) {
             auto client = std::make_shared<LLMClient>(base, base, options);
             return Service::Client{[client] { client->warmUp(false); }, [client] { client->stopWarming(); },
                                    [client] {
                                        return client->postProcessWithGroq(QStringLiteral("secret-key"),
                                                                           QStringLiteral("hello"),
                                                                           PostProcessingModel::gptOss20b,
                                                                           QString(), QStringLiteral("Mail"));
                                    }};
         }},
        {"Gemini",
         QByteArray(LLMClient::geminiModelsPath) + '/' + LLMClient::geminiModel + ":generateContent",
         LLMClient::geminiModelsPath,
         [] { return Response::json(200, R"({"candidates":[{"content":{"parts":[{"text":"Hello."}]}}]})"); },
         [](const QString& base, const HttpSession::Options& options) {
             auto client = std::make_shared<LLMClient>(base, base, options);
             return Service::Client{[client] { client->warmUp(true); }, [client] { client->stopWarming(); },
                                    [client] {
                                        return client->postProcessWithGemini(
                                            QStringLiteral("secret-key"), QStringLiteral("hello"), QString(),
                                            QStringLiteral("Mail"));
                                    }};
         }},
    };
    return all;
}

// Every request of the warm-ups, all HEADs.
QList<Server::Request> heads(const Server& server) {
    QList<Server::Request> found;
    for (const Server::Request& request : server.requests()) {
        if (request.method == "HEAD") {
            found.append(request);
        }
    }
    return found;
}

void PrintTo(const Service& service, std::ostream* out) {
    *out << service.name;
}

// `handler` for both the request's and the warm-up's path.
void handle(Server& server, const Service& service, const Server::Handler& handler) {
    server.setHandler(service.path, handler);
    server.setHandler(service.warmPath, handler);
}

class WarmUp : public ::testing::TestWithParam<Service> {};

TEST_P(WarmUp, TheRequestAfterKeyUpGoesOutOnTheConnectionOpenedAtRecordStart) {
    const Service& service = GetParam();
    Server server(Server::Transport::tls);
    server.setDefaultResponse(Response::text(404, "no such path"));
    server.setResponse(service.path, service.answer());
    Service::Client client = service.make(server.baseUrl(), trusting(server));

    client.warmUp();
    ASSERT_TRUE(server.waitUntilAnswered(1, std::chrono::seconds(5)));
    ASSERT_EQ(server.handshakes(), 1);

    // The key goes up.
    ASSERT_TRUE(client.request().ok());
    EXPECT_EQ(server.handshakes(), 1) << "a handshake after key-up";
    EXPECT_EQ(server.connectionsAccepted(), 1);
    const QList<Server::Request> requests = server.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].method, "HEAD");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[0].path, service.warmPath);
    EXPECT_EQ(requests[1].path, service.path);
    EXPECT_EQ(requests[1].connection, requests[0].connection);
    // The warm-up carries nothing of the key, in any header or in the query.
    EXPECT_FALSE(requests[0].raw.contains("secret-key")) << requests[0].raw.toStdString();
    EXPECT_TRUE(requests[0].body.isEmpty());
    EXPECT_TRUE(requests[1].raw.contains("secret-key"));
}

TEST_P(WarmUp, AConnectionTheServerClosesWhileTheUserSpeaksIsOpenedAgainBeforeKeyUp) {
    const Service& service = GetParam();
    Server server(Server::Transport::tls);
    server.setDefaultResponse(Response::text(405, ""));
    server.setResponse(service.path, service.answer());
    Service::Client client = service.make(server.baseUrl(), trusting(server));

    client.warmUp();
    ASSERT_TRUE(server.waitUntilAnswered(1, std::chrono::seconds(5)));
    server.closeConnections(); // the server's idle time-out, while the user still speaks
    ASSERT_TRUE(server.waitUntilAnswered(2, std::chrono::seconds(5)));
    ASSERT_EQ(server.handshakes(), 2);

    ASSERT_TRUE(client.request().ok());
    EXPECT_EQ(server.handshakes(), 2) << "a handshake after key-up";
    EXPECT_EQ(server.requests().last().connection, 2);
}

TEST_P(WarmUp, AServerThatClosesEveryConnectionGetsOneHandshakeASecondAndTheRequestOneOfItsOwn) {
    const Service& service = GetParam();
    Server server(Server::Transport::tls);
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> headsSeen;
    handle(server, service, [&](const Server::Request& request) {
        if (request.method == "HEAD") {
            {
                std::lock_guard guard(mutex);
                headsSeen.push_back(std::chrono::steady_clock::now());
            }
            Response closing = Response::text(405, "");
            closing.dropConnection = true;
            return closing;
        }
        return service.answer();
    });
    Service::Client client = service.make(server.baseUrl(), trusting(server));

    client.warmUp();
    ASSERT_TRUE(server.waitUntilAnswered(3, std::chrono::seconds(10)));
    client.stopWarming(); // key-up
    testsupport::settle(200);
    const int warmed = server.connectionsAccepted();
    {
        std::lock_guard guard(mutex);
        ASSERT_EQ(int(headsSeen.size()), warmed);
        for (std::size_t i = 1; i < headsSeen.size(); ++i) {
            // Measured from the arrival of each HEAD, which trails the opening by a connect and a handshake
            // whose time varies on a loaded machine (892 ms seen for reopens a second apart); a reopen at
            // once would arrive within milliseconds.
            EXPECT_GE(headsSeen[i] - headsSeen[i - 1], std::chrono::milliseconds(700)) << "reopen " << i;
        }
    }

    ASSERT_TRUE(client.request().ok());
    EXPECT_EQ(server.connectionsAccepted(), warmed + 1);
    EXPECT_EQ(server.handshakes(), warmed + 1);
}

TEST_P(WarmUp, AfterTheRecordingEndsAClosedConnectionIsNotOpenedAgain) {
    const Service& service = GetParam();
    Server server(Server::Transport::tls);
    server.setDefaultResponse(Response::text(405, ""));
    Service::Client client = service.make(server.baseUrl(), trusting(server));
    client.warmUp();
    ASSERT_TRUE(server.waitUntilAnswered(1, std::chrono::seconds(5)));

    client.stopWarming();
    server.closeConnections();
    testsupport::settle(300);
    EXPECT_EQ(server.connectionsAccepted(), 1);
    EXPECT_EQ(heads(server).size(), 1);
}

// However long the user holds the key: a server that closes idle connections after a second has one open
// at key-up, each one opened again as it goes, well past the few an earlier warm-up stopped at.
TEST(WarmUpHold, ALongHoldBehindAServerClosingIdleConnectionsEndsWithAConnectionOpen) {
    const Service& service = services().front();
    Server server(Server::Transport::tls);
    server.setDefaultResponse(Response::text(405, ""));
    server.setResponse(service.path, service.answer());
    server.setIdleTimeout(std::chrono::seconds(1));
    Service::Client client = service.make(server.baseUrl(), trusting(server));

    client.warmUp();
    ASSERT_TRUE(server.waitUntilAnswered(5, std::chrono::seconds(15)));
    const int handshakes = server.handshakes();
    ASSERT_GE(handshakes, 5);
    ASSERT_TRUE(client.request().ok());
    EXPECT_EQ(server.handshakes(), handshakes) << "a handshake after key-up";
    EXPECT_EQ(server.requests().last().connection, server.connectionsAccepted());
    for (const Server::Request& head : heads(server)) {
        EXPECT_FALSE(head.raw.contains("secret-key"));
    }
}

INSTANTIATE_TEST_SUITE_P(Services, WarmUp, ::testing::ValuesIn(services()),
                         [](const ::testing::TestParamInfo<Service>& info) {
                             QString name = QString::fromLatin1(info.param.name);
                             name.remove(QLatin1Char(' '));
                             return name.toStdString();
                         });

// With a real round trip, a key released while the warm-up is still connecting: the upload waits for that
// connection instead of opening a second one, so it never costs more than the one connect under way.
TEST(WarmUpTiming, AnUploadDuringTheWarmUpTakesItsConnection) {
    Server server(Server::Transport::tls);
    server.setResponse(GroqTranscriptionClient::transcriptionPath, Response::json(200, R"({"text":"hi"})"));
    DelayingProxy proxy(server.port(), std::chrono::milliseconds(100));
    GroqTranscriptionClient client(proxy.baseUrl(QStringLiteral("https")), trusting(server));

    client.warmUp();
    const Result<QString> text = client.transcribe(QStringLiteral("k"), QByteArray(32044, 'a'),
                                                   TranscriptionModel::whisperTurbo, QStringLiteral("en"));
    ASSERT_TRUE(text.ok()) << text.error().message().toStdString();
    EXPECT_EQ(server.connectionsAccepted(), 1);
    EXPECT_EQ(server.handshakes(), 1);
}

// A quit while the warm-up waits on a server that never completes the handshake does not wait for it: the
// plain server takes the TLS hello for the start of a request head and waits for the rest.
TEST(WarmUpTiming, ASessionGoesWhileItsWarmUpIsStuck) {
    Server silent;
    HttpSession::Options options;
    // Far longer than the test runs: a warm-up that ends did so because the session went.
    options.connectTimeout = std::chrono::minutes(10);
    options.idleTimeout = std::chrono::minutes(10);
    auto client = std::make_unique<GroqTranscriptionClient>(
        QStringLiteral("https://127.0.0.1:%1").arg(silent.port()), options);
    client->warmUp();
    ASSERT_TRUE(waitUntil([&] { return silent.connectionsAccepted() == 1; }));
    auto gone = std::async(std::launch::async, [&] { client.reset(); });
    ASSERT_EQ(gone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

} // namespace
} // namespace talvex
