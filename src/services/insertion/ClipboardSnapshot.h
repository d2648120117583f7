#pragma once

#include "ports/Clipboard.h"

#include <QList>
#include <QString>

namespace talvex {

// A full copy of one clipboard selection, so that a paste can borrow the clipboard and put back what the
// user had there. Immutable once captured.
class ClipboardSnapshot {
public:
    // Reads every real format of the selection. Always yields a snapshot: a selection nobody holds gives
    // one with no items; an owner that does not answer in time gives an incomplete one.
    static ClipboardSnapshot capture(Clipboard& clipboard,
                                     Clipboard::Selection selection = Clipboard::Selection::clipboard,
                                     const ClipboardReadLimits& limits = pasteLimits());
    static ClipboardSnapshot fromContents(ClipboardContents contents);

    // Replaces the selection's contents with the snapshot's items.
    void restore(Clipboard& clipboard,
                 Clipboard::Selection selection = Clipboard::Selection::clipboard) const;

    const QList<ClipboardItem>& items() const { return items_; }
    // False when the owner did not hand over everything it offers: restoring would put back less than
    // the user had.
    bool isComplete() const { return complete_; }

    // How long an owner may take to answer one request of a read the paste waits for.
    static constexpr int defaultAnswerTimeoutMs = 250;
    // The whole of such a read.
    static constexpr int totalReadLimitMs = 2000;
    // What one snapshot may hold in memory, all formats together.
    static constexpr qint64 maxBytes = qint64(64) << 20;

    // The bounds of a read the main thread waits for.
    static ClipboardReadLimits pasteLimits();

private:
    ClipboardSnapshot(QList<ClipboardItem> items, bool complete)
        : items_(std::move(items)), complete_(complete) {}

    QList<ClipboardItem> items_;
    bool complete_ = true;
};

} // namespace talvex
