// Feeds arbitrary answers to the reader of Groq's transcription responses (layout: common/CloudResponse.h).
// It must never crash; a transcript only comes from a 2xx answer and is exactly the string the service
// sent; every failure is a readable line that never shows the key.
#include "common/CloudResponse.h"

#include "services/cloud/GroqTranscriptionClient.h"

#include <QJsonDocument>
#include <QJsonObject>

using talvex::GroqTranscriptionClient;

namespace {

const QString fallback = QStringLiteral("Transcription failed.");

// A success answer as the service writes it, naming `text` as the transcript.
talvex::HttpResponse answerWith(const QString& text) {
    const QJsonObject answer{
        {QStringLiteral("text"), text},
        {QStringLiteral("x_groq"), QJsonObject{{QStringLiteral("id"), QStringLiteral("req_1")}}}};
    return {200, QJsonDocument(answer).toJson(QJsonDocument::Compact), false};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::Input input(data, size);
    const fuzzsupport::CloudResponse read = fuzzsupport::readCloudResponse(input);
    const talvex::Result<QString> result =
        GroqTranscriptionClient::readTranscription(read.response, read.apiKey);
    if (result) {
        FUZZ_CHECK(read.response.status >= 200 && read.response.status <= 299,
                   QStringLiteral("transcript from status %1").arg(read.response.status));
        const auto again =
            GroqTranscriptionClient::readTranscription(answerWith(result.value()), read.apiKey);
        FUZZ_CHECK(again && again.value() == result.value(),
                   QStringLiteral("transcript [%1] not read back").arg(result.value()));
    } else {
        fuzzsupport::checkFailure(result.error(), read, false, fallback);
    }

    // Any text, sent as the transcript, is read back exactly.
    const QString text = QString::fromUtf8(read.response.body);
    const auto sent = GroqTranscriptionClient::readTranscription(answerWith(text), read.apiKey);
    FUZZ_CHECK(sent && sent.value() == text, QStringLiteral("transcript [%1] not read back").arg(text));
    return 0;
}
