/*
 * Holds at most one portal session and listens for its Closed signal. A non-empty path means both
 * that a session is held and that the signal is subscribed to, so the two change together in
 * open() and forget().
 */
#include "platform/linux/portal/PortalSession.h"

#include "platform/linux/portal/PortalBus.h"

#include <QDBusMessage>

#include <utility>

namespace talvex {

PortalSession::PortalSession(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {}

PortalSession::~PortalSession() {
    close();
}

void PortalSession::open(const QString& path, std::function<void()> onClosed) {
    close();
    path_ = path;
    onClosed_ = std::move(onClosed);
    bus_.connect(portalbus::service, path_, portalbus::sessionInterface, QStringLiteral("Closed"), this,
                 SLOT(handleClosed(QDBusMessage)));
}

void PortalSession::close() {
    if (isOpen()) {
        // Sent before forget(), which clears the path this call needs.
        portalbus::sendClose(bus_, path_, portalbus::sessionInterface);
    }
    forget();
}

void PortalSession::forget() {
    if (isOpen()) {
        bus_.disconnect(portalbus::service, path_, portalbus::sessionInterface, QStringLiteral("Closed"),
                        this, SLOT(handleClosed(QDBusMessage)));
        path_.clear();
    }
    onClosed_ = nullptr;
}

void PortalSession::handleClosed(const QDBusMessage& message) {
    if (!isOpen() || message.path() != path_) {
        return;
    }
    // Taken out first: the handler may open the next session.
    const std::function<void()> handler = std::exchange(onClosed_, nullptr);
    // Forgotten before the handler runs, so an open() made from it finds no session held and sends
    // no Close for the one already gone.
    forget();
    if (handler) {
        handler();
    }
}

} // namespace talvex
