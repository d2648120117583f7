#include "services/dictation/DictationCoordinator.h"

#include "services/dictation/FlacEncoder.h"

#include "models/Logging.h"
#include "models/UserSettings.h"
#include "ports/Workspace.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QThread>
#include <QThreadPool>
#include <QtEndian>

#include <cstring>
#include <future>
#include <mutex>
#include <utility>

namespace talvex {

namespace {

constexpr qsizetype bytesPerSample = 2;
// Loudness is compared over windows of 20 ms that overlap by half.
constexpr qsizetype blockSamples = 160;

qsizetype wholeSamples(qsizetype bytes) {
    return bytes & ~qsizetype(1);
}

// The offset in [from, to] at which `pcm` is quietest: the middle of the 20 ms window of least energy.
// Among equally quiet windows, the latest stretch of them wins, and its middle: in true silence the cut
// then falls in the middle of the pause before the part's end.
qsizetype quietestCut(QByteArrayView pcm, qsizetype from, qsizetype to) {
    const qsizetype first = from / bytesPerSample;
    const qsizetype blocks = (to / bytesPerSample - first) / blockSamples;
    if (blocks < 2) {
        return to;
    }
    const auto* bytes = reinterpret_cast<const uchar*>(pcm.data());
    auto blockEnergy = [&](qsizetype block) {
        qint64 sum = 0;
        const qsizetype begin = first + block * blockSamples;
        for (qsizetype i = begin; i < begin + blockSamples; ++i) {
            const qint64 sample = qFromLittleEndian<qint16>(bytes + i * bytesPerSample);
            sum += sample * sample;
        }
        return sum;
    };
    qint64 previous = blockEnergy(0);
    qint64 best = -1;
    qsizetype runStart = 0;
    qsizetype runEnd = 0;
    for (qsizetype window = 0; window + 1 < blocks; ++window) {
        const qint64 next = blockEnergy(window + 1);
        const qint64 energy = previous + next;
        previous = next;
        if (best < 0 || energy < best) {
            best = energy;
            runStart = runEnd = window;
        } else if (energy == best) {
            if (runEnd != window - 1) {
                runStart = window;
            }
            runEnd = window;
        }
    }
    const qsizetype window = runStart + (runEnd - runStart) / 2;
    return (first + (window + 1) * blockSamples) * bytesPerSample;
}

} // namespace

struct DictationCoordinator::PcmBuffer {
    explicit PcmBuffer(qsizetype limit) : limit(limit) {}
    std::mutex mutex; // serialises every access, like a serial queue
    RecordedPcm data;
    bool lost = false; // the source went away during this recording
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
        // Out of address space, later audio is dropped as past the limit.
        data.append(QByteArrayView(chunk).first(bytes));
    }
    void markLost() {
        std::lock_guard lock(mutex);
        lost = true;
    }
    std::pair<RecordedPcm, bool> take() {
        std::lock_guard lock(mutex);
        RecordedPcm taken = std::move(data);
        // The room reserved for growth is given back, since the recording may now stay for a retry.
        taken.releaseSpareRoom();
        return {std::move(taken), std::exchange(lost, false)};
    }
    void clear() {
        std::lock_guard lock(mutex);
        data = RecordedPcm();
        lost = false;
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
    // The vocabulary and the own server, each empty when not set.
    TranscriptionExtras extras;
    QList<WordReplacement> replacements;
    UploadFormat uploadFormat;
};

// The audio one run sends.
struct DictationCoordinator::Recording {
    RecordedPcm pcm;
    bool lost = false;  // the source went away before the stop
    quint64 number = 0; // which recording this is: only the latest one is kept after a failure
};

DictationCoordinator::DictationCoordinator(UserSettings& settings, Services services, qsizetype pcmLimit,
                                           UploadLimits uploadLimits)
    : settings_(settings), services_(std::move(services)), uploadLimits_(uploadLimits),
      buffer_(std::make_shared<PcmBuffer>(pcmLimit)), mainThreadContext_(std::make_unique<QObject>()),
      workers_(std::make_unique<QThreadPool>()) {
    workers_->setObjectName(QStringLiteral("voice.dictation"));
    // Runs may overlap (a new recording while the last one uploads); each needs its own worker.
    workers_->setMaxThreadCount(4);
    workers_->setExpiryTimeout(5000);
}

DictationCoordinator::~DictationCoordinator() {
    // Pending insertions posted to the main thread are dropped with the context, and the promises of
    // those under way with the list of open ones, which releases any worker waiting on them, so the wait
    // below cannot dead-lock; a worker posts only under the lock, so none posts to the context while it
    // goes.
    {
        std::lock_guard lock(contextMutex_);
        mainThreadContext_.reset();
        openInsertions_.clear();
    }
    workers_->waitForDone();
}

Result<void> DictationCoordinator::startRecording() {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (isRunning_.load()) {
        return {};
    }
    buffer_->clear();
    std::weak_ptr<PcmBuffer> weakBuffer = buffer_;
    // Copies, so the capture thread never reads the members while the main thread assigns them.
    auto levelTarget = std::make_shared<std::function<void(float)>>(onAudioLevel);
    auto lostTarget = std::make_shared<std::function<void(const QString&)>>(onRecordingLost);
    Result<void> started = services_.audioCapture->startCapture(
        [weakBuffer](const QByteArray& chunk) {
            if (auto buffer = weakBuffer.lock()) {
                buffer->append(chunk);
            }
        },
        [levelTarget](float level) {
            if (*levelTarget) {
                (*levelTarget)(level);
            }
        },
        [weakBuffer, lostTarget](const QString& reason) {
            auto buffer = weakBuffer.lock();
            if (!buffer) {
                return;
            }
            buffer->markLost();
            if (*lostTarget) {
                (*lostTarget)(reason);
            }
        });
    if (!started) {
        return started;
    }
    isRunning_.store(true);
    // The upload follows the release of the key: its connection (and that of post-processing, when it will
    // run) is opened while the user speaks, so none of it is waited for afterwards.
    if (services_.transcriber) {
        services_.transcriber->warmUp(settings_.apiBaseUrl);
    }
    if (settings_.postProcessingEnabled && services_.postProcessor) {
        services_.postProcessor->warmUp(settings_.useGemini, settings_.apiBaseUrl);
    }
    // The text will be inserted when this recording ends: the clipboard's owner gets the whole
    // recording to hand over what it holds.
    if (services_.insertionService) {
        services_.insertionService->prepareForInsertion();
    }
    {
        std::lock_guard kept(keptMutex_);
        ++latestRecording_;
        keptRecording_.reset();
    }
    return {};
}

void DictationCoordinator::cancelRecording() {
    std::lock_guard lifecycle(lifecycleMutex_);
    if (!isRunning_.load()) {
        return;
    }
    services_.audioCapture->stopCapture();
    isRunning_.store(false);
    buffer_->clear();
    stopWarming();
}

void DictationCoordinator::stopWarming() {
    if (services_.transcriber) {
        services_.transcriber->stopWarming();
    }
    if (services_.postProcessor) {
        services_.postProcessor->stopWarming();
    }
}

DictationCoordinator::RunSettings DictationCoordinator::currentRunSettings() const {
    return RunSettings{settings_.apiKey,
                       settings_.transcriptionModel,
                       languages::code(settings_.language),
                       settings_.postProcessingEnabled,
                       settings_.useGemini,
                       settings_.postProcessingSystemPrompt,
                       settings_.postProcessingModel,
                       settings_.geminiApiKey,
                       TranscriptionExtras{settings_.vocabulary, settings_.apiBaseUrl},
                       settings_.replacements,
                       settings_.uploadFormat};
}

QString DictationCoordinator::targetAppName() const {
    if (services_.workspace) {
        if (auto app = services_.workspace->frontmostApplication()) {
            if (!app->localizedName.isEmpty()) {
                return app->localizedName;
            }
        }
    }
    return QStringLiteral("Unknown App");
}

void DictationCoordinator::stopRecordingAndTranscribe(std::function<void()> completion) {
    workers_->start([this, run = currentRunSettings(), completion = std::move(completion)]() {
        std::optional<Recording> recording;
        {
            // A start on the main thread waits until this recording's capture is stopped and its audio
            // taken, so it can neither be stopped by this run nor lose its buffer to it.
            std::lock_guard lifecycle(lifecycleMutex_);
            if (isRunning_.load()) {
                services_.audioCapture->stopCapture();
                isRunning_.store(false);
                stopWarming();
                auto [pcm, lost] = buffer_->take();
                std::lock_guard kept(keptMutex_);
                recording = Recording{std::move(pcm), lost, latestRecording_};
            }
        }
        if (recording) {
            runStop(run, *recording, targetAppName(), true);
        }
        if (completion) {
            postToMainThread(completion);
        }
    });
}

bool DictationCoordinator::hasRecordingToRetry() const {
    std::lock_guard kept(keptMutex_);
    return keptRecording_.has_value();
}

bool DictationCoordinator::retryTranscription(std::function<void()> completion) {
    Recording recording;
    {
        std::lock_guard kept(keptMutex_);
        if (!keptRecording_) {
            return false;
        }
        recording = Recording{std::move(*keptRecording_), false, latestRecording_};
        keptRecording_.reset();
    }
    // Shared, since the pool takes only work it can copy; the recording itself is never copied.
    auto held = std::make_shared<Recording>(std::move(recording));
    workers_->start([this, run = currentRunSettings(), held, completion = std::move(completion)]() {
        runStop(run, *held, targetAppName(), false);
        if (completion) {
            postToMainThread(completion);
        }
    });
    return true;
}

void DictationCoordinator::keepForRetry(Recording& recording) {
    std::lock_guard kept(keptMutex_);
    // A recording started since then replaces this one.
    if (recording.number == latestRecording_) {
        keptRecording_ = std::move(recording.pcm);
    }
}

void DictationCoordinator::reportError(const QString& message) {
    if (onError) {
        onError(message);
    }
}

QList<qsizetype> DictationCoordinator::partEnds(QByteArrayView pcm, const UploadLimits& limits) {
    const qsizetype total = wholeSamples(pcm.size());
    if (wavHeaderBytes + total <= limits.maximumFileBytes) {
        return {total};
    }
    const qsizetype partBytes =
        std::max(wholeSamples(std::min(limits.partBytes, limits.maximumFileBytes - wavHeaderBytes)),
                 blockSamples * bytesPerSample);
    const qsizetype search = std::min(wholeSamples(limits.cutSearchBytes), partBytes / 2);
    QList<qsizetype> ends;
    qsizetype start = 0;
    while (total - start > partBytes) {
        // Parts of about equal length, counted so that each fits even when cut at the start of its search:
        // twenty minutes go in three parts of under seven, rather than two full ones and a scrap.
        const qsizetype remaining = total - start;
        const qsizetype plannedPart = partBytes - search;
        const qsizetype parts = (remaining + plannedPart - 1) / plannedPart;
        const qsizetype target = start + wholeSamples(remaining / parts);
        const qsizetype cut = quietestCut(pcm, std::max(start, target - search), target);
        ends.append(cut);
        start = cut;
    }
    ends.append(total);
    return ends;
}

Result<QString> DictationCoordinator::transcribeInParts(const RunSettings& run, QByteArrayView pcm) {
    const bool compressed = run.uploadFormat == UploadFormat::flac;
    if (compressed) {
        // The split follows the size of what is sent: compressed, a recording goes whole about twice as long.
        if (const std::optional<QByteArray> whole = flac::encode(pcm);
            whole && whole->size() <= uploadLimits_.maximumFileBytes) {
            return services_.transcriber->transcribe(run.apiKey,
                                                     AudioFile{{}, *whole, flac::fileName, flac::contentType},
                                                     run.transcriptionModel, run.languageCode, run.extras);
        }
    }
    QStringList texts;
    qsizetype start = 0;
    const QList<qsizetype> ends = partEnds(pcm, uploadLimits_);
    for (const qsizetype end : ends) {
        // A WAV part is only its header and a view of the recording, sent from where it is; a compressed
        // part is encoded on its own (a part the encoder fails goes as WAV).
        const QByteArray header = wavHeader(end - start);
        const QByteArrayView samples(pcm.constData() + start, end - start);
        const std::optional<QByteArray> encoded = compressed ? flac::encode(samples) : std::nullopt;
        const AudioFile file =
            encoded ? AudioFile{{}, *encoded, flac::fileName, flac::contentType} : AudioFile{header, samples};
        const auto text = services_.transcriber->transcribe(run.apiKey, file, run.transcriptionModel,
                                                            run.languageCode, run.extras);
        if (!text) {
            return text.error();
        }
        if (ends.size() == 1) {
            // A recording sent whole reaches post-processing exactly as the service wrote it.
            return text;
        }
        const QString trimmed = text.value().trimmed();
        if (!trimmed.isEmpty()) {
            texts.append(trimmed);
        }
        start = end;
    }
    return texts.join(QLatin1Char(' '));
}

void DictationCoordinator::runStop(const RunSettings& run, Recording& recording, const QString& targetAppName,
                                   bool checkForSpeech) {
    if (recording.pcm.isEmpty()) {
        qCWarning(lcDictation, "no audio recorded%s", recording.lost ? " (the microphone was lost)" : "");
        // A lost microphone has already said why nothing was recorded.
        if (!recording.lost) {
            reportError(QStringLiteral("No audio recorded."));
        }
        return;
    }
    // Sizes and durations only: what was said never reaches the log.
    qCInfo(lcDictation, "recording %llu: %lld ms of audio%s",
           static_cast<unsigned long long>(recording.number),
           static_cast<long long>(recording.pcm.size() / bytesPerSample / 16),
           recording.lost ? ", microphone lost" : "");
    // Speech recognisers answer near-silence with words nobody said ("Thank you."), which would then be
    // typed into the user's document. The recording stays for "Retry", so a wrong call costs one click.
    if (checkForSpeech && services_.hasSpeech && !services_.hasSpeech(recording.pcm.view())) {
        qCInfo(lcDictation, "no speech heard: nothing uploaded, the recording is kept for a retry");
        keepForRetry(recording);
        reportError(QString::fromLatin1(noSpeechMessage));
        return;
    }
    if (onTranscribing) {
        onTranscribing(true);
    }
    QElapsedTimer stage;
    stage.start();
    const auto transcript = transcribeInParts(run, recording.pcm.view());
    if (!transcript) {
        qCWarning(lcDictation, "transcription failed after %lld ms: %s (the recording is kept for a retry)",
                  static_cast<long long>(stage.elapsed()), qPrintable(transcript.error().message()));
        if (onTranscribing) {
            onTranscribing(false);
        }
        keepForRetry(recording);
        reportError(transcript.error().message());
        return;
    }
    qCInfo(lcDictation, "transcription: %lld ms, %lld characters", static_cast<long long>(stage.elapsed()),
           static_cast<long long>(transcript.value().size()));

    QString candidate = transcript.value();
    if (run.postProcessingEnabled) {
        stage.restart();
        const auto processed =
            run.useGemini
                ? services_.postProcessor->postProcessWithGemini(run.geminiApiKey, candidate,
                                                                 run.systemPrompt, targetAppName)
                : services_.postProcessor->postProcessWithGroq(run.apiKey, candidate, run.postProcessingModel,
                                                               run.systemPrompt, targetAppName,
                                                               run.extras.ownApiBase);
        if (onTranscribing) {
            onTranscribing(false);
        }
        if (!processed) {
            qCWarning(lcDictation,
                      "post-processing (%s) failed after %lld ms: %s (the recording is kept for a retry)",
                      run.useGemini ? "Gemini" : "Groq", static_cast<long long>(stage.elapsed()),
                      qPrintable(processed.error().message()));
            keepForRetry(recording);
            reportError(processed.error().message());
            return;
        }
        qCInfo(lcDictation, "post-processing (%s): %lld ms", run.useGemini ? "Gemini" : "Groq",
               static_cast<long long>(stage.elapsed()));
        candidate = processed.value();
    } else if (onTranscribing) {
        onTranscribing(false);
    }
    // Nothing of a finished run stays in memory.
    recording.pcm = RecordedPcm();

    // The user's fixed corrections come last, so they hold whatever the model wrote.
    const QString text = replacements::apply(candidate.trimmed(), run.replacements).trimmed();
    if (text.isEmpty()) {
        qCInfo(lcDictation, "nothing to insert: the transcript is empty");
        return;
    }
    insertOnMainThread(text, targetAppName);
}

void DictationCoordinator::insertOnMainThread(const QString& text, const QString& targetAppName) {
    QElapsedTimer insertion;
    insertion.start();
    auto report = [this, text, targetAppName, insertion](bool inserted) {
        if (inserted) {
            qCInfo(lcDictation, "insertion: done in %lld ms", static_cast<long long>(insertion.elapsed()));
        } else {
            qCWarning(lcDictation, "insertion: failed after %lld ms; the text is kept for Copy Text",
                      static_cast<long long>(insertion.elapsed()));
        }
        if (onResult) {
            onResult(text, targetAppName, inserted);
        }
        if (!inserted) {
            if (onUndelivered) {
                onUndelivered(text);
            }
            reportError(QString::fromLatin1(unableToInsertMessage));
        }
    };
    bool onMainThread = false;
    // The run is over once the inserter knows the outcome, which a paste learns a moment later (when the
    // application takes the text). The worker waits for it; the coordinator's end releases the wait.
    auto open = std::make_shared<std::promise<void>>();
    std::future<void> over = open->get_future();
    {
        std::lock_guard lock(contextMutex_);
        if (!mainThreadContext_) {
            return;
        }
        onMainThread = QThread::currentThread() == mainThreadContext_->thread();
        if (!onMainThread) {
            openInsertions_.push_back(open);
        }
    }
    if (onMainThread) {
        services_.insertionService->insertTextThen(text, report);
        return;
    }
    // Only the list holds the promise: an outcome that comes after the coordinator is gone finds it
    // expired and touches nothing.
    std::weak_ptr<std::promise<void>> weak = open;
    open.reset();
    postToMainThread([this, weak, text, report]() {
        services_.insertionService->insertTextThen(text, [this, weak, report](bool inserted) {
            const std::shared_ptr<std::promise<void>> open = weak.lock();
            if (!open) {
                return;
            }
            report(inserted);
            {
                std::lock_guard lock(contextMutex_);
                std::erase(openInsertions_, open);
            }
            open->set_value();
        });
    });
    try {
        over.get();
    } catch (const std::future_error&) {
    }
}

bool DictationCoordinator::postToMainThread(std::function<void()> work) {
    std::lock_guard lock(contextMutex_);
    if (!mainThreadContext_) {
        return false;
    }
    return QMetaObject::invokeMethod(mainThreadContext_.get(), std::move(work), Qt::QueuedConnection);
}

QByteArray DictationCoordinator::wavHeader(qsizetype pcmBytes) {
    const auto n = static_cast<quint32>(pcmBytes);
    QByteArray header(wavHeaderBytes, Qt::Uninitialized);
    auto* out = reinterpret_cast<uchar*>(header.data());
    std::memcpy(out, "RIFF", 4);
    qToLittleEndian<quint32>(36 + n, out + 4);
    std::memcpy(out + 8, "WAVEfmt ", 8);
    qToLittleEndian<quint32>(16, out + 16);
    qToLittleEndian<quint16>(1, out + 20);     // linear PCM
    qToLittleEndian<quint16>(1, out + 22);     // mono
    qToLittleEndian<quint32>(16000, out + 24); // sample rate
    qToLittleEndian<quint32>(32000, out + 28); // byte rate
    qToLittleEndian<quint16>(2, out + 32);     // block align
    qToLittleEndian<quint16>(16, out + 34);    // bits per sample
    std::memcpy(out + 36, "data", 4);
    qToLittleEndian<quint32>(n, out + 40);
    return header;
}

QByteArray DictationCoordinator::buildWAVFile(const QByteArray& pcm) {
    return AudioFile{wavHeader(pcm.size()), pcm}.joined();
}

void DictationCoordinator::waitForIdle() {
    workers_->waitForDone();
}

} // namespace talvex
