/*
 * Plays the four stages of dictation: capture, transcription, post-processing and insertion. The
 * test pushes audio through the handlers that startCapture() received; the later stages record
 * what they are given and reply through a replaceable answer function or a flag. By default the
 * transcript is "hello world", which the post-processor would turn into "[hello world]", so a test
 * can tell from the inserted text whether that stage ran. The two network stages guard their
 * records with a mutex because calls may come from worker threads.
 */
#pragma once

#include "services/Pipeline.h"
#include "support/fakes/FakeWorkspace.h"

#include <QList>
#include <QMutex>
#include <QThread>

#include <atomic>
#include <functional>

namespace talvex::fakes {

// Capture that hands its handlers to the test, which then plays the audio thread.
class FakeAudioCapture : public AudioCapture {
public:
    std::optional<Error> failure;
    ChunkHandler chunkHandler;
    LevelHandler levelHandler;
    EndHandler endHandler;
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};

    Result<void> startCapture(ChunkHandler chunk, LevelHandler level, EndHandler end) override {
        ++starts;
        // A failing start is counted but keeps none of the new handlers, so those of an earlier
        // start stay in place.
        if (failure) {
            return *failure;
        }
        chunkHandler = std::move(chunk);
        levelHandler = std::move(level);
        endHandler = std::move(end);
        return {};
    }
    // Runs inside stopCapture, on the stopping thread.
    std::function<void()> stopHook;
    void stopCapture() override {
        // The hook finishes before stops goes up. A test that blocks in the hook can therefore
        // look at the time when a stop has begun but is not yet counted.
        if (stopHook) {
            stopHook();
        }
        ++stops;
    }

    void deliver(const QByteArray& chunk, float level = 0.5f) {
        // Needs a successful startCapture() first, since calling an empty std::function throws.
        // The level arrives before its chunk, both on the calling thread.
        levelHandler(level);
        chunkHandler(chunk);
    }
    // The source goes away on its own, as an unplugged microphone does.
    void end(const QString& reason) {
        if (endHandler) {
            endHandler(reason);
        }
    }
};

struct TranscriptionCall {
    QString apiKey;
    // Joined into a copy of its own, so it stays valid after transcribe() returns. samplesAt is a
    // bare address that keeps nothing alive: compare it, but do not read through it later.
    QByteArray audioData; // the whole file
    TranscriptionModel model;
    QString language;
    // Where the file's samples lay: shows whether the recording was copied on its way here.
    const char* samplesAt = nullptr;
    TranscriptionExtras extras;
    QByteArray fileName;
    QByteArray contentType;
};

class FakeTranscriber : public Transcriber {
public:
    // Answers by default with a fixed transcript; a test may set its own answer.
    std::function<Result<QString>(const TranscriptionCall&)> answer = [](const TranscriptionCall&) {
        return Result<QString>(QStringLiteral("hello world"));
    };
    QList<TranscriptionCall> calls;
    QMutex mutex;

    // The own server each warm-up was for.
    QStringList warmUps;

    Result<QString> transcribe(const QString& apiKey, const AudioFile& audio, TranscriptionModel model,
                               const QString& language, const TranscriptionExtras& extras = {}) override {
        TranscriptionCall call{apiKey,         audio.joined(),   model, language, audio.data.data(), extras,
                               audio.fileName, audio.contentType};
        {
            // The lock covers the record alone. The answer runs outside it, so it may block or
            // overlap with other calls, and a test can see the call in the list while its answer
            // is still pending.
            QMutexLocker lock(&mutex);
            calls.append(call);
        }
        return answer(call);
    }
    void warmUp(const QString& ownApiBase = {}) override {
        QMutexLocker lock(&mutex);
        warmUps.append(ownApiBase);
    }
};

struct PostProcessingCall {
    bool gemini;
    QString apiKey;
    QString transcript;
    PostProcessingModel model;
    QString systemPrompt;
    QString targetAppName;
    QString ownApiBase;
};

class FakePostProcessor : public PostProcessor {
public:
    std::function<Result<QString>(const PostProcessingCall&)> answer = [](const PostProcessingCall& call) {
        return Result<QString>(QStringLiteral("[") + call.transcript + QStringLiteral("]"));
    };
    QList<PostProcessingCall> calls;
    QMutex mutex;

    Result<QString> postProcessWithGroq(const QString& apiKey, const QString& transcript,
                                        PostProcessingModel model, const QString& systemPrompt,
                                        const QString& targetAppName,
                                        const QString& ownApiBase = {}) override {
        return record({false, apiKey, transcript, model, systemPrompt, targetAppName, ownApiBase});
    }
    Result<QString> postProcessWithGemini(const QString& apiKey, const QString& transcript,
                                          const QString& systemPrompt,
                                          const QString& targetAppName) override {
        // This method is given no model, so the record holds a fixed one; check the gemini flag,
        // not the model, to see which service was asked.
        return record(
            {true, apiKey, transcript, PostProcessingModel::gptOss120b, systemPrompt, targetAppName, {}});
    }

private:
    Result<QString> record(const PostProcessingCall& call) {
        {
            QMutexLocker lock(&mutex);
            calls.append(call);
        }
        // Called after the lock is released, so a slow answer does not hold up another call.
        return answer(call);
    }
};

class FakeInserter : public TextInserter {
public:
    bool accept = true;
    QStringList inserted;
    QList<QThread*> threads;
    // The outcome is kept in `outcome` for the test to tell, as a paste waiting for its application.
    bool outcomeLater = false;
    std::function<void(bool)> outcome;
    std::function<void(const QString&)> lateDelivery;
    bool insertText(const QString& text) override {
        // The thread is noted for refused texts as well, so threads can be longer than inserted.
        threads.append(QThread::currentThread());
        if (accept) {
            inserted.append(text);
        }
        return accept;
    }
    void insertTextThen(const QString& text, std::function<void(bool inserted)> done) override {
        // In the default mode, done runs before this method returns, with the same result as
        // insertText().
        if (!outcomeLater) {
            done(insertText(text));
            return;
        }
        threads.append(QThread::currentThread());
        // The text is not added to inserted and accept is not consulted; the test decides by
        // calling outcome. There is one slot, so a second call replaces a callback that has not
        // been used yet.
        outcome = std::move(done);
    }
    void setLateDeliveryHandler(std::function<void(const QString& text)> handler) override {
        lateDelivery = std::move(handler);
    }
};

} // namespace talvex::fakes
