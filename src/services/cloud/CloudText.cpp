#include "services/cloud/CloudText.h"

#include "models/CloudOptions.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <QUrl>

#include <algorithm>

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

int hexValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') {
        return u - u'0';
    }
    if (u >= u'a' && u <= u'f') {
        return u - u'a' + 10;
    }
    if (u >= u'A' && u <= u'F') {
        return u - u'A' + 10;
    }
    return -1;
}

// Where the stretch of `text` from `start` that spells the key's UTF-8 bytes ends, each byte as it is or
// percent-encoded (hex digits of either case); -1 when the stretch spells something else.
qsizetype keyStretchEnd(const QString& text, qsizetype start, const QByteArray& key) {
    qsizetype i = start;
    qsizetype k = 0;
    while (k < key.size()) {
        if (i >= text.size()) {
            return -1;
        }
        if (text.at(i) == u'%' && i + 2 < text.size()) {
            const int high = hexValue(text.at(i + 1));
            const int low = hexValue(text.at(i + 2));
            if (high >= 0 && low >= 0) {
                if (char(high * 16 + low) != key.at(k)) {
                    return -1;
                }
                i += 3;
                ++k;
                continue;
            }
        }
        const qsizetype units = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QByteArray bytes = QStringView(text).mid(i, units).toUtf8();
        if (k + bytes.size() > key.size() || QByteArrayView(key).sliced(k, bytes.size()) != bytes) {
            return -1;
        }
        i += units;
        k += bytes.size();
    }
    return i;
}

// Servers echo a URL as they decoded and encoded it again: hex digits of either case, some characters
// left as they are. Every stretch that percent-decodes to the key is masked.
QString maskEncodedKey(const QString& text, const QString& key, const QString& mask) {
    const QByteArray keyBytes = key.toUtf8();
    // Only a percent sign or the key's first character can start it.
    const auto first = static_cast<unsigned char>(keyBytes.at(0));
    const auto canStart = [first](QChar c) {
        return c == u'%' || (first < 0x80 ? c.unicode() == first : c.unicode() >= 0x80);
    };
    QString masked;
    qsizetype copied = 0;
    for (qsizetype i = 0; i < text.size();) {
        const qsizetype end = canStart(text.at(i)) ? keyStretchEnd(text, i, keyBytes) : -1;
        if (end < 0) {
            ++i;
            continue;
        }
        masked += QStringView(text).mid(copied, i - copied);
        masked += mask;
        copied = i = end;
    }
    if (copied == 0) {
        return text;
    }
    masked += QStringView(text).mid(copied);
    return masked;
}

} // namespace

QString readableServerText(QString text, const QString& apiKey) {
    const QString key = apiKey.trimmed();
    if (!key.isEmpty()) {
        const QString mask = QStringLiteral("\u2022\u2022\u2022");
        text.replace(key, mask);
        text = maskEncodedKey(text, key, mask);
    }

    QString readable;
    qsizetype characters = 0;
    bool gap = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        QChar c = text.at(i);
        // Half of a surrogate pair alone (a JSON text may hold one as an escape) is no character: it is
        // shown as the replacement character, as a display would, and not passed on as broken text.
        if ((c.isHighSurrogate() && !(i + 1 < text.size() && text.at(i + 1).isLowSurrogate())) ||
            (c.isLowSurrogate() && !(i > 0 && text.at(i - 1).isHighSurrogate()))) {
            c = QChar(QChar::ReplacementCharacter);
        }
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

namespace {

QString stringMember(const QJsonObject& object, QLatin1StringView name) {
    const QJsonValue value = object.value(name);
    return value.isString() ? value.toString() : QString();
}

// The message of a JSON error document; empty when there is none. Google's streaming endpoints wrap the
// document in an array.
QString jsonErrorMessage(const QJsonDocument& document) {
    QJsonObject object = document.object();
    if (document.isArray() && document.array().size() == 1) {
        object = document.array().at(0).toObject();
    }
    const QJsonValue error = object.value(QLatin1StringView("error"));
    if (error.isObject()) {
        const QString message = stringMember(error.toObject(), QLatin1StringView("message")).trimmed();
        const QString status = stringMember(error.toObject(), QLatin1StringView("status")).trimmed();
        if (!message.isEmpty() && !status.isEmpty()) {
            return message + QStringLiteral(" (") + status + u')';
        }
        return message;
    }
    for (const QLatin1StringView name :
         {QLatin1StringView("error"), QLatin1StringView("detail"), QLatin1StringView("message")}) {
        if (QString text = stringMember(object, name); !text.trimmed().isEmpty()) {
            return text;
        }
    }
    return {};
}

// Text a person wrote for a person: not markup, not a document, no control characters but white space.
bool isShortPlainText(const QString& text) {
    const QStringView trimmed = QStringView(text).trimmed();
    if (trimmed.size() > plainTextLength || trimmed.startsWith(u'<')) {
        return false;
    }
    return std::none_of(trimmed.begin(), trimmed.end(),
                        [](QChar c) { return c.category() == QChar::Other_Control && !c.isSpace(); });
}

} // namespace

DictationError serverError(const HttpResponse& response, const QString& apiKey, const QString& fallback) {
    QString readable;
    if (const std::optional<QString> text = decodeUTF8(response.body)) {
        QJsonParseError parsed;
        const QJsonDocument document = QJsonDocument::fromJson(response.body, &parsed);
        if (parsed.error == QJsonParseError::NoError) {
            readable = readableServerText(jsonErrorMessage(document), apiKey);
        } else if (isShortPlainText(*text)) {
            readable = readableServerText(*text, apiKey);
        }
    }
    if (!readable.isEmpty()) {
        return DictationError::serverError(readable);
    }
    if (response.status >= 200 && response.status <= 299) {
        return DictationError::serverError(fallback);
    }
    return DictationError::serverError(
        QStringLiteral("The service answered with HTTP %1.").arg(response.status));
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

Result<QByteArray> ownServerUrl(const QString& ownApiBase, const char* path) {
    const Result<QString> base = ownserver::checkedBaseUrl(ownApiBase);
    if (!base) {
        return base.error();
    }
    return base.value().toUtf8() + path;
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
