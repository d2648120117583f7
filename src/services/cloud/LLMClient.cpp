/*
 * Turns a raw dictated transcript into cleaned text by one blocking HTTP exchange with a language
 * model, Gemini or a Groq-style chat server. The request path is the same for both: form the URL,
 * stop early on an unusable address or key, build a JSON body, send it, then dig the answer's text
 * out of nested JSON. Warm-up and requests share the client's session, so a connection opened
 * early is there for the request to the same server. The key check runs on the process-wide
 * session instead and needs no client.
 */
#include "services/cloud/LLMClient.h"

#include "services/cloud/CloudText.h"

#include "BuildConfig.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <optional>

namespace talvex {

namespace {

const char* const groqFallback = "Post-processing failed.";
const char* const geminiFallback = "Gemini post-processing failed.";

// A value that is not an object becomes an empty one, so a lookup in it finds nothing instead of
// failing; the callers below have already tested `isObject`.
QJsonObject object(const QJsonValue& value) {
    return value.toObject();
}

// The first element of an array member, when the member is a non-empty array whose first element is an
// object.
std::optional<QJsonObject> firstObject(const QJsonObject& parent, QLatin1String member) {
    // A missing member reads as an undefined value, which is not an array, so absent and wrongly
    // typed members end the same way.
    const QJsonValue array = parent.value(member);
    if (!array.isArray() || array.toArray().isEmpty() || !array.toArray().first().isObject()) {
        return std::nullopt;
    }
    return array.toArray().first().toObject();
}

// choices[0].message.content
std::optional<QString> groqContent(const QByteArray& body) {
    // Empty or malformed JSON gives a null document, which is not an object, so parse errors need
    // no branch of their own.
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject()) {
        return std::nullopt;
    }
    const std::optional<QJsonObject> choice = firstObject(document.object(), QLatin1String("choices"));
    if (!choice || !choice->value(QLatin1String("message")).isObject()) {
        return std::nullopt;
    }
    const QJsonValue content =
        object(choice->value(QLatin1String("message"))).value(QLatin1String("content"));
    // A JSON null is refused here, but an empty string passes and counts as a successful, empty
    // result.
    if (!content.isString()) {
        return std::nullopt;
    }
    return content.toString();
}

// candidates[0].content.parts[0].text
std::optional<QString> geminiText(const QByteArray& body) {
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject()) {
        return std::nullopt;
    }
    const std::optional<QJsonObject> candidate = firstObject(document.object(), QLatin1String("candidates"));
    if (!candidate || !candidate->value(QLatin1String("content")).isObject()) {
        return std::nullopt;
    }
    // Only the first part is read; text in later parts is ignored.
    const std::optional<QJsonObject> part =
        firstObject(object(candidate->value(QLatin1String("content"))), QLatin1String("parts"));
    if (!part) {
        return std::nullopt;
    }
    const QJsonValue text = part->value(QLatin1String("text"));
    if (!text.isString()) {
        return std::nullopt;
    }
    return text.toString();
}

QByteArray compactJSON(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// 200 and 299 are both inside the range, 300 is not. Success alone is not enough for the readers
// below: a 204 without a body passes here and then fails for want of text.
bool isSuccess(long status) {
    return status >= 200 && status <= 299;
}

} // namespace

QString LLMClient::defaultGroqApiBase() {
    return QString::fromUtf8(buildconfig::groqApiBase);
}
QString LLMClient::defaultGeminiApiBase() {
    return QString::fromUtf8(buildconfig::geminiApiBase);
}

// The path constants start with a slash and are appended as they are, so a base should come
// without a trailing one. Groq's endpoint is joined once here; Gemini's base is kept bare because
// the warm-up and the request add different paths to it.
LLMClient::LLMClient(const QString& groqApiBase, const QString& geminiApiBase, HttpSession::Options options)
    : session_(std::make_unique<HttpSession>(options)),
      groqEndpoint_(groqApiBase + QLatin1String(chatCompletionsPath)), geminiApiBase_(geminiApiBase) {}

Result<QByteArray> LLMClient::chatUrl(const QString& ownApiBase) const {
    if (ownApiBase.isEmpty()) {
        return groqEndpoint_.toUtf8();
    }
    return cloudtext::ownServerUrl(ownApiBase, ownChatCompletionsPath);
}

// Uses the same `chatUrl` as the request, so both reach the same server; a warm connection to
// another one would be no help. With Gemini chosen, `ownApiBase` is ignored.
void LLMClient::warmUp(bool useGemini, const QString& ownApiBase) {
    if (useGemini) {
        session_->warmUp((geminiApiBase_ + QLatin1String(geminiModelsPath)).toUtf8());
    } else if (const Result<QByteArray> url = chatUrl(ownApiBase)) {
        // An address that cannot be used is said by the request itself.
        session_->warmUp(url.value());
    }
}

void LLMClient::stopWarming() {
    session_->stopWarming();
}

// "Fix typos." and "Mail" give "Fix typos. Note: The dictation was triggered in the context of:
// Mail." The name is not checked, so an empty one leaves the sentence without its object.
QString LLMClient::systemText(const QString& systemPrompt, const QString& targetAppName) {
    return systemPrompt + QStringLiteral(" Note: The dictation was triggered in the context of: ") +
           targetAppName + QLatin1Char('.');
}

// The address is checked before the key, and both before anything is sent: when both are bad, the
// caller hears about the address.
Result<QString> LLMClient::postProcessWithGroq(const QString& apiKey, const QString& transcript,
                                               PostProcessingModel model, const QString& systemPrompt,
                                               const QString& targetAppName, const QString& ownApiBase) {
    HttpRequest request;
    request.method = HttpRequest::Method::post;
    Result<QByteArray> url = chatUrl(ownApiBase);
    if (!url) {
        return url.error();
    }
    request.url = std::move(url.value());
    if (!HttpSession::isValidURL(request.url)) {
        return DictationError::invalidURL();
    }
    // A key that cannot be made into a header is reported as a rejected key, without asking the
    // server.
    const std::optional<QByteArray> authorization = cloudtext::bearerHeader(apiKey);
    if (!authorization) {
        return DictationError::invalidAPIKey();
    }
    request.headers = {*authorization, QByteArrayLiteral("Content-Type: application/json")};
    // Building the body from JSON objects escapes quotes and line breaks in the prompt and
    // transcript. `request` owns the bytes and outlives the blocking send, as the session
    // requires.
    request.body = compactJSON(QJsonObject{
        {QStringLiteral("model"), postProcessingModels::identifier(model)},
        {QStringLiteral("messages"),
         QJsonArray{
             QJsonObject{{QStringLiteral("role"), QStringLiteral("system")},
                         {QStringLiteral("content"), systemText(systemPrompt, targetAppName)}},
             QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                         {QStringLiteral("content"), transcript}},
         }},
        {QStringLiteral("temperature"), 0.3},
    });

    // The rejected-key and size checks belong to this step; `readGroqResponse` does not repeat
    // them and must not be given a response that skipped them.
    Result<HttpResponse> sent = cloudtext::sendToGroq(*session_, request);
    if (!sent) {
        return sent.error();
    }
    return readGroqResponse(sent.value(), apiKey);
}

Result<QString> LLMClient::readGroqResponse(const HttpResponse& response, const QString& apiKey) {
    if (isSuccess(response.status)) {
        // A 2xx answer without usable content falls through to the error below, so a reply of the
        // wrong shape is never taken for an empty result.
        if (std::optional<QString> content = groqContent(response.body)) {
            return *content;
        }
    }
    return cloudtext::serverError(response, apiKey, QLatin1String(groqFallback));
}

Result<QString> LLMClient::postProcessWithGemini(const QString& apiKey, const QString& transcript,
                                                 const QString& systemPrompt, const QString& targetAppName) {
    // The key travels in the query, where a raw "&" or "#" would cut it short, hence the encoding.
    // The final URL is the base, then /v1beta/models/, the model name, ":generateContent?key=" and
    // the encoded key.
    const std::optional<QByteArray> key = cloudtext::percentEncodeQueryValue(apiKey);
    HttpRequest request;
    request.method = HttpRequest::Method::post;
    // A key with no UTF-8 form makes the URL unformable, as an unencodable key would.
    request.url = key ? (geminiApiBase_ + QLatin1String(geminiModelsPath)).toUtf8() + '/' + geminiModel +
                            ":generateContent?key=" + *key
                      : QByteArray();
    if (!HttpSession::isValidURL(request.url)) {
        return DictationError::invalidURL();
    }
    request.headers = {QByteArrayLiteral("Content-Type: application/json")};
    // Gemini takes the system prompt in a member of its own, not as a message with a system role
    // as in the Groq body.
    request.body = compactJSON(QJsonObject{
        {QStringLiteral("system_instruction"),
         QJsonObject{
             {QStringLiteral("parts"),
              QJsonArray{QJsonObject{{QStringLiteral("text"), systemText(systemPrompt, targetAppName)}}}}}},
        {QStringLiteral("contents"),
         QJsonArray{QJsonObject{
             {QStringLiteral("role"), QStringLiteral("user")},
             {QStringLiteral("parts"), QJsonArray{QJsonObject{{QStringLiteral("text"), transcript}}}}}}},
        {QStringLiteral("generationConfig"), QJsonObject{{QStringLiteral("temperature"), 0.3}}},
    });

    // Any HTTP status comes back as a success here, so an error at this point means that no usable
    // response arrived; statuses are judged in `readGeminiResponse`.
    Result<HttpResponse> sent = session_->send(request);
    if (!sent) {
        return sent.error();
    }
    return readGeminiResponse(sent.value(), apiKey);
}

Result<QString> LLMClient::readGeminiResponse(const HttpResponse& response, const QString& apiKey) {
    // Must come first: an oversized body arrives empty, so the later steps would find neither the
    // key markers nor the text and report the wrong failure.
    if (response.bodyTooLarge) {
        return cloudtext::responseTooLarge();
    }
    // The status alone does not condemn the key, since a 400 can also mean a malformed request;
    // one of the two markers must be in the body.
    if (response.status == 400 || response.status == 401 || response.status == 403) {
        // A body that is not valid UTF-8 is searched as empty text, so it ends as a server error
        // rather than a rejected key.
        const QString body = cloudtext::decodeUTF8(response.body).value_or(QString());
        if (body.contains(QLatin1String("API_KEY_INVALID")) ||
            body.contains(QLatin1String("PERMISSION_DENIED"))) {
            return DictationError::invalidAPIKey();
        }
        return cloudtext::serverError(response, apiKey, QLatin1String(geminiFallback));
    }
    if (isSuccess(response.status)) {
        if (std::optional<QString> text = geminiText(response.body)) {
            return *text;
        }
    }
    return cloudtext::serverError(response, apiKey, QLatin1String(geminiFallback));
}

// False does not prove the key wrong: a transport failure or a 500 gives it too. The call blocks,
// and aborting a client's own session does not end it.
bool LLMClient::validateGeminiAPIKey(const QString& apiKey, const QString& geminiApiBase) {
    const std::optional<QByteArray> key = cloudtext::percentEncodeQueryValue(apiKey);
    if (!key) {
        return false;
    }
    HttpRequest request;
    request.method = HttpRequest::Method::get;
    request.url = (geminiApiBase + QLatin1String(geminiModelsPath)).toUtf8() + "?key=" + *key;
    const Result<HttpResponse> sent = HttpSession::shared().send(request);
    // `sent` is tested first because a failed result has no value to read. The body is not looked
    // at.
    return sent && isSuccess(sent.value().status);
}

} // namespace talvex
