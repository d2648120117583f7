#include "services/cloud/CloudText.h"

#include <QStringDecoder>
#include <QUrl>

namespace talvex::cloudtext {

std::optional<QString> decodeUTF8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

QString bodyTextOr(const QByteArray& body, const QString& fallback) {
    const std::optional<QString> text = decodeUTF8(body);
    if (!text || text->isEmpty()) {
        return fallback;
    }
    return *text;
}

std::optional<QByteArray> percentEncodeQueryValue(const QString& value) {
    if (!value.isValidUtf16()) {
        return std::nullopt;
    }
    return QUrl::toPercentEncoding(value);
}

std::optional<QByteArray> bearerHeader(const QString& apiKey) {
    for (const QChar c : apiKey) {
        if (c == u'\r' || c == u'\n' || c == u'\0') {
            return std::nullopt;
        }
    }
    return QByteArrayLiteral("Authorization: Bearer ") + apiKey.toUtf8();
}

DictationError responseTooLarge() {
    return DictationError::serverError(QStringLiteral("The server's response is too large."));
}

Result<HttpResponse> sendToGroq(HttpSession& session, const HttpRequest& request) {
    Result<HttpResponse> sent = session.send(request);
    if (!sent) {
        return sent;
    }
    const HttpResponse& response = sent.value();
    if (response.status == 401 || response.status == 403) {
        return DictationError::invalidAPIKey();
    }
    if (response.bodyTooLarge) {
        return responseTooLarge();
    }
    return sent;
}

} // namespace talvex::cloudtext
