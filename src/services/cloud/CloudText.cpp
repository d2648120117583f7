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

namespace {

bool isGap(QChar c) {
    return c.isSpace() || c.category() == QChar::Other_Control;
}

} // namespace

QString readableServerText(QString text, const QString& apiKey) {
    const QString key = apiKey.trimmed();
    if (!key.isEmpty()) {
        const QString mask = QStringLiteral("\u2022\u2022\u2022");
        text.replace(key, mask);
        text.replace(QString::fromLatin1(QUrl::toPercentEncoding(key)), mask);
    }

    QString readable;
    qsizetype characters = 0;
    bool gap = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (isGap(c)) {
            gap = !readable.isEmpty();
            continue;
        }
        // The second half of a surrogate pair belongs to the character already counted.
        if (!(c.isLowSurrogate() && i > 0 && text.at(i - 1).isHighSurrogate())) {
            if (characters + (gap ? 1 : 0) >= readableLength) {
                readable += u'\u2026';
                break;
            }
            if (gap) {
                readable += u' ';
                ++characters;
                gap = false;
            }
            ++characters;
        }
        readable += c;
    }
    return readable;
}

DictationError serverError(const QByteArray& body, const QString& apiKey, const QString& fallback) {
    const std::optional<QString> text = decodeUTF8(body);
    const QString readable = text ? readableServerText(*text, apiKey) : QString();
    return DictationError::serverError(readable.isEmpty() ? fallback : readable);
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
