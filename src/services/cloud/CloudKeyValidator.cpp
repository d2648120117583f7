/*
 * Passes each key check on to a static function of the matching cloud client, adding the API base
 * stored at construction; no result is kept between calls.
 */
#include "services/cloud/CloudKeyValidator.h"

#include "services/cloud/GroqTranscriptionClient.h"
#include "services/cloud/LLMClient.h"

#include <utility>

namespace talvex {

CloudKeyValidator::CloudKeyValidator()
    : CloudKeyValidator(GroqTranscriptionClient::defaultApiBase(), LLMClient::defaultGeminiApiBase()) {}

CloudKeyValidator::CloudKeyValidator(QString groqApiBase, QString geminiApiBase)
    : groqApiBase_(std::move(groqApiBase)), geminiApiBase_(std::move(geminiApiBase)) {}

// The caller's own base travels beside the stored Groq base; the client decides between them.
bool CloudKeyValidator::validateGroqKey(const QString& apiKey, const QString& ownApiBase) {
    return GroqTranscriptionClient::validateAPIKey(apiKey, groqApiBase_, ownApiBase);
}

bool CloudKeyValidator::validateGeminiKey(const QString& apiKey) {
    return LLMClient::validateGeminiAPIKey(apiKey, geminiApiBase_);
}

} // namespace talvex
