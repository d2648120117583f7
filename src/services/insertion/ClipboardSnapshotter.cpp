#include "services/insertion/ClipboardSnapshotter.h"

#include <QMetaObject>
#include <QThreadPool>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace talvex {

namespace {

int indexOf(Clipboard::Selection selection) {
    return selection == Clipboard::Selection::clipboard ? 0 : 1;
}

} // namespace

// One read of one selection, shared with the thread that does it.
struct ClipboardSnapshotter::Read {
    quint64 changeCount = 0; // of the selection when the read began
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::condition_variable finished;
    std::optional<ClipboardSnapshot> snapshot; // set once the read is over

    void finish(ClipboardSnapshot taken) {
        std::lock_guard lock(mutex);
        snapshot = std::move(taken);
        finished.notify_all();
    }
    std::optional<ClipboardSnapshot> waitFor(int ms) {
        std::unique_lock lock(mutex);
        finished.wait_for(lock, std::chrono::milliseconds(ms), [&]() { return snapshot.has_value(); });
        return snapshot;
    }
};

ClipboardReadLimits ClipboardSnapshotter::backgroundLimits() {
    ClipboardReadLimits limits;
    limits.answerTimeoutMs = 60 * 1000;
    limits.totalTimeoutMs = 30 * 60 * 1000;
    limits.maxBytes = ClipboardSnapshot::maxBytes;
    return limits;
}

ClipboardSnapshotter::ClipboardSnapshotter(std::shared_ptr<Clipboard> clipboard)
    : ClipboardSnapshotter(std::move(clipboard), Timing{}) {}

ClipboardSnapshotter::ClipboardSnapshotter(std::shared_ptr<Clipboard> clipboard, Timing timing)
    : clipboard_(std::move(clipboard)), timing_(timing), context_(std::make_unique<QObject>()),
      workers_(std::make_unique<QThreadPool>()) {
    workers_->setObjectName(QStringLiteral("voice.clipboard"));
    // A hung owner of one selection must not hold up the read of the other, nor the read after a change.
    workers_->setMaxThreadCount(4);
    workers_->setExpiryTimeout(5000);
    watchLimit_.setSingleShot(true);
    QObject::connect(&watchLimit_, &QTimer::timeout, &watchLimit_, [this]() { end(); });
    clipboard_->setChangeHandler([this](Clipboard::Selection selection) {
        // Runs on the clipboard's own thread: the work is done on the main thread, while the snapshotter
        // lives (the handler is taken away before the context goes).
        QMetaObject::invokeMethod(
            context_.get(), [this, selection]() { selectionChanged(selection); }, Qt::QueuedConnection);
    });
}

ClipboardSnapshotter::~ClipboardSnapshotter() {
    clipboard_->setChangeHandler({});
    context_.reset();
    end();
    workers_->waitForDone();
}

void ClipboardSnapshotter::begin() {
    end();
    watching_ = true;
    watchLimit_.start(timing_.watchMs);
    startRead(Clipboard::Selection::clipboard);
    startRead(Clipboard::Selection::primary);
}

void ClipboardSnapshotter::end() {
    watching_ = false;
    watchLimit_.stop();
    for (std::shared_ptr<Read>& read : reads_) {
        if (read) {
            read->cancelled = true;
            read.reset();
        }
    }
}

void ClipboardSnapshotter::selectionChanged(Clipboard::Selection selection) {
    std::shared_ptr<Read>& read = reads_[indexOf(selection)];
    if (!watching_ || (read && read->changeCount == clipboard_->changeCount(selection))) {
        return; // not watching, or this change was already seen when the current read began
    }
    startRead(selection);
}

void ClipboardSnapshotter::startRead(Clipboard::Selection selection) {
    std::shared_ptr<Read>& slot = reads_[indexOf(selection)];
    if (slot) {
        slot->cancelled = true;
    }
    auto read = std::make_shared<Read>();
    read->changeCount = clipboard_->changeCount(selection);
    slot = read;
    // This program's own contents can only be read here, and at once.
    if (clipboard_->isHeldByThisProgram(selection)) {
        read->finish(ClipboardSnapshot::capture(*clipboard_, selection, ClipboardSnapshot::pasteLimits()));
        return;
    }
    ClipboardReadLimits limits = timing_.background;
    std::shared_ptr<Clipboard> clipboard = clipboard_;
    workers_->start([read, clipboard, selection, limits]() mutable {
        limits.cancelled = &read->cancelled;
        read->finish(ClipboardSnapshot::capture(*clipboard, selection, limits));
    });
}

ClipboardSnapshot ClipboardSnapshotter::take(Clipboard::Selection selection,
                                             const ClipboardReadLimits& nowLimits) {
    std::shared_ptr<Read> read = std::move(reads_[indexOf(selection)]);
    reads_[indexOf(selection)].reset();
    if (read && read->changeCount == clipboard_->changeCount(selection)) {
        if (std::optional<ClipboardSnapshot> snapshot = read->waitFor(timing_.pasteWaitMs)) {
            return std::move(*snapshot);
        }
        // Still not handed over after all this time: the owner is hung or far too slow.
        read->cancelled = true;
        return ClipboardSnapshot::fromContents({{}, false});
    }
    if (read) {
        read->cancelled = true; // changed hands just now: what it read is no longer the user's
    }
    return ClipboardSnapshot::capture(*clipboard_, selection, nowLimits);
}

} // namespace talvex
