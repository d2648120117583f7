#pragma once

#include "models/DictationError.h"

#include <QString>

// The two settings that change what goes to the transcription and chat services: the vocabulary sent with
// each recording and a server of the user's own in place of the built-in hosts.
namespace talvex {

namespace vocabulary {

// The service reads at most 224 tokens of the prompt. English words take about four characters a token,
// but names, product terms and the commas between them are split into more pieces (closer to three), so
// 600 characters stay under that for a list in a Latin script with room to spare.
inline constexpr qsizetype maximumLength = 600;

// The text cut to `maximumLength` at the last whole character (a surrogate pair, a letter with its accents
// or an emoji sequence is never split). Nothing else changes: for a field that is still being typed into.
QString bounded(const QString& text);
// What is stored and sent: white space trimmed from both ends, then bounded.
QString normalised(const QString& text);

} // namespace vocabulary

namespace ownserver {

// The base URL as the requests use it (every trailing "/" removed, the host in its canonical form: an
// address written as "127.1" becomes "127.0.0.1", a name in Unicode its ASCII form), or the reason it
// cannot be used, readable by the user. Empty text is the built-in hosts and comes back empty.
//
// Only http and https; http only for this computer (localhost, 127.0.0.0/8, ::1), since the key and the
// recording would otherwise cross the network in clear; no user name or password (the key is the
// credential); no query or fragment, which the request paths would land in.
Result<QString> checkedBaseUrl(const QString& text);

// Whether the host (as a URL names it, without brackets) is this computer's loopback.
bool isLoopbackHost(const QString& host);

} // namespace ownserver

} // namespace talvex
