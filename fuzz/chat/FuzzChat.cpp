// Feeds arbitrary answers to the reader of Groq's chat completions (layout: common/CloudResponse.h). It must
// never crash; a result only comes from a 2xx answer and is exactly choices[0].message.content as sent;
// every failure is a readable line that never shows the key.
#include "common/CloudResponse.h"

#include "services/cloud/LLMClient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using talvex::LLMClient;

namespace {

const QString fallback = QStringLiteral("Post-processing failed.");

// A success answer as the service writes it, with `content` as the first choice's message.
talvex::HttpResponse answerWith(const QString& content) {
    const QJsonObject message{{QStringLiteral("role"), QStringLiteral("assistant")},
                              {QStringLiteral("content"), content}};
    const QJsonObject answer{
        {QStringLiteral("id"), QStringLiteral("chatcmpl-1")},
        {QStringLiteral("object"), QStringLiteral("chat.completion")},
        {QStringLiteral("choices"),
         QJsonArray{QJsonObject{{QStringLiteral("index"), 0},
                                {QStringLiteral("message"), message},
                                {QStringLiteral("finish_reason"), QStringLiteral("stop")}}}}};
    return {200, QJsonDocument(answer).toJson(QJsonDocument::Compact), false};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzsupport::Input input(data, size);
    const fuzzsupport::CloudResponse read = fuzzsupport::readCloudResponse(input);
    const talvex::Result<QString> result = LLMClient::readGroqResponse(read.response, read.apiKey);
    if (result) {
        FUZZ_CHECK(read.response.status >= 200 && read.response.status <= 299,
                   QStringLiteral("content from status %1").arg(read.response.status));
        const auto again = LLMClient::readGroqResponse(answerWith(result.value()), read.apiKey);
        FUZZ_CHECK(again && again.value() == result.value(),
                   QStringLiteral("content [%1] not read back").arg(result.value()));
    } else {
        fuzzsupport::checkFailure(result.error(), read, false, fallback);
    }

    const QString text = QString::fromUtf8(read.response.body);
    const auto sent = LLMClient::readGroqResponse(answerWith(text), read.apiKey);
    FUZZ_CHECK(sent && sent.value() == text, QStringLiteral("content [%1] not read back").arg(text));
    return 0;
}
