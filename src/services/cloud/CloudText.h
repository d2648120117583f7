#pragma once

#include "models/DictationError.h"
#include "services/cloud/HttpSession.h"

#include <QByteArray>
#include <QString>

#include <optional>

// Small text rules shared by the cloud clients.
namespace talvex::cloudtext {

// The bytes as UTF-8 text, or nothing when they are not valid UTF-8. A leading byte-order mark is kept.
std::optional<QString> decodeUTF8(const QByteArray& bytes);

// The most characters of a server's text the user is shown; a longer text is cut there and ends in "…".
inline constexpr qsizetype readableLength = 300;

// A server's text as a message the user can read: every appearance of `apiKey` (trimmed, as it is or
// percent-encoded) shown as "•••", each run of white space and control characters made one space, the ends
// trimmed, and cut to `readableLength` characters. Error bodies run to megabytes (a proxy's HTML page, a
// long JSON document) and some echo the request.
QString readableServerText(QString text, const QString& apiKey);

// A body of plain text at most this long (in UTF-16 units, before white space is folded) is a message the
// user may read; a longer one is a document (a log, a stack trace) and the status says more.
inline constexpr qsizetype plainTextLength = 1000;

// The failure for an answer that is not the result, in words the user can read (`readableServerText`):
// - a JSON error document: its "error"."message", with "error"."status" in brackets when there is one
//   (Google's shape: "Quota exceeded. (RESOURCE_EXHAUSTED)"), or an "error", "detail" or "message" that
//   is itself a string (what many self-hosted servers answer);
// - else a body of short plain text: that text;
// - else (markup, other JSON, binary, a long text, nothing): "The service answered with HTTP 503." for
//   a status outside 2xx, and `fallback` for a 2xx answer that is not the result.
DictationError serverError(const HttpResponse& response, const QString& apiKey, const QString& fallback);

// The value percent-encoded for a URL query: every byte of its UTF-8 form but the unreserved characters
// (letters, digits, "-", ".", "_", "~") is encoded. Nothing when the text holds a lone surrogate and so
// has no UTF-8 form.
std::optional<QByteArray> percentEncodeQueryValue(const QString& value);

// "Authorization: Bearer <key>", the key neither trimmed nor encoded; nothing when the key holds a line
// break or NUL and would end the header early.
std::optional<QByteArray> bearerHeader(const QString& apiKey);

// The failure of a call whose response body went past the bound.
DictationError responseTooLarge();

// The URL of `path` (e.g. "/audio/transcriptions") on the user's own server, or why its base cannot be
// used (`ownserver::checkedBaseUrl`): a hand-edited settings file is checked as the settings window checks.
Result<QByteArray> ownServerUrl(const QString& ownApiBase, const char* path);

// Sends a request to a Groq endpoint. Transport failures pass through; a 401 or 403 is the rejected key
// and a body past the bound a failure of its own; any other answer is the caller's to read.
Result<HttpResponse> sendToGroq(HttpSession& session, const HttpRequest& request);

} // namespace talvex::cloudtext
