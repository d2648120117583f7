/*
 * Builds the speech-to-text upload as a multipart POST, sends it through a session the client
 * owns, and turns the answer into a transcript or an error. `transcribe` picks the URL, checks it
 * and the key, wraps the audio in an envelope, sends the pieces and hands the answer to
 * `readTranscription`. `warmUp` resolves the same URL on the same session, which is what lets an
 * upload find its connection already open. The key check is static and runs on the process-wide
 * session instead, so a warm-up does not help it.
 */
#include "services/cloud/GroqTranscriptionClient.h"

#include "services/cloud/CloudText.h"

#include "models/CloudOptions.h"

#include "BuildConfig.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <array>

namespace talvex {

QString GroqTranscriptionClient::defaultApiBase() {
    return QString::fromUtf8(buildconfig::groqApiBase);
}

// The path starts with a slash and is appended as it is, so `apiBase` has to end without one.
// Nothing is checked here; `transcribe` validates the finished address.
GroqTranscriptionClient::GroqTranscriptionClient(const QString& apiBase, HttpSession::Options options)
    : session_(std::make_unique<HttpSession>(options)),
      endpoint_(apiBase + QLatin1String(transcriptionPath)) {}

Result<QByteArray> GroqTranscriptionClient::transcriptionUrl(const QString& ownApiBase) const {
    if (ownApiBase.isEmpty()) {
        return endpoint_.toUtf8();
    }
    return cloudtext::ownServerUrl(ownApiBase, ownTranscriptionPath);
}

void GroqTranscriptionClient::warmUp(const QString& ownApiBase) {
    // An address that cannot be used is said by the upload itself.
    if (const Result<QByteArray> url = transcriptionUrl(ownApiBase)) {
        session_->warmUp(url.value());
    }
}

// Ends the watching and reopening only: a connection already open stays in the session's pool for
// the next upload.
void GroqTranscriptionClient::stopWarming() {
    session_->stopWarming();
}

GroqTranscriptionClient::MultipartEnvelope
GroqTranscriptionClient::multipartEnvelope(const QString& boundary, const AudioFile& audio,
                                           TranscriptionModel model, const QString& language,
                                           const QString& prompt) {
    const QByteArray b = boundary.toUtf8();
    MultipartEnvelope envelope;
    envelope.head = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                    QByteArray(audio.fileName) + "\"\r\nContent-Type: " + QByteArray(audio.contentType) +
                    "\r\n\r\n";
    // Ends the audio bytes, because the delimiter that follows must start on a line of its own.
    // Each text field closes with the same line break for the next one.
    envelope.tail = QByteArrayLiteral("\r\n");
    // An empty `language` still goes out as a part without content, unlike an empty prompt, which
    // gets no part.
    const std::array<std::pair<const char*, QByteArray>, 3> textFields{{
        {"model", transcriptionModels::identifier(model).toUtf8()},
        {"language", language.toUtf8()},
        {"response_format", QByteArrayLiteral("json")},
    }};
    for (const auto& [name, value] : textFields) {
        envelope.tail +=
            "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    }
    if (!prompt.isEmpty()) {
        envelope.tail += "--" + b + "\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\n" +
                         prompt.toUtf8() + "\r\n";
    }
    // The two trailing dashes mark the final delimiter, so this has to follow the last part:
    // boundary "AB" gives "--AB--".
    envelope.tail += "--" + b + "--\r\n";
    return envelope;
}

QByteArray GroqTranscriptionClient::buildMultipartBody(const QString& boundary, const AudioFile& audio,
                                                       TranscriptionModel model, const QString& language,
                                                       const QString& prompt) {
    const MultipartEnvelope envelope = multipartEnvelope(boundary, audio, model, language, prompt);
    QByteArray body;
    body.reserve(envelope.head.size() + audio.size() + envelope.tail.size());
    // Keep this order equal to that of `bodyPieces` in `transcribe`, so that both forms give the
    // same bytes for the same arguments.
    body.append(envelope.head).append(audio.header).append(audio.data).append(envelope.tail);
    return body;
}

Result<QString> GroqTranscriptionClient::transcribe(const QString& apiKey, const QByteArray& wav,
                                                    TranscriptionModel model, const QString& language,
                                                    const TranscriptionExtras& extras) {
    return transcribe(apiKey, AudioFile{wav, {}}, model, language, extras);
}

Result<QString> GroqTranscriptionClient::transcribe(const QString& apiKey, const AudioFile& audio,
                                                    TranscriptionModel model, const QString& language,
                                                    const TranscriptionExtras& extras) {
    HttpRequest request;
    request.method = HttpRequest::Method::post;
    Result<QByteArray> url = transcriptionUrl(extras.ownApiBase);
    if (!url) {
        return url.error();
    }
    request.url = std::move(url.value());
    // The built-in endpoint comes back from `transcriptionUrl` unchecked, so a bad base given to
    // the constructor is caught here.
    if (!HttpSession::isValidURL(request.url)) {
        return DictationError::invalidURL();
    }
    const std::optional<QByteArray> authorization = cloudtext::bearerHeader(apiKey);
    if (!authorization) {
        return DictationError::invalidAPIKey();
    }
    // A new random boundary for each upload makes a chance match inside the audio practically
    // impossible. The header and the envelope must carry the same text, or the server cannot split
    // the body.
    const QString boundary = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    request.headers = {*authorization, "Content-Type: multipart/form-data; boundary=" + boundary.toUtf8()};
    // Bounded again here: a settings file edited by hand is not held to the settings window's field.
    const MultipartEnvelope envelope =
        multipartEnvelope(boundary, audio, model, language, vocabulary::normalised(extras.vocabulary));
    // These are views, not copies: `envelope` and `audio` must stay alive and unchanged until the
    // send returns.
    request.bodyPieces = {envelope.head, audio.header, audio.data, envelope.tail};

    Result<HttpResponse> sent = cloudtext::sendToGroq(*session_, request);
    if (!sent) {
        return sent.error();
    }
    return readTranscription(sent.value(), apiKey);
}

Result<QString> GroqTranscriptionClient::readTranscription(const HttpResponse& response,
                                                           const QString& apiKey) {
    if (response.status >= 200 && response.status <= 299) {
        const QJsonDocument document = QJsonDocument::fromJson(response.body);
        // `object()` is empty when the body is not a JSON object, so the lookup is harmless and
        // the test below decides. An empty "text" counts as a transcript, while a 200 whose "text"
        // is missing or a number ends as a server error.
        const QJsonValue text = document.object().value(QLatin1String("text"));
        if (document.isObject() && text.isString()) {
            return text.toString();
        }
    }
    return cloudtext::serverError(response, apiKey, QStringLiteral("Transcription failed."));
}

bool GroqTranscriptionClient::validateAPIKey(const QString& apiKey, const QString& apiBase,
                                             const QString& ownApiBase) {
    HttpRequest request;
    request.method = HttpRequest::Method::get;
    if (ownApiBase.isEmpty()) {
        request.url = (apiBase + QLatin1String(modelsPath)).toUtf8();
    } else if (Result<QByteArray> url = cloudtext::ownServerUrl(ownApiBase, ownModelsPath)) {
        request.url = std::move(url.value());
    } else {
        return false;
    }
    const std::optional<QByteArray> authorization = cloudtext::bearerHeader(apiKey);
    if (!authorization) {
        return false;
    }
    request.headers = {*authorization};
    const Result<HttpResponse> sent = HttpSession::shared().send(request);
    if (!sent) {
        return false;
    }
    // The body plays no part: an answer over the size limit still carries its status and is judged
    // by it.
    const long status = sent.value().status;
    return status != 401 && status != 403;
}

} // namespace talvex
