/*
 * Takes the items and the completeness flag from a clipboard read, drops the pseudo formats and
 * keeps the rest for writing back later. Both ways of making a snapshot go through fromContents(),
 * so neither can hold a pseudo format.
 */
#include "services/insertion/ClipboardSnapshot.h"

#include <array>
#include <iterator>

namespace talvex {

ClipboardReadLimits ClipboardSnapshot::pasteLimits() {
    ClipboardReadLimits limits;
    limits.answerTimeoutMs = defaultAnswerTimeoutMs;
    limits.totalTimeoutMs = totalReadLimitMs;
    limits.maxBytes = maxBytes;
    return limits;
}

ClipboardSnapshot ClipboardSnapshot::capture(Clipboard& clipboard, Clipboard::Selection selection,
                                             const ClipboardReadLimits& limits) {
    return fromContents(clipboard.readItems(selection, limits));
}

ClipboardSnapshot ClipboardSnapshot::fromContents(ClipboardContents contents) {
    for (ClipboardItem& item : contents.items) {
        for (auto it = item.begin(); it != item.end();) {
            // erase() already returns the entry after the removed one, so the loop steps only when
            // it keeps one.
            it = isPseudoClipboardFormat(it.key()) ? item.erase(it) : std::next(it);
        }
    }
    return ClipboardSnapshot(std::move(contents.items), contents.complete);
}

void ClipboardSnapshot::restore(Clipboard& clipboard, Clipboard::Selection selection) const {
    clipboard.writeItems(selection, items_);
}

} // namespace talvex
