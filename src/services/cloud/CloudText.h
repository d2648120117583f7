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

// The body as text; `fallback` when it is empty or not UTF-8.
QString bodyTextOr(const QByteArray& body, const QString& fallback);

// The value percent-encoded for a URL query: every byte of its UTF-8 form but the unreserved characters
// (letters, digits, "-", ".", "_", "~") is encoded. Nothing when the text holds a lone surrogate and so
// has no UTF-8 form.
std::optional<QByteArray> percentEncodeQueryValue(const QString& value);

// "Authorization: Bearer <key>", the key neither trimmed nor encoded; nothing when the key holds a line
// break or NUL and would end the header early.
std::optional<QByteArray> bearerHeader(const QString& apiKey);

// The failure of a call whose response body went past the bound.
DictationError responseTooLarge();

// Sends a request to a Groq endpoint. Transport failures pass through; a 401 or 403 is the rejected key
// and a body past the bound a failure of its own; any other answer is the caller's to read.
Result<HttpResponse> sendToGroq(HttpSession& session, const HttpRequest& request);

} // namespace talvex::cloudtext
