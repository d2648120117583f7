// Certificates and host names are always verified: a server whose certificate nobody vouches for is
// refused before any request byte, or key, goes out.
#include "CloudTestSupport.h"

#include "services/cloud/GroqTranscriptionClient.h"
#include "services/cloud/LLMClient.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace talvex {
namespace {

using Server = testsupport::LoopbackHttpServer;

// `openssl s_server` with a fresh self-signed certificate for 127.0.0.1 on a loopback port.
class SelfSignedTlsServer {
public:
    // Each early return leaves ready_ false and port_ at 0, so the test has to check ready()
    // before it uses baseUrl().
    SelfSignedTlsServer() {
        const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
        if (openssl.isEmpty() || !directory_.isValid()) {
            return;
        }
        const QString key = directory_.filePath(QStringLiteral("key.pem"));
        const QString certificate = directory_.filePath(QStringLiteral("certificate.pem"));
        QProcess generate;
        generate.setStandardOutputFile(QProcess::nullDevice());
        generate.setStandardErrorFile(QProcess::nullDevice());
        generate.start(openssl,
                       {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-days", "1", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", certificate});
        // waitForFinished() is also false when openssl could not be started or takes over ten
        // seconds, so the exit code is read only once the process has really ended.
        if (!generate.waitForFinished(10000) || generate.exitCode() != 0) {
            return;
        }
        // The port is chosen here rather than by openssl, because baseUrl() needs to know it too.
        port_ = Server::unusedPort();
        server_.start(openssl, {"s_server", "-accept", QStringLiteral("127.0.0.1:%1").arg(port_), "-cert",
                                certificate, "-key", key, "-www"});
        server_.setProcessChannelMode(QProcess::MergedChannels);
        // It says ACCEPT once it listens.
        QByteArray output;
        // The output is gathered because a read may end inside the word, say "ACC" and then "EPT".
        // Five seconds without new output, or the end of the process, ends the loop as well.
        while (!output.contains("ACCEPT") && server_.waitForReadyRead(5000)) {
            output += server_.readAll();
        }
        // The loop also stops when a wait fails, so the word is looked for once more.
        ready_ = output.contains("ACCEPT");
    }
    // Waiting after the kill lets the process end before the members go. If it was never started,
    // both calls do nothing.
    ~SelfSignedTlsServer() {
        server_.kill();
        server_.waitForFinished(5000);
    }

    bool ready() const { return ready_; }
    QString baseUrl() const { return QStringLiteral("https://127.0.0.1:%1").arg(port_); }

private:
    // Declared before server_ and so destroyed after it: the key and certificate files outlast the
    // process that was given them.
    QTemporaryDir directory_;
    QProcess server_;
    quint16 port_ = 0;
    bool ready_ = false;
};

TEST(CloudTls, AnUntrustedCertificateIsRefusedByEveryCall) {
    SelfSignedTlsServer server;
    // scripts/install-deps.sh installs openssl: without it this check would prove nothing.
    ASSERT_TRUE(server.ready()) << "openssl could not play the TLS server";
    // The clients below get only a base URL and no certificate authority of the test's, so all
    // three pipeline calls must end in this same error.
    const Result<QString> expected =
        testsupport::platformError("The certificate for this server is invalid.");
    testsupport::expectOutcome(GroqTranscriptionClient(server.baseUrl())
                                   .transcribe(QStringLiteral("gsk"), QByteArray(100, 'a'),
                                               TranscriptionModel::whisperV3, QStringLiteral("en")),
                               expected);
    LLMClient client(server.baseUrl(), server.baseUrl());
    testsupport::expectOutcome(client.postProcessWithGroq(QStringLiteral("gsk"), QStringLiteral("raw"),
                                                          PostProcessingModel::gptOss20b, QString(),
                                                          QString()),
                               expected);
    testsupport::expectOutcome(
        client.postProcessWithGemini(QStringLiteral("AIza"), QStringLiteral("raw"), QString(), QString()),
        expected);
    // The key checks answer only yes or no, so here a refused certificate shows as false, without
    // a message.
    EXPECT_FALSE(GroqTranscriptionClient::validateAPIKey(QStringLiteral("gsk"), server.baseUrl()));
    EXPECT_FALSE(LLMClient::validateGeminiAPIKey(QStringLiteral("AIza"), server.baseUrl()));
}

} // namespace
} // namespace talvex
