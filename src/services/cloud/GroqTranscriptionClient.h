#pragma once

#include "services/Pipeline.h"
#include "services/cloud/HttpSession.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace talvex {

// Uploads a WAV recording to Groq's OpenAI-compatible transcription endpoint (Whisper) and checks Groq
// API keys. Calls block the calling worker thread; any number may run at once.
class GroqTranscriptionClient : public Transcriber {
public:
    static constexpr const char* transcriptionPath = "/openai/v1/audio/transcriptions";
    static constexpr const char* modelsPath = "/openai/v1/models";
    // The same on an OpenAI-compatible server of the user's own, whose base already names the version.
    static constexpr const char* ownTranscriptionPath = "/audio/transcriptions";
    static constexpr const char* ownModelsPath = "/models";

    static QString defaultApiBase();

    // The client keeps a session of its own, so consecutive uploads reuse one connection.
    explicit GroqTranscriptionClient(const QString& apiBase = defaultApiBase(),
                                     HttpSession::Options options = {});

    const QString& endpoint() const { return endpoint_; }

    // Opens the connection of the next upload in the background (no key is sent), to the own server when
    // one is given.
    void warmUp(const QString& ownApiBase = {}) override;
    void stopWarming() override;

    // The transcript exactly as the service sent it. Fails with a DictationError or, for a transport
    // failure or an own server's unusable address, with a platform error.
    Result<QString> transcribe(const QString& apiKey, const AudioFile& audio, TranscriptionModel model,
                               const QString& language, const TranscriptionExtras& extras = {}) override;
    // The same for a WAV file held in one piece.
    Result<QString> transcribe(const QString& apiKey, const QByteArray& wav, TranscriptionModel model,
                               const QString& language, const TranscriptionExtras& extras = {});

    // False only when the service rejects the key (401, 403) or cannot be reached; any other answer,
    // even 429 or 500, counts as accepted. Goes through the process-wide shared session.
    // The own server's models list instead when `ownApiBase` is given (never when it cannot be used).
    static bool validateAPIKey(const QString& apiKey, const QString& apiBase = defaultApiBase(),
                               const QString& ownApiBase = {});

    // What an answer that passed the rejected-key and size checks says: the "text" of a 2xx JSON object,
    // else the failure its body describes (the key never shown).
    static Result<QString> readTranscription(const HttpResponse& response, const QString& apiKey);

    // The multipart/form-data body around the audio file: `head` before it, `tail` after it. The upload
    // sends the three from where they are, so the recording is never copied into a request.
    struct MultipartEnvelope {
        QByteArray head;
        QByteArray tail;
    };
    static MultipartEnvelope multipartEnvelope(const QString& boundary, const AudioFile& audio,
                                               TranscriptionModel model, const QString& language,
                                               const QString& prompt = {});

    // The multipart/form-data body: the audio file as "file", then "model", "language",
    // "response_format" and, only when there is one, "prompt", in one piece.
    static QByteArray buildMultipartBody(const QString& boundary, const AudioFile& audio,
                                         TranscriptionModel model, const QString& language,
                                         const QString& prompt = {});
    static QByteArray buildMultipartBody(const QString& boundary, const QByteArray& wav,
                                         TranscriptionModel model, const QString& language,
                                         const QString& prompt = {}) {
        return buildMultipartBody(boundary, AudioFile{wav, {}}, model, language, prompt);
    }

    // Where the upload goes: the built-in endpoint, or the own server's, or why that cannot be used.
    Result<QByteArray> transcriptionUrl(const QString& ownApiBase) const;

private:
    std::unique_ptr<HttpSession> session_;
    QString endpoint_;
};

} // namespace talvex
