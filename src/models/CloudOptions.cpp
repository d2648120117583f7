/*
 * Prepares two pieces of user text before they are used: a vocabulary, which is cut to a length
 * limit, and a server address, which is checked and rewritten in one canonical form. The
 * vocabulary functions always return a text, while the address check returns either the cleaned
 * URL or a refusal worded for the user.
 */
#include "models/CloudOptions.h"

#include <QStringList>
#include <QTextBoundaryFinder>
#include <QUrl>

namespace talvex {

namespace vocabulary {

QString bounded(const QString& text) {
    if (text.size() <= maximumLength) {
        return text;
    }
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    // Positions count UTF-16 units, as size() does. If unit 600 falls inside an emoji that starts
    // at 599, the cut moves back to 599.
    graphemes.setPosition(maximumLength);
    // The position itself may be a boundary; otherwise the one before it.
    const qsizetype cut = graphemes.isAtBoundary() ? maximumLength : graphemes.toPreviousBoundary();
    // toPreviousBoundary gives -1 when there is no earlier boundary, and left(-1) would return the
    // whole text.
    return text.left(cut < 0 ? 0 : cut);
}

QString normalised(const QString& text) {
    // Cutting can leave white space at the new end.
    return bounded(text.trimmed()).trimmed();
}

} // namespace vocabulary

namespace ownserver {

namespace {

Error refused(const char* reason) {
    return Error::platform(QString::fromUtf8(reason));
}

bool isIPv4Loopback(const QString& host) {
    // QUrl writes every IPv4 literal ("127.1", "0x7f.0.0.1", "2130706433") as four decimal parts, so a name
    // that only looks like one ("127.0.0.1.example.org") has more parts and is not taken for it.
    const QStringList parts = host.split(QLatin1Char('.'));
    if (parts.size() != 4) {
        return false;
    }
    for (const QString& part : parts) {
        bool number = false;
        const int value = part.toInt(&number);
        // toInt also accepts a sign or surrounding white space, as in "+1", so the first character
        // must be a digit too.
        if (!number || value < 0 || value > 255 || part.isEmpty() || !part.front().isDigit()) {
            return false;
        }
    }
    return parts.front() == QLatin1String("127");
}

} // namespace

bool isLoopbackHost(const QString& host) {
    return host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 ||
           host == QLatin1String("::1") || isIPv4Loopback(host);
}

Result<QString> checkedBaseUrl(const QString& text) {
    const QString typed = text.trimmed();
    if (typed.isEmpty()) {
        // An empty string here is a success, not a refusal.
        return QString();
    }
    QUrl url(typed, QUrl::StrictMode);
    if (!url.isValid()) {
        return refused("The server address is not a valid URL, e.g. https://example.com/v1.");
    }
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("https") && scheme != QLatin1String("http")) {
        return refused("The server address must start with https:// (or http:// for a server on this "
                       "computer).");
    }
    if (url.host().isEmpty()) {
        return refused("The server address has no host name.");
    }
    if (!url.userInfo().isEmpty() || typed.section(QLatin1Char('/'), 2, 2).contains(QLatin1Char('@'))) {
        return refused("The server address cannot hold a user name or password: the API key is sent "
                       "instead.");
    }
    if (url.hasQuery() || url.hasFragment()) {
        return refused("The server address cannot have a query (?) or a fragment (#).");
    }
    if (scheme == QLatin1String("http") && !isLoopbackHost(url.host())) {
        return refused("Use https:// for a server on another computer: over http:// the API key and the "
                       "recordings would cross the network unencrypted (http:// is fine for localhost).");
    }
    // Working on the encoded path keeps escapes such as %2F as typed. "/v1//" becomes "/v1", and a
    // lone "/" becomes empty.
    QString path = url.path(QUrl::FullyEncoded);
    while (path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    url.setPath(path, QUrl::StrictMode);
    url.setUserInfo(QString());
    return url.toString(QUrl::FullyEncoded);
}

} // namespace ownserver

} // namespace talvex
