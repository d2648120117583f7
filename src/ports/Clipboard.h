#pragma once

#include "models/DictationError.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <array>
#include <atomic>
#include <functional>
#include <optional>

namespace talvex {

// One clipboard item: each real format (a MIME type such as "text/plain" or "image/png") with its bytes.
using ClipboardItem = QMap<QString, QByteArray>;

// What one read of a selection gave.
struct ClipboardContents {
    QList<ClipboardItem> items;
    // False when the owner did not answer every request in time, or the read was called off: the items
    // then hold only part of what the selection offers, and putting them back would lose the rest.
    bool complete = true;
};

// Targets that describe the selection rather than hold its data (the list of targets, the time of
// ownership, requests with side effects) and Qt's private image marker. Copying them would make a
// restored clipboard advertise formats it cannot deliver.
inline bool isPseudoClipboardFormat(const QString& format) {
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

// How long and how much one read may take.
struct ClipboardReadLimits {
    int answerTimeoutMs = 250;  // for each answer of the owner
    int totalTimeoutMs = 2000;  // for the whole read, however steadily the owner answers
    qint64 maxBytes = 64 << 20; // for all formats together; a format that would pass it is left out
    // Set from another thread to end the read early (it then counts as incomplete).
    const std::atomic<bool>* cancelled = nullptr;
};

// The system clipboard: the CLIPBOARD selection, and PRIMARY for terminals that paste only that. X11
// selections, or in a Wayland session the two selections of the data-control protocol (a compositor whose
// data-control lacks the primary selection leaves PRIMARY empty).
// Main thread only, except where a member says otherwise.
class Clipboard {
public:
    enum class Selection { clipboard, primary };

    virtual ~Clipboard() = default;
    // Every real format of the selection; no items when nobody holds it. Bounded by `limits`: an owner
    // that does not answer a request in time ends the read, which then keeps only what had arrived and
    // is marked incomplete. A format too large for the memory bound is left out (the read stays
    // complete). May run on any thread; off the main thread, a selection held by one of this program's
    // windows is asked for like any other program's, which needs the main thread to be free.
    virtual ClipboardContents readItems(Selection selection, const ClipboardReadLimits& limits) = 0;
    // Whether this program itself holds the selection: reading it then takes no time, but only the main
    // thread can do it.
    virtual bool isHeldByThisProgram(Selection selection) = 0;
    // A number that goes up every time the selection changes hands, also when its owner takes it anew
    // (a new copy in the same program). Up to date with every change made before the call. Any thread.
    virtual quint64 changeCount(Selection selection) = 0;
    // Called on an unspecified thread each time a selection changes hands; replaces the earlier handler.
    // Once this returns, the earlier handler is no longer running nor called again.
    virtual void setChangeHandler(std::function<void(Selection)> handler) = 0;
    // How many times other programs have asked for the data of the selection while this program held
    // it (asking only for its list of formats or its time of ownership does not count): it goes up when
    // an application takes a paste. Never goes down. Any thread.
    virtual quint64 readCount(Selection selection) = 0;
    // Called on an unspecified thread after each request readCount counts; replaces the earlier handler.
    // Once this returns, the earlier handler is no longer running nor called again.
    virtual void setReadHandler(std::function<void(Selection)> handler) = 0;
    // Replaces the selection's contents; an empty list leaves the selection empty.
    virtual void writeItems(Selection selection, const QList<ClipboardItem>& items) = 0;
    // An error when the selection could not be taken (the program then does not hold it).
    virtual Result<void> writeText(Selection selection, const QString& text) = 0;
    // The plain text of the selection while this program still holds it; nothing once another program
    // has taken it.
    virtual std::optional<QString> ownText(Selection selection) = 0;
};

} // namespace talvex
