#pragma once

// What the dictation coordinator needs of the services it drives. Each service implements one of these,
// and the tests drive the coordinator through fakes of them.

#include "models/Catalogues.h"
#include "models/DictationError.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>
#include <optional>

namespace talvex {

// Microphone capture delivering 16 kHz mono signed 16-bit little-endian PCM and a level per buffer.
class AudioCapture {
public:
    using ChunkHandler = std::function<void(const QByteArray& chunk)>;
    using LevelHandler = std::function<void(float level)>;
    // The source went away on its own (unplugged, sound server gone); called at most once, after the
    // last chunk it recorded, with the readable reason.
    using EndHandler = std::function<void(const QString& reason)>;

    virtual ~AudioCapture() = default;
    // Nothing on success; the reason capture could not start otherwise.
    virtual Result<void> startCapture(ChunkHandler chunkHandler, LevelHandler levelHandler,
                                      EndHandler endHandler = {}) = 0;
    virtual void stopCapture() = 0;
};

// A sound file to upload, as two stretches of memory that stay where they are (a WAV header and the
// recording's samples), so that the file is put together only once, in the request that carries it.
struct AudioFile {
    QByteArrayView header;
    QByteArrayView data;
    // The file's name in the upload form and its content type.
    const char* fileName = "recording.wav";
    const char* contentType = "audio/wav";
    qsizetype size() const { return header.size() + data.size(); }
    QByteArray joined() const {
        QByteArray file;
        file.reserve(size());
        file.append(header).append(data);
        return file;
    }
};

// What a transcription request carries besides the audio, key, model and language. Each part is left out
// when empty, so the default sends exactly the request of the built-in service.
struct TranscriptionExtras {
    // Names and terms to spell as written, sent as the request's prompt (`vocabulary::normalised`).
    QString vocabulary;
    // An OpenAI-compatible server of the user's own, by its base URL with the version
    // ("http://127.0.0.1:8080/v1"), used instead of the built-in host (`ownserver::checkedBaseUrl`).
    QString ownApiBase;
};

// Speech to text. Blocking: called on a worker thread.
class Transcriber {
public:
    virtual ~Transcriber() = default;
    virtual Result<QString> transcribe(const QString& apiKey, const AudioFile& audio,
                                       TranscriptionModel model, const QString& language,
                                       const TranscriptionExtras& extras = {}) = 0;
    // A recording has started and its upload will follow: time to open the connection it will go out on
    // (to the own server when one is given). Returns at once; any thread.
    virtual void warmUp(const QString& /*ownApiBase*/ = {}) {}
    // The recording is over: the connection need not be kept ready any more (it stays open for its use).
    virtual void stopWarming() {}
};

// Clean-up of a transcript by a language model. Blocking: called on a worker thread.
class PostProcessor {
public:
    virtual ~PostProcessor() = default;
    // To the own server instead of Groq when `ownApiBase` is given (as for `TranscriptionExtras`).
    virtual Result<QString> postProcessWithGroq(const QString& apiKey, const QString& transcript,
                                                PostProcessingModel model, const QString& systemPrompt,
                                                const QString& targetAppName,
                                                const QString& ownApiBase = {}) = 0;
    virtual Result<QString> postProcessWithGemini(const QString& apiKey, const QString& transcript,
                                                  const QString& systemPrompt,
                                                  const QString& targetAppName) = 0;
    // As for `Transcriber`, for the service that will clean this recording's transcript.
    virtual void warmUp(bool /*useGemini*/, const QString& /*ownApiBase*/ = {}) {}
    virtual void stopWarming() {}
};

// Puts text at the cursor of the focused application. Main thread only.
class TextInserter {
public:
    virtual ~TextInserter() = default;
    // A recording has started and its text will follow: time to get ready (the clipboard's owner may be
    // slow to hand over what it holds).
    virtual void prepareForInsertion() {}
    virtual bool insertText(const QString& text) = 0;
    // The same, for an outcome that may be known only later (a paste is over once the application has
    // taken the text): `done` runs once on the main thread, perhaps before this returns. Answers at once
    // unless overridden.
    virtual void insertTextThen(const QString& text, std::function<void(bool inserted)> done) {
        done(insertText(text));
    }
    // Told, on the main thread, of a text whose insertion was reported as failed and that reached the
    // application after all (one that did not run took the paste once it ran again). Replaces the
    // earlier handler.
    virtual void setLateDeliveryHandler(std::function<void(const QString& text)> /*handler*/) {}
};

// The two API key checks. Blocking: called on a worker thread. Never fail: false means rejected or
// unreachable.
class KeyValidator {
public:
    virtual ~KeyValidator() = default;
    // Against the own server when `ownApiBase` is given.
    virtual bool validateGroqKey(const QString& apiKey, const QString& ownApiBase = {}) = 0;
    virtual bool validateGeminiKey(const QString& apiKey) = 0;
};

} // namespace talvex
