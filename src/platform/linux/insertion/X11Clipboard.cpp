/*
 * Serves each clipboard call from the nearest source that has the data. A read tries the
 * SelectionOwner first, then this program's Qt clipboard, and only then asks the foreign owner
 * through readSelection. Writes, change counts and handlers go to the SelectionOwner alone, so a
 * selection held by a Qt window can be read here but is not counted as own text.
 */
#include "platform/linux/insertion/X11Clipboard.h"

#include "platform/linux/insertion/SelectionOwner.h"
#include "platform/linux/insertion/SelectionReader.h"

#include <QBuffer>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QThread>

namespace talvex::x11 {

namespace {

QClipboard* qtClipboard() {
    // QGuiApplication::clipboard() needs a living application object, so without one callers get
    // null and must check for it.
    return QGuiApplication::instance() ? QGuiApplication::clipboard() : nullptr;
}

bool onMainThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Whether one of this program's Qt windows holds the selection. Main thread only.
bool qtHolds(Clipboard::Selection selection) {
    // Off the main thread the answer is false whatever Qt holds, since QClipboard belongs to the
    // GUI thread.
    QClipboard* clipboard = onMainThread() ? qtClipboard() : nullptr;
    if (!clipboard) {
        return false;
    }
    return selection == Clipboard::Selection::clipboard ? clipboard->ownsClipboard()
                                                        : clipboard->ownsSelection();
}

// Everything this program's own clipboard holds, read without a round trip through the X server (which
// would need the main thread this read runs on).
ClipboardItem itemFromMimeData(const QMimeData& mime) {
    ClipboardItem item;
    for (const QString& format : mime.formats()) {
        if (format == QLatin1String("application/x-qt-image")) {
            const QImage image = qvariant_cast<QImage>(mime.imageData());
            // Qt lists an in-memory image under its own format name, which is no MIME type for
            // other programs, so it is encoded as PNG. When the source offers image/png too, its
            // own bytes are kept: the loop copies them when it reaches that format.
            if (!image.isNull() && !mime.hasFormat(QStringLiteral("image/png"))) {
                QByteArray png;
                QBuffer buffer(&png);
                buffer.open(QIODevice::WriteOnly);
                image.save(&buffer, "PNG");
                item.insert(QStringLiteral("image/png"), png);
            }
            continue;
        }
        if (isPseudoClipboardFormat(format)) {
            continue;
        }
        item.insert(format, mime.data(format));
    }
    return item;
}

} // namespace

X11Clipboard::X11Clipboard(QByteArray displayName)
    : displayName_(std::move(displayName)), owner_(std::make_unique<SelectionOwner>(displayName_)) {}

// Defined here because deleting the owner needs the complete SelectionOwner type.
X11Clipboard::~X11Clipboard() = default;

ClipboardContents X11Clipboard::readItems(Selection selection, const ClipboardReadLimits& limits) {
    if (owner_->holds(selection)) {
        return {{owner_->item(selection)}, true};
    }
    // Held by this program's Qt windows (a copy in the settings window): asking over X would need the
    // main thread, which is waiting here.
    if (qtHolds(selection)) {
        const QMimeData* mime = qtClipboard()->mimeData(
            selection == Selection::clipboard ? QClipboard::Clipboard : QClipboard::Selection);
        // Without mime data the result is an empty list, still marked complete: nothing timed out.
        return {mime ? QList<ClipboardItem>{itemFromMimeData(*mime)} : QList<ClipboardItem>{}, true};
    }
    return readSelection(displayName_, selection, limits);
}

bool X11Clipboard::isHeldByThisProgram(Selection selection) {
    return owner_->holds(selection) || qtHolds(selection);
}

quint64 X11Clipboard::changeCount(Selection selection) {
    return owner_->changeCount(selection);
}

void X11Clipboard::setChangeHandler(std::function<void(Selection)> handler) {
    owner_->setChangeHandler(std::move(handler));
}

quint64 X11Clipboard::readCount(Selection selection) {
    return owner_->readCount(selection);
}

void X11Clipboard::setReadHandler(std::function<void(Selection)> handler) {
    owner_->setReadHandler(std::move(handler));
}

// An empty list gives the selection up instead of owning it with no formats.
void X11Clipboard::writeItems(Selection selection, const QList<ClipboardItem>& items) {
    if (items.isEmpty()) {
        owner_->disown(selection);
        return;
    }
    owner_->own(selection, items);
}

Result<void> X11Clipboard::writeText(Selection selection, const QString& text) {
    if (!owner_->ownText(selection, text)) {
        return Error::platform(QStringLiteral("The X server did not hand over the %1 selection.")
                                   .arg(selection == Selection::primary ? QStringLiteral("PRIMARY")
                                                                        : QStringLiteral("CLIPBOARD")));
    }
    return {};
}

// Returns nullopt for a selection held by a Qt window, even though isHeldByThisProgram is true for
// it; an empty string means it is owned with empty text.
std::optional<QString> X11Clipboard::ownText(Selection selection) {
    if (!owner_->holds(selection)) {
        return std::nullopt;
    }
    return owner_->text(selection);
}

} // namespace talvex::x11
