// Ending exchanges in flight: what a quit does to an upload the server is slow to take or to answer.
#include "CloudTestSupport.h"

#include "services/cloud/GroqTranscriptionClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace talvex {
namespace {

using testsupport::expectOutcome;
using testsupport::platformError;
using Server = testsupport::LoopbackHttpServer;
using Response = Server::Response;

// A loopback port whose connections the kernel accepts but nobody reads: an upload fills the socket
// buffers and then stands still, like one to a server that has stopped taking data.
class UnreadPort {
public:
    UnreadPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    ~UnreadPort() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    UnreadPort(const UnreadPort&) = delete;
    UnreadPort& operator=(const UnreadPort&) = delete;
    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
    quint16 port() const { return port_; }

private:
    int fd_ = -1;
    quint16 port_ = 0;
};

HttpSession::Options patientOptions() {
    HttpSession::Options options;
    // Far longer than any test runs: an exchange that ends did so because it was aborted.
    options.idleTimeout = std::chrono::minutes(10);
    options.connectTimeout = std::chrono::minutes(10);
    return options;
}

// Once the exchange is under way (or a moment later), `abort` from another thread ends it as cancelled.
struct InFlight {
    const char* name;
    std::function<void(Server&)> prepare; // unused for the unread upload
    bool unreadUpload;
};

TEST(HttpSessionAbort, EndsAnExchangeInFlightAsCancelled) {
    const InFlight cases[] = {
        {"upload the server does not read", {}, true},
        {"answer that stalls",
         [](Server& server) {
             server.setDefaultResponse([] {
                 Response stalled = Response::json(200, QByteArray(1000, ' '));
                 stalled.stallAfter = 20;
                 return stalled;
             }());
         },
         false},
    };
    for (const InFlight& flight : cases) {
        SCOPED_TRACE(flight.name);
        Server server;
        UnreadPort unread;
        if (flight.prepare) {
            flight.prepare(server);
        }
        const QString base = flight.unreadUpload ? unread.baseUrl() : server.baseUrl();
        ASSERT_FALSE(flight.unreadUpload && unread.port() == 0);
        HttpSession session(patientOptions());
        HttpRequest request;
        request.method = HttpRequest::Method::post;
        request.url = (base + QStringLiteral("/upload")).toLatin1();
        request.body = QByteArray(32 * 1024 * 1024, 'a'); // more than the socket buffers hold
        auto sent = std::async(std::launch::async, [&] { return session.send(request); });
        // Whenever the abort lands, before or during the exchange, the outcome is the same.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        session.abort();
        ASSERT_EQ(sent.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "the abort was not seen";
        const Result<HttpResponse> outcome = sent.get();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message(), QString::fromLatin1(HttpSession::cancelledMessage));

        // Later exchanges of the session fail without reaching the server.
        const int before = server.connectionsAccepted();
        request.url = (server.baseUrl() + QStringLiteral("/later")).toLatin1();
        const Result<HttpResponse> later = session.send(request);
        ASSERT_FALSE(later);
        EXPECT_EQ(later.error().message(), QString::fromLatin1(HttpSession::cancelledMessage));
        EXPECT_EQ(server.connectionsAccepted(), before);
    }
}

// The quit path: one call ends the clients' own sessions, the shared one, and sessions made afterwards.
// Process-wide and for good, so it runs in a process of its own.
[[noreturn]] void abortAllThenExit() {
    int failures = 0;
    auto check = [&](bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "failed: %s\n", what);
            ++failures;
        }
    };
    UnreadPort unread;
    GroqTranscriptionClient client(unread.baseUrl(), patientOptions());
    auto transcribed = std::async(std::launch::async, [&] {
        return client.transcribe(QStringLiteral("gsk_secret"), QByteArray(32 * 1024 * 1024, 'a'),
                                 TranscriptionModel::whisperV3, QStringLiteral("en"));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    HttpSession::abortAll();
    const bool ended = transcribed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    check(ended, "the client's upload ended");
    if (ended) {
        const Result<QString> outcome = transcribed.get();
        check(!outcome && outcome.error().message() == QString::fromLatin1(HttpSession::cancelledMessage),
              "the upload was cancelled");
    }

    Server server;
    server.setDefaultResponse(Response::json(200, "{}"));
    HttpRequest request;
    request.url = (server.baseUrl() + QStringLiteral("/models")).toLatin1();
    HttpSession later;
    check(!later.send(request), "a session made later refuses");
    check(!HttpSession::shared().send(request), "the shared session refuses");
    check(server.connectionsAccepted() == 0, "nothing reached the server");
    std::fflush(stderr);
    std::_Exit(ended ? failures : 100); // a running upload cannot be joined: leave without the destructors
}

TEST(HttpSessionAbortDeathTest, AbortAllReachesEveryClientTheSharedSessionAndLaterOnes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(abortAllThenExit(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace talvex
