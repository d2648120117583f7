#include "services/dictation/DictationCoordinator.h"

#include "models/UserSettings.h"
#include "platform/ports/Workspace.h"

#include <QMetaObject>
#include <QThread>
#include <QThreadPool>

#include <cstring>
#include <future>
#include <mutex>

namespace talvex {

struct DictationCoordinator::PcmBuffer {
    explicit PcmBuffer(qsizetype limit) : limit(limit) {}
    std::mutex mutex; // serialises every access, like a serial queue
    QByteArray data;
    qsizetype limit;

    void append(const QByteArray& chunk) {
        std::lock_guard lock(mutex);
        // Past the largest size a WAV header can describe, later audio is dropped and what was
        // recorded is kept.
        const qsizetype room = limit - data.size();
        if (room <= 0) {
            return;
        }
        const qsizetype bytes = std::min(chunk.size(), room & ~qsizetype(1));
        if (data.size() + bytes > data.capacity()) {
            // Grow geometrically so that a long recording costs amortised constant time per chunk.
            data.reserve(std::max(data.size() + bytes, data.capacity() * 2));
        }
        data.append(chunk.constData(), bytes);
    }
    QByteArray take() {
        std::lock_guard lock(mutex);
        QByteArray copy = std::move(data);
        data = QByteArray();
        return copy;
    }
    void clear() {
        std::lock_guard lock(mutex);
        data = QByteArray();
    }
};

// The settings a run needs, copied on the main thread so that a save during the run cannot race it.
struct DictationCoordinator::RunSettings {
    QString apiKey;
    TranscriptionModel transcriptionModel;
    QString languageCode;
    bool postProcessingEnabled;
    bool useGemini;
    QString systemPrompt;
    PostProcessingModel postProcessingModel;
    QString geminiApiKey;
};

DictationCoordinator::DictationCoordinator(UserSettings& settings, Services services, qsizetype pcmLimit)
    : settings_(settings), services_(std::move(services)), buffer_(std::make_shared<PcmBuffer>(pcmLimit)),
      mainThreadContext_(std::make_unique<QObject>()), workers_(std::make_unique<QThreadPool>()) {
    workers_->setObjectName(QStringLiteral("voice.dictation"));
    // Runs may overlap (a new recording while the last one uploads); each needs its own worker.
    workers_->setMaxThreadCount(4);
    workers_->setExpiryTimeout(5000);
}

DictationCoordinator::~DictationCoordinator() {
    // Pending insertions posted to the main thread are dropped with the context, which releases any
    // worker waiting on them, so the wait below cannot dead-lock.
    mainThreadContext_.reset();
    workers_->waitForDone();
}

std::optional<Error> DictationCoordinator::startRecording() {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (isRunning_.load()) {
        return std::nullopt;
    }
    buffer_->clear();
    std::weak_ptr<PcmBuffer> weakBuffer = buffer_;
    // A copy, so the capture thread never reads the member while the main thread assigns it.
    auto levelTarget = std::make_shared<std::function<void(float)>>(onAudioLevel);
    auto error = services_.audioCapture->startCapture(
        [weakBuffer](const QByteArray& chunk) {
            if (auto buffer = weakBuffer.lock()) {
                buffer->append(chunk);
            }
        },
        [levelTarget](float level) {
            if (*levelTarget) {
                (*levelTarget)(level);
            }
        });
    if (error) {
        return error;
    }
    isRunning_.store(true);
    // The text will be inserted when this recording ends: the clipboard's owner gets the whole
    // recording to hand over what it holds.
    if (services_.insertionService) {
        services_.insertionService->prepareForInsertion();
    }
    return std::nullopt;
}

void DictationCoordinator::cancelRecording() {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (!isRunning_.load()) {
        return;
    }
    services_.audioCapture->stopCapture();
    isRunning_.store(false);
    buffer_->clear();
}

void DictationCoordinator::stopRecordingAndTranscribe(std::function<void()> completion) {
    RunSettings run{settings_.apiKey,
                    settings_.transcriptionModel,
                    languages::code(settings_.language),
                    settings_.postProcessingEnabled,
                    settings_.useGemini,
                    settings_.postProcessingSystemPrompt,
                    settings_.postProcessingModel,
                    settings_.geminiApiKey};
    QPointer<QObject> context = mainThreadContext_.get();
    workers_->start([this, run = std::move(run), completion = std::move(completion), context]() {
        std::optional<QByteArray> recording;
        {
            // A start on the main thread waits until this recording's capture is stopped and its audio
            // taken, so it can neither be stopped by this run nor lose its buffer to it.
            std::lock_guard lifecycle(lifecycleMutex_);
            if (isRunning_.load()) {
                services_.audioCapture->stopCapture();
                isRunning_.store(false);
                recording = buffer_->take();
            }
        }
        if (recording) {
            const QByteArray pcm = std::move(*recording);
            QString targetAppName;
            if (services_.workspace) {
                if (auto app = services_.workspace->frontmostApplication()) {
                    targetAppName = app->localizedName;
                }
            }
            if (targetAppName.isEmpty()) {
                targetAppName = QStringLiteral("Unknown App");
            }
            runStop(run, pcm, targetAppName);
        }
        if (completion && context) {
            QMetaObject::invokeMethod(context, completion, Qt::QueuedConnection);
        }
    });
}

void DictationCoordinator::reportError(const QString& message) {
    if (onError) {
        onError(message);
    }
}

void DictationCoordinator::runStop(const RunSettings& run, const QByteArray& pcm,
                                   const QString& targetAppName) {
    if (pcm.isEmpty()) {
        reportError(QStringLiteral("No audio recorded."));
        return;
    }
    const QByteArray wav = buildWAVFile(pcm);
    if (onTranscribing) {
        onTranscribing(true);
    }
    const auto transcript =
        services_.transcriber->transcribe(run.apiKey, wav, run.transcriptionModel, run.languageCode);
    if (!transcript) {
        if (onTranscribing) {
            onTranscribing(false);
        }
        reportError(transcript.error().message());
        return;
    }

    QString candidate = transcript.value();
    if (run.postProcessingEnabled) {
        const auto processed =
            run.useGemini
                ? services_.postProcessor->postProcessWithGemini(run.geminiApiKey, candidate,
                                                                 run.systemPrompt, targetAppName)
                : services_.postProcessor->postProcessWithGroq(run.apiKey, candidate, run.postProcessingModel,
                                                               run.systemPrompt, targetAppName);
        if (onTranscribing) {
            onTranscribing(false);
        }
        if (!processed) {
            reportError(processed.error().message());
            return;
        }
        candidate = processed.value();
    } else if (onTranscribing) {
        onTranscribing(false);
    }

    const QString text = candidate.trimmed();
    if (text.isEmpty()) {
        return;
    }
    insertOnMainThread(text);
}

bool DictationCoordinator::insertOnMainThread(const QString& text) {
    auto insertAndReport = [this, text]() {
        const bool inserted = services_.insertionService->insertText(text);
        if (!inserted) {
            reportError(QStringLiteral("Unable to insert text in current app."));
        }
        return inserted;
    };
    QObject* context = mainThreadContext_.get();
    if (!context) {
        return false;
    }
    if (QThread::currentThread() == context->thread()) {
        return insertAndReport();
    }
    // If the main loop drops the call (shutdown), the promise breaks and the worker moves on.
    auto promise = std::make_shared<std::promise<bool>>();
    std::future<bool> result = promise->get_future();
    QMetaObject::invokeMethod(
        context, [promise, insertAndReport]() { promise->set_value(insertAndReport()); },
        Qt::QueuedConnection);
    try {
        return result.get();
    } catch (const std::future_error&) {
        return false;
    }
}

QByteArray DictationCoordinator::buildWAVFile(const QByteArray& pcm) {
    const auto n = static_cast<quint32>(pcm.size());
    QByteArray wav(44 + pcm.size(), Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(wav.data());
    auto put32 = [](unsigned char* at, quint32 value) {
        at[0] = value & 0xFF;
        at[1] = (value >> 8) & 0xFF;
        at[2] = (value >> 16) & 0xFF;
        at[3] = (value >> 24) & 0xFF;
    };
    auto put16 = [](unsigned char* at, quint16 value) {
        at[0] = value & 0xFF;
        at[1] = (value >> 8) & 0xFF;
    };
    std::memcpy(out, "RIFF", 4);
    put32(out + 4, 36 + n);
    std::memcpy(out + 8, "WAVEfmt ", 8);
    put32(out + 16, 16);
    put16(out + 20, 1);     // linear PCM
    put16(out + 22, 1);     // mono
    put32(out + 24, 16000); // sample rate
    put32(out + 28, 32000); // byte rate
    put16(out + 32, 2);     // block align
    put16(out + 34, 16);    // bits per sample
    std::memcpy(out + 36, "data", 4);
    put32(out + 40, n);
    if (!pcm.isEmpty()) {
        std::memcpy(out + 44, pcm.constData(), static_cast<std::size_t>(pcm.size()));
    }
    return wav;
}

void DictationCoordinator::waitForIdle() {
    workers_->waitForDone();
}

} // namespace talvex
