#pragma once

#include "ports/Clipboard.h"
#include "services/insertion/ClipboardSnapshot.h"

#include <QObject>
#include <QTimer>

#include <memory>
#include <optional>

class QThreadPool;

namespace talvex {

// Reads the clipboard selections ahead of a paste, on threads of their own, so that a slow owner has
// the whole time of the recording and the transcription to hand over its contents, and the main thread
// never waits for it. A selection that changes hands in the meantime is read again. Main thread only.
class ClipboardSnapshotter {
public:
    struct Timing {
        // A read ahead of the paste: the owner has all the time in the world, within reason.
        ClipboardReadLimits background = backgroundLimits();
        // The longest the paste waits for a read still under way.
        int pasteWaitMs = 1000;
        // Changes are followed for this long after begin() at most (a recording that never ends in a
        // paste must not keep the program reading every copy the user makes).
        int watchMs = 30 * 60 * 1000;
    };

    explicit ClipboardSnapshotter(std::shared_ptr<Clipboard> clipboard);
    ClipboardSnapshotter(std::shared_ptr<Clipboard> clipboard, Timing timing);
    // Calls off the reads under way and waits for their threads, which notice within one poll.
    ~ClipboardSnapshotter();

    ClipboardSnapshotter(const ClipboardSnapshotter&) = delete;
    ClipboardSnapshotter& operator=(const ClipboardSnapshotter&) = delete;

    // Starts reading both selections, and reading again each one that changes hands, until end().
    void begin();
    // The selection as it is now: the read ahead when it is finished and nothing changed since, waiting
    // at most pasteWaitMs for one still under way; read right now (within the paste bounds) when there
    // is none or the selection changed since. Incomplete when the owner did not hand over everything.
    ClipboardSnapshot take(Clipboard::Selection selection, const ClipboardReadLimits& nowLimits);
    // Stops following changes and calls off the reads under way.
    void end();

    static ClipboardReadLimits backgroundLimits();

private:
    struct Read;

    void startRead(Clipboard::Selection selection);
    void selectionChanged(Clipboard::Selection selection);

    std::shared_ptr<Clipboard> clipboard_;
    Timing timing_;
    std::unique_ptr<QObject> context_;
    std::unique_ptr<QThreadPool> workers_;
    bool watching_ = false;
    // One timer that each begin() restarts: a timer per recording would stay allocated until it fired,
    // half an hour later, so a busy user's recordings would pile them up.
    QTimer watchLimit_;
    std::shared_ptr<Read> reads_[2];
};

} // namespace talvex
