// Feeds arbitrary answers to the reader of Gemini's generateContent responses (layout:
// common/CloudResponse.h). It must never crash; a result only comes from a 2xx answer within the bound and
// is exactly candidates[0].content.parts[0].text as sent; the key counts as rejected only for a 400, 401
// or 403 that says so; every other failure is a readable line that never shows the key.
#include "common/CloudResponse.h"

#include "services/cloud/LLMClient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using talvex::LLMClient;

namespace {

const QString fallback = QStringLiteral("Gemini post-processing failed.");

// A success answer as the service writes it, with `text` as the first candidate's first part.
talvex::HttpResponse answerWith(const QString& text) {
    const QJsonObject content{
        {QStringLiteral("parts"), QJsonArray{QJsonObject{{QStringLiteral("text"), text}}}},
        {QStringLiteral("role"), QStringLiteral("model")}};
    const QJsonObject answer{{QStringLiteral("candidates"),
                              QJsonArray{QJsonObject{{QStringLiteral("content"), content},
                                                     {QStringLiteral("finishReason"), QStringLiteral("STOP")},
                                                     {QStringLiteral("index"), 0}}}},
                             {QStringLiteral("modelVersion"), QString::fromLatin1(LLMClient::geminiModel)}};
    return {200, QJsonDocument(answer).toJson(QJsonDocument::Compact), false};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::Input input(data, size);
    const fuzzsupport::CloudResponse read = fuzzsupport::readCloudResponse(input);
    const talvex::Result<QString> result = LLMClient::readGeminiResponse(read.response, read.apiKey);
    const long status = read.response.status;
    if (result) {
        FUZZ_CHECK(status >= 200 && status <= 299 && !read.response.bodyTooLarge,
                   QStringLiteral("text from status %1").arg(status));
        const auto again = LLMClient::readGeminiResponse(answerWith(result.value()), read.apiKey);
        FUZZ_CHECK(again && again.value() == result.value(),
                   QStringLiteral("text [%1] not read back").arg(result.value()));
    } else {
        const bool saysRejected = read.response.body.contains("API_KEY_INVALID") ||
                                  read.response.body.contains("PERMISSION_DENIED");
        const bool keyRejectionPossible =
            (status == 400 || status == 401 || status == 403) && saysRejected && !read.response.bodyTooLarge;
        fuzzsupport::checkFailure(result.error(), read, keyRejectionPossible, fallback);
    }

    const QString text = QString::fromUtf8(read.response.body);
    const auto sent = LLMClient::readGeminiResponse(answerWith(text), read.apiKey);
    FUZZ_CHECK(sent && sent.value() == text, QStringLiteral("text [%1] not read back").arg(text));
    return 0;
}
