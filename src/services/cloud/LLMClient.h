#pragma once

#include "services/Pipeline.h"
#include "services/cloud/HttpSession.h"

#include <QString>

#include <memory>

namespace talvex {

// Cleans a raw transcript with a language model: Groq chat completions (model chosen by the user) or
// Google Gemini (one fixed model). Calls block the calling worker thread; any number may run at once.
class LLMClient : public PostProcessor {
public:
    static constexpr const char* chatCompletionsPath = "/openai/v1/chat/completions";
    // The same on an OpenAI-compatible server of the user's own, whose base already names the version.
    static constexpr const char* ownChatCompletionsPath = "/chat/completions";
    static constexpr const char* geminiModelsPath = "/v1beta/models";
    static constexpr const char* geminiModel = "gemini-3.1-flash-lite-preview";

    static QString defaultGroqApiBase();
    static QString defaultGeminiApiBase();

    // The client keeps a session of its own for both services.
    explicit LLMClient(const QString& groqApiBase = defaultGroqApiBase(),
                       const QString& geminiApiBase = defaultGeminiApiBase(),
                       HttpSession::Options options = {});

    const QString& groqEndpoint() const { return groqEndpoint_; }

    // Opens the connection of the next request to the chosen service in the background (Groq's place
    // taken by the own server when one is given). Nothing of a key goes with it: Gemini's is sent in the
    // query, so its warm-up names only the models path.
    void warmUp(bool useGemini, const QString& ownApiBase = {}) override;
    void stopWarming() override;

    Result<QString> postProcessWithGroq(const QString& apiKey, const QString& transcript,
                                        PostProcessingModel model, const QString& systemPrompt,
                                        const QString& targetAppName,
                                        const QString& ownApiBase = {}) override;
    Result<QString> postProcessWithGemini(const QString& apiKey, const QString& transcript,
                                          const QString& systemPrompt, const QString& targetAppName) override;

    // True only when the service answers the key check with a 2xx status. Goes through the process-wide
    // shared session.
    static bool validateGeminiAPIKey(const QString& apiKey,
                                     const QString& geminiApiBase = defaultGeminiApiBase());

    // What Groq's answer that passed the rejected-key and size checks says: choices[0].message.content of
    // a 2xx JSON object, else the failure its body describes (the key never shown).
    static Result<QString> readGroqResponse(const HttpResponse& response, const QString& apiKey);
    // What Gemini's answer says: candidates[0].content.parts[0].text of a 2xx JSON object; a 400, 401 or
    // 403 that names the key as invalid or refused is the rejected key; else the failure its body
    // describes (the key never shown).
    static Result<QString> readGeminiResponse(const HttpResponse& response, const QString& apiKey);

    // The system prompt as given, followed by the sentence naming the application dictated into.
    static QString systemText(const QString& systemPrompt, const QString& targetAppName);

    // Where a Groq-style chat request goes: the built-in endpoint, or the own server's, or why that cannot
    // be used.
    Result<QByteArray> chatUrl(const QString& ownApiBase) const;

private:
    std::unique_ptr<HttpSession> session_;
    QString groqEndpoint_;
    QString geminiApiBase_;
};

} // namespace talvex
