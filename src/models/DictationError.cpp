/*
 * Gives each failure kind a fixed sentence, except a server error, which returns the text it was
 * created with.
 */
#include "models/DictationError.h"

namespace talvex {

QString DictationError::message() const {
    switch (kind_) {
    case Kind::serverError:
        return text_;
    case Kind::invalidURL:
        return QStringLiteral("Invalid API URL.");
    case Kind::invalidResponse:
        return QStringLiteral("Invalid network response.");
    case Kind::invalidAPIKey:
        return QStringLiteral("Invalid API key. Check Settings.");
    case Kind::audioFormatCreationFailed:
        return QStringLiteral("Could not configure audio capture.");
    }
    // Reached only by a value outside the enum.
    return {};
}

} // namespace talvex
