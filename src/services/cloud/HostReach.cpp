/*
 * Tests how far a connection to a URL gets by letting libcurl connect without sending a request. A
 * success is graded by the URL's scheme; a failure is graded afterwards from the times libcurl
 * recorded for each step.
 */
#include "services/cloud/HostReach.h"

#include "services/cloud/CurlLibrary.h"

#include <memory>

namespace talvex {

HostReach HostReach::probe(const QString& url, std::chrono::milliseconds timeout) {
    HostReach result;
    const CurlLibrary* curl = CurlLibrary::process();
    if (!curl) {
        result.failure = CurlLibrary::failure();
        return result;
    }
    // The deleter is the loaded library's own cleanup function, so each return below frees the
    // handle and closes its connection.
    const std::unique_ptr<CURL, decltype(curl->easy_cleanup)> handle(curl->easy_init(), curl->easy_cleanup);
    if (!handle) {
        result.failure = QStringLiteral("the network library could not make a connection handle");
        return result;
    }
    const QByteArray address = url.toUtf8();
    CURL* h = handle.get();
    curl->easy_setopt(h, CURLOPT_URL, address.constData());
    // Connect, verify and stop: no request goes out.
    curl->easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
    // One limit for lookup, connect and handshake together. libcurl reads 0 as no limit, so
    // `timeout` must be positive.
    curl->easy_setopt(h, CURLOPT_TIMEOUT_MS, long(timeout.count()));
    curl->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl->easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl->easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    const CURLcode code = curl->easy_perform(h);
    if (code == CURLE_OK) {
        // Plain HTTP (an own server on the loopback) has no handshake beyond TCP.
        const bool https = url.startsWith(QLatin1String("https:"), Qt::CaseInsensitive);
        result.reached = https ? Reached::tls : Reached::tcp;
        return result;
    }
    // Set even when TCP was reached: a rejected certificate gives `tcp` with a text, plain HTTP
    // that connected gives `tcp` without one.
    result.failure = QStringLiteral("%1, libcurl code %2")
                         .arg(QString::fromUtf8(curl->easy_strerror(code)))
                         .arg(int(code));
    curl_off_t lookup = 0;
    curl_off_t connect = 0;
    curl->easy_getinfo(h, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
    curl->easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect);
    // The furthest step is tested first. A refused connection with lookup 12000 and connect 0
    // gives `nameLookup`.
    if (connect > 0) {
        result.reached = Reached::tcp;
    } else if (lookup > 0 && code != CURLE_COULDNT_RESOLVE_HOST && code != CURLE_COULDNT_RESOLVE_PROXY) {
        result.reached = Reached::nameLookup;
    }
    return result;
}

} // namespace talvex
