#pragma once

#include "ports/Clipboard.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace talvex::wayland {

// One format to ask the selection's owner for: the MIME type it offers, and the format the bytes are
// kept under (the text under "text/plain" whichever name it came by).
struct PlannedFormat {
    QString mimeType;
    QString format;
    bool latin1 = false; // "STRING": Latin-1 bytes, kept as UTF-8
};

// What to read of a selection offering these MIME types: the text first, once, by the best of its names
// (a slow owner cut short then still leaves the text), then every other real format in the order
// offered. Names of the text and formats that only describe the selection are left out: a restore would
// offer types it cannot deliver.
QList<PlannedFormat> formatsToRead(const QStringList& offered);

// Whether the MIME type is one of the names text goes by (X11's, which XWayland programs offer, and the
// MIME ones).
bool isTextName(const QString& mimeType);

// The MIME types and bytes to offer for these items. A Wayland selection holds one item: later items add
// only the formats the first lacks. Plain text goes out under every name text is asked for by.
QMap<QString, QByteArray> offersFor(const QList<ClipboardItem>& items);

} // namespace talvex::wayland
