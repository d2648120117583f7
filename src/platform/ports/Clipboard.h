#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace talvex {

// One clipboard item: each real format (a MIME type such as "text/plain" or "image/png") with its bytes.
using ClipboardItem = QMap<QString, QByteArray>;

// The system clipboard: the X11 CLIPBOARD selection, and PRIMARY for terminals that paste only that.
// Main thread only.
class Clipboard {
public:
    enum class Selection { clipboard, primary };

    virtual ~Clipboard() = default;
    // Every real format of the selection; empty when nobody holds it. Bounded: an owner that does not
    // answer a request within `answerTimeoutMs` ends the read, which then keeps only what had arrived
    // (nothing when even the list of formats did not come).
    virtual QList<ClipboardItem> readItems(Selection selection, int answerTimeoutMs) = 0;
    // Replaces the selection's contents; an empty list leaves the selection empty.
    virtual void writeItems(Selection selection, const QList<ClipboardItem>& items) = 0;
    // False when the selection could not be taken (the program then does not hold it).
    virtual bool writeText(Selection selection, const QString& text) = 0;
    // The plain text of the selection while this program still holds it; nothing once another program
    // has taken it.
    virtual std::optional<QString> ownText(Selection selection) = 0;
};

} // namespace talvex
