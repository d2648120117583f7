#pragma once

// What the dictation coordinator needs of the services it drives. Each service implements one of these,
// and the tests drive the coordinator through fakes of them.

#include "models/Catalogues.h"
#include "models/DictationError.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace talvex {

// Microphone capture delivering 16 kHz mono signed 16-bit little-endian PCM and a level per buffer.
class AudioCapture {
public:
    using ChunkHandler = std::function<void(const QByteArray& chunk)>;
    using LevelHandler = std::function<void(float level)>;

    virtual ~AudioCapture() = default;
    // Nothing on success; the reason capture could not start otherwise.
    virtual std::optional<Error> startCapture(ChunkHandler chunkHandler, LevelHandler levelHandler) = 0;
    virtual void stopCapture() = 0;
};

// Speech to text. Blocking: called on a worker thread.
class Transcriber {
public:
    virtual ~Transcriber() = default;
    virtual Result<QString> transcribe(const QString& apiKey, const QByteArray& audioData,
                                       TranscriptionModel model, const QString& language) = 0;
};

// Clean-up of a transcript by a language model. Blocking: called on a worker thread.
class PostProcessor {
public:
    virtual ~PostProcessor() = default;
    virtual Result<QString> postProcessWithGroq(const QString& apiKey, const QString& transcript,
                                                PostProcessingModel model, const QString& systemPrompt,
                                                const QString& targetAppName) = 0;
    virtual Result<QString> postProcessWithGemini(const QString& apiKey, const QString& transcript,
                                                  const QString& systemPrompt,
                                                  const QString& targetAppName) = 0;
};

// Puts text at the cursor of the focused application. Main thread only.
class TextInserter {
public:
    virtual ~TextInserter() = default;
    // A recording has started and its text will follow: time to get ready (the clipboard's owner may be
    // slow to hand over what it holds).
    virtual void prepareForInsertion() {}
    virtual bool insertText(const QString& text) = 0;
};

// The two API key checks. Blocking: called on a worker thread. Never fail: false means rejected or
// unreachable.
class KeyValidator {
public:
    virtual ~KeyValidator() = default;
    virtual bool validateGroqKey(const QString& apiKey) = 0;
    virtual bool validateGeminiKey(const QString& apiKey) = 0;
};

} // namespace talvex
