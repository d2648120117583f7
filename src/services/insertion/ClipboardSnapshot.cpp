#include "services/insertion/ClipboardSnapshot.h"

#include <array>
#include <iterator>

namespace talvex {

bool ClipboardSnapshot::isPseudoFormat(const QString& format) {
    static constexpr std::array pseudo{"TARGETS",
                                       "MULTIPLE",
                                       "TIMESTAMP",
                                       "SAVE_TARGETS",
                                       "DELETE",
                                       "INSERT_SELECTION",
                                       "INSERT_PROPERTY",
                                       "LENGTH",
                                       "PIXMAP",
                                       "BITMAP",
                                       "DRAWABLE",
                                       "COLORMAP",
                                       "CLIENT_WINDOW",
                                       "HOST_NAME",
                                       "USER",
                                       "PROCESS",
                                       "TASK",
                                       "OWNER_OS",
                                       "_GTK_SELECTION_OWNER",
                                       "application/x-qt-image"};
    for (const char* name : pseudo) {
        if (format == QLatin1String(name)) {
            return true;
        }
    }
    return format.isEmpty();
}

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
            it = isPseudoFormat(it.key()) ? item.erase(it) : std::next(it);
        }
    }
    return ClipboardSnapshot(std::move(contents.items), contents.complete);
}

void ClipboardSnapshot::restore(Clipboard& clipboard, Clipboard::Selection selection) const {
    clipboard.writeItems(selection, items_);
}

} // namespace talvex
