#pragma once

#include "platform/ports/Clipboard.h"

#include <QList>
#include <QString>

namespace talvex {

// A full copy of one clipboard selection, so that a paste can borrow the clipboard and put back what the
// user had there. Immutable once captured.
class ClipboardSnapshot {
public:
    // Reads every real format of the selection. Always yields a snapshot: a selection nobody holds, or
    // an owner that does not answer, gives one with no items.
    static ClipboardSnapshot capture(Clipboard& clipboard,
                                     Clipboard::Selection selection = Clipboard::Selection::clipboard,
                                     int answerTimeoutMs = defaultAnswerTimeoutMs);

    // Replaces the selection's contents with the snapshot's items.
    void restore(Clipboard& clipboard,
                 Clipboard::Selection selection = Clipboard::Selection::clipboard) const;

    const QList<ClipboardItem>& items() const { return items_; }

    // Targets that describe the selection rather than hold its data (the list of targets, the time of
    // ownership, requests with side effects) and Qt's private image marker. Copying them would make the
    // restored clipboard advertise formats it cannot deliver.
    static bool isPseudoFormat(const QString& format);

    // How long an owner may take to answer one request before it counts as hung.
    static constexpr int defaultAnswerTimeoutMs = 250;

private:
    explicit ClipboardSnapshot(QList<ClipboardItem> items) : items_(std::move(items)) {}

    QList<ClipboardItem> items_;
};

} // namespace talvex
