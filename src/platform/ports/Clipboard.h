#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace talvex {

// One clipboard item: each real format (MIME type or X target) with its bytes.
using ClipboardItem = QMap<QString, QByteArray>;

// The system clipboard (the X11 CLIPBOARD selection, and PRIMARY where a paste needs it).
class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Every real format of the clipboard. Bounded: an owner that does not answer within `timeoutMs`
    // gives nothing rather than a frozen program.
    virtual QList<ClipboardItem> readItems(int timeoutMs) = 0;
    virtual void writeItems(const QList<ClipboardItem>& items) = 0;
    virtual void writeText(const QString& text) = 0;
    // The plain text of the clipboard when the program itself still owns it with that text.
    virtual std::optional<QString> ownText() = 0;
    // The PRIMARY selection, for terminals that paste it with Shift+Insert.
    virtual QList<ClipboardItem> readPrimaryItems(int timeoutMs) = 0;
    virtual void writePrimaryItems(const QList<ClipboardItem>& items) = 0;
    virtual void writePrimaryText(const QString& text) = 0;
};

} // namespace talvex
