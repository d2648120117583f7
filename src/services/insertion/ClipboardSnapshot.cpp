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

ClipboardSnapshot ClipboardSnapshot::capture(Clipboard& clipboard, Clipboard::Selection selection,
                                             int answerTimeoutMs) {
    QList<ClipboardItem> items = clipboard.readItems(selection, answerTimeoutMs);
    for (ClipboardItem& item : items) {
        for (auto it = item.begin(); it != item.end();) {
            it = isPseudoFormat(it.key()) ? item.erase(it) : std::next(it);
        }
    }
    return ClipboardSnapshot(std::move(items));
}

void ClipboardSnapshot::restore(Clipboard& clipboard, Clipboard::Selection selection) const {
    clipboard.writeItems(selection, items_);
}

} // namespace talvex
