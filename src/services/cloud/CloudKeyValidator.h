#pragma once

#include "services/Pipeline.h"

#include <QString>

namespace talvex {

// The two key checks of the settings commit, against the services themselves. The Groq check accepts
// every answer but a rejection of the key; the Gemini check only a success.
class CloudKeyValidator : public KeyValidator {
public:
    CloudKeyValidator();
    CloudKeyValidator(QString groqApiBase, QString geminiApiBase);

    bool validateGroqKey(const QString& apiKey, const QString& ownApiBase = {}) override;
    bool validateGeminiKey(const QString& apiKey) override;

private:
    QString groqApiBase_;
    QString geminiApiBase_;
};

} // namespace talvex
