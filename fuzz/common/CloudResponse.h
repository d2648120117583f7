#pragma once

// A server's answer as the cloud fuzz targets read it, and what must hold of any failure made of it.
//
// Input layout (so that the seed files stay readable): the first line is "<status> <key>", where a "!"
// right after the status marks a body past the session's bound (the body is then dropped, as the session
// does). The rest is the body, in which "$K0" ... "$K4" stand for the key in the forms a server may echo
// it in (see `encodedKey`).

#include "FuzzSupport.h"

#include "models/DictationError.h"
#include "services/cloud/CloudText.h"
#include "services/cloud/HttpSession.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace fuzzsupport {

struct CloudResponse {
    talvex::HttpResponse response;
    QString apiKey;
};

// The key in one of the forms a server may echo it in: 0 as it is; 1 percent-encoded as this program
// writes it (every byte but the unreserved characters, upper-case hex); 2 the same with lower-case hex;
// 3 as Python's quote() writes it ("/" kept as it is); 4 every byte encoded.
inline QByteArray encodedKey(const QByteArray& key, int form) {
    switch (form) {
    case 0:
        return key;
    case 1:
        return QUrl::toPercentEncoding(QString::fromUtf8(key));
    case 2: {
        QByteArray out = QUrl::toPercentEncoding(QString::fromUtf8(key));
        for (qsizetype i = 0; i + 2 < out.size(); ++i) {
            if (out[i] == '%') {
                out[i + 1] = char(QChar::toLower(char16_t(out[i + 1])));
                out[i + 2] = char(QChar::toLower(char16_t(out[i + 2])));
            }
        }
        return out;
    }
    case 3:
        return QUrl::toPercentEncoding(QString::fromUtf8(key), "/");
    default:
        return key.toPercentEncoding("",
                                     "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~");
    }
}

inline CloudResponse readCloudResponse(Input& input) {
    CloudResponse read;
    const QByteArray statusLine = input.until('\n');
    qsizetype i = 0;
    long status = 0;
    while (i < statusLine.size() && i < 9 && statusLine[i] >= '0' && statusLine[i] <= '9') {
        status = status * 10 + (statusLine[i] - '0');
        ++i;
    }
    read.response.status = status;
    if (i < statusLine.size() && statusLine[i] == '!') {
        read.response.bodyTooLarge = true;
        ++i;
    }
    if (i < statusLine.size() && statusLine[i] == ' ') {
        ++i;
    }
    const QByteArray key = statusLine.mid(i);
    read.apiKey = QString::fromUtf8(key);
    QByteArray body = input.rest();
    for (int form = 0; form < 5; ++form) {
        body.replace("$K" + QByteArray::number(form), encodedKey(read.apiKey.toUtf8(), form));
    }
    if (!read.response.bodyTooLarge) {
        read.response.body = body;
    }
    return read;
}

// Whether the key is one the "never shown" rule can be checked for: what a service could have issued,
// that is, without white space or control characters (those are trimmed off or make a different key) and
// without the characters the readable text is made of ("•••", "…", and the replacement character that
// stands for half a surrogate pair).
inline bool keyIsCheckable(const QString& apiKey) {
    const QString key = apiKey.trimmed();
    if (key.isEmpty()) {
        return false;
    }
    for (const QChar c : key) {
        if (c.isSpace() || c.category() == QChar::Other_Control || c == u'\u2022' || c == u'\u2026' ||
            c == QChar::ReplacementCharacter) {
            return false;
        }
    }
    return true;
}

// The bytes with every "%" and two hex digits made the byte they name. QByteArray::fromPercentEncoding
// takes any two characters after a "%" as digits ("%si" gives "y"), which no server means as an encoding.
inline QByteArray strictPercentDecoded(const QByteArray& text) {
    const auto hex = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    QByteArray out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out.append(char(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            out.append(text[i]);
        }
    }
    return out;
}

// A message the user is shown of a server's text: one short trimmed line that shows the key in no form,
// not even percent-encoded in either case. The program's own texts (`ownTexts`) are not the server's and
// may hold any short key by chance.
inline void checkReadableText(const QString& message, const QString& apiKey,
                              const QStringList& ownTexts = {}) {
    FUZZ_CHECK(!message.isEmpty(), QStringLiteral("empty message"));
    FUZZ_CHECK(message == message.trimmed(), QStringLiteral("untrimmed: [%1]").arg(message));
    FUZZ_CHECK(!message.contains(QLatin1String("  ")), QStringLiteral("double space: [%1]").arg(message));
    qsizetype characters = 0;
    for (qsizetype i = 0; i < message.size(); ++i) {
        const QChar c = message.at(i);
        FUZZ_CHECK(c == u' ' || !(c.isSpace() || c.category() == QChar::Other_Control),
                   QStringLiteral("line break or control character U+%1 in [%2]")
                       .arg(c.unicode(), 4, 16, QLatin1Char('0'))
                       .arg(message));
        const bool pairedHigh =
            c.isHighSurrogate() && i + 1 < message.size() && message.at(i + 1).isLowSurrogate();
        const bool pairedLow = c.isLowSurrogate() && i > 0 && message.at(i - 1).isHighSurrogate();
        FUZZ_CHECK(!c.isSurrogate() || pairedHigh || pairedLow,
                   QStringLiteral("half a surrogate pair at %1 in [%2]").arg(i).arg(message));
        if (!pairedLow) {
            ++characters;
        }
    }
    FUZZ_CHECK(characters <= talvex::cloudtext::readableLength + 1,
               QStringLiteral("%1 characters").arg(characters));
    // The sentence naming the HTTP status is the program's own, whatever a fuzzed "key" happens to match.
    static const QRegularExpression statusSentence(
        QStringLiteral("^The service answered with HTTP -?\\d+\\.$"));
    if (keyIsCheckable(apiKey) && !ownTexts.contains(message) && !statusSentence.match(message).hasMatch()) {
        const QByteArray key = apiKey.trimmed().toUtf8();
        FUZZ_CHECK(!strictPercentDecoded(message.toUtf8()).contains(key),
                   QStringLiteral("key [%1] shown in [%2]").arg(apiKey, message));
    }
}

// A reader's failure: the rejected key (only where `keyRejectionPossible`) or a server error whose text
// is a readable message.
inline void checkFailure(const talvex::Error& error, const CloudResponse& read, bool keyRejectionPossible,
                         const QString& fallback) {
    const auto& dictation = error.dictationError();
    FUZZ_CHECK(dictation.has_value(), QStringLiteral("platform error: %1").arg(error.message()));
    if (dictation->kind() == talvex::DictationError::Kind::invalidAPIKey) {
        FUZZ_CHECK(keyRejectionPossible,
                   QStringLiteral("key rejected for status %1").arg(read.response.status));
        return;
    }
    FUZZ_CHECK(dictation->kind() == talvex::DictationError::Kind::serverError,
               QStringLiteral("unexpected kind: %1").arg(error.message()));
    checkReadableText(error.message(), read.apiKey,
                      {fallback, talvex::cloudtext::responseTooLarge().message()});
}

} // namespace fuzzsupport
