/*
 * Serves the clipboard port by choosing, for a read, between what the data-control connection
 * holds, what this program's Qt windows hold, and a transfer from another program. Writes turn
 * items into a map of MIME types and hand it to the connection together with the same content in
 * the port's terms, so that later reads of our own selection need no transfer. Apart from the
 * connection the class has no state: change counts, read counts and handlers pass straight through
 * to it.
 */
#include "platform/linux/wayland/clipboard/WaylandClipboard.h"

#include "models/Logging.h"
#include "platform/linux/wayland/clipboard/DataControlConnection.h"
#include "platform/linux/wayland/clipboard/MimeFormats.h"

#include <QBuffer>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QThread>

namespace talvex::wayland {

namespace {

// The result indexes the connection's slots; whatever is not the clipboard counts as primary.
int indexOf(Clipboard::Selection selection) {
    return selection == Clipboard::Selection::clipboard ? 0 : 1;
}

// QGuiApplication::clipboard() needs a GUI application, so a plain QCoreApplication, or none at
// all, gives null here.
QClipboard* qtClipboard() {
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard()
                                                                        : nullptr;
}

bool onMainThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// Whether one of this program's Qt windows holds the selection. Main thread only.
bool qtHolds(Clipboard::Selection selection) {
    // Off the main thread this answers false even while a Qt window holds the selection, because
    // QClipboard must not be used from there.
    QClipboard* clipboard = onMainThread() ? qtClipboard() : nullptr;
    if (!clipboard) {
        return false;
    }
    return selection == Clipboard::Selection::clipboard ? clipboard->ownsClipboard()
                                                        : clipboard->ownsSelection();
}

// Everything this program's own Qt clipboard holds, read without asking the compositor (the answer
// would need the main thread this read runs on).
ClipboardItem itemFromMimeData(const QMimeData& mime) {
    ClipboardItem item;
    for (const QString& format : mime.formats()) {
        // Qt's name for an image kept as an object, not as bytes another program could read. It is
        // encoded as PNG unless the owner supplies image/png itself, whose bytes are then taken
        // unchanged by a later pass.
        if (format == QLatin1String("application/x-qt-image")) {
            const QImage image = qvariant_cast<QImage>(mime.imageData());
            if (!image.isNull() && !mime.hasFormat(QStringLiteral("image/png"))) {
                QByteArray png;
                QBuffer buffer(&png);
                buffer.open(QIODevice::WriteOnly);
                image.save(&buffer, "PNG");
                item.insert(QStringLiteral("image/png"), png);
            }
            continue;
        }
        // The other text names would only repeat the text, which the item keeps under
        // "text/plain".
        if (isPseudoClipboardFormat(format) ||
            (isTextName(format) && format != QLatin1String("text/plain"))) {
            continue;
        }
        item.insert(format, mime.data(format));
    }
    return item;
}

} // namespace

std::shared_ptr<WaylandClipboard> WaylandClipboard::connect(const QByteArray& displayName, int timeoutMs) {
    // Without a name and without the variable there is no session to join, so no connection is
    // tried.
    if (displayName.isEmpty() && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        return nullptr;
    }
    std::unique_ptr<DataControlConnection> connection = DataControlConnection::open(displayName, timeoutMs);
    if (!connection) {
        return nullptr;
    }
    // std::make_shared could not reach the private constructor.
    return std::shared_ptr<WaylandClipboard>(new WaylandClipboard(std::move(connection)));
}

WaylandClipboard::WaylandClipboard(std::unique_ptr<DataControlConnection> connection)
    : connection_(std::move(connection)) {}

// Defaulted here, where DataControlConnection is a complete type; the header only declares it, and
// unique_ptr cannot delete an incomplete type.
WaylandClipboard::~WaylandClipboard() = default;

// The order matters: what this program holds is answered from memory first, and only a selection
// held elsewhere goes through pipes. The limits therefore apply to that last case alone.
ClipboardContents WaylandClipboard::readItems(Selection selection, const ClipboardReadLimits& limits) {
    const int index = indexOf(selection);
    if (selection == Selection::primary && !connection_->hasPrimary()) {
        return {};
    }
    if (connection_->holds(index)) {
        return {{connection_->ownItem(index)}, true};
    }
    if (qtHolds(selection)) {
        const QMimeData* mime = qtClipboard()->mimeData(
            selection == Selection::clipboard ? QClipboard::Clipboard : QClipboard::Selection);
        return {mime ? QList<ClipboardItem>{itemFromMimeData(*mime)} : QList<ClipboardItem>{}, true};
    }
    return connection_->read(index, limits);
}

bool WaylandClipboard::isHeldByThisProgram(Selection selection) {
    return connection_->holds(indexOf(selection)) || qtHolds(selection);
}

quint64 WaylandClipboard::changeCount(Selection selection) {
    return connection_->changeCount(indexOf(selection));
}

void WaylandClipboard::setChangeHandler(std::function<void(Selection)> handler) {
    connection_->setChangeHandler(std::move(handler));
}

quint64 WaylandClipboard::readCount(Selection selection) {
    return connection_->readCount(indexOf(selection));
}

void WaylandClipboard::setReadHandler(std::function<void(Selection)> handler) {
    connection_->setReadHandler(std::move(handler));
}

void WaylandClipboard::writeItems(Selection selection, const QList<ClipboardItem>& items) {
    const int index = indexOf(selection);
    // An empty list means "hold nothing". It gives up only a selection this connection holds, so
    // another program's content stays.
    if (items.isEmpty()) {
        connection_->disown(index);
        return;
    }
    const QMap<QString, QByteArray> offers = offersFor(items);
    ClipboardItem held;
    // The offers carry the text under five names, while the port's item knows one. An item with
    // text/plain and image/png makes six offers, but `held` ends up with two entries.
    for (auto it = offers.begin(); it != offers.end(); ++it) {
        if (!isTextName(it.key())) {
            held.insert(it.key(), it.value());
        }
    }
    const QByteArray text = offers.value(QStringLiteral("text/plain"));
    // Tests for the key, not for empty bytes, so that an empty text is still held as text.
    if (offers.contains(QStringLiteral("text/plain"))) {
        held.insert(QStringLiteral("text/plain"), text);
    }
    // The port gives this call no result, so a refusal is only logged; writeText returns it to the
    // caller.
    if (const Result<void> taken = connection_->own(index, offers, held, QString::fromUtf8(text)); !taken) {
        qCWarning(lcClipboard, "Wayland clipboard: %s", qPrintable(taken.error().message()));
    }
}

Result<void> WaylandClipboard::writeText(Selection selection, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    const ClipboardItem item{{QStringLiteral("text/plain"), bytes}};
    return connection_->own(indexOf(selection), offersFor({item}), item, text);
}

std::optional<QString> WaylandClipboard::ownText(Selection selection) {
    const int index = indexOf(selection);
    // No value means the selection is not ours, which differs from holding an empty text.
    if (!connection_->holds(index)) {
        return std::nullopt;
    }
    return connection_->ownText(index);
}

bool WaylandClipboard::isConnected() {
    return connection_->isConnected();
}

QString WaylandClipboard::protocolName() const {
    return connection_->protocolName();
}

bool WaylandClipboard::hasPrimarySelection() const {
    return connection_->hasPrimary();
}

} // namespace talvex::wayland
