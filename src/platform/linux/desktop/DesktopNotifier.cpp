/*
 * Sends notifications over D-Bus by one of two routes, fixed in the constructor. On the portal
 * route the caller's key is itself the notification id, so a click comes back with it. On the
 * server route the server picks a number, which reaches `ids_` only with the asynchronous reply to
 * Notify; until then a key has no id to replace or close. `show` and `withdraw` both advance the
 * key's count in `generation_`, by which a late reply tells whether it still counts. Signals from
 * the bus use `ids_` in reverse to find the key for the handler.
 */
#include "platform/linux/desktop/DesktopNotifier.h"

#include "models/ApplicationId.h"
#include "models/Logging.h"

#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QFile>
#include <QVariantMap>

namespace talvex {

namespace {

const QString serverService = QStringLiteral("org.freedesktop.Notifications");
const QString serverPath = QStringLiteral("/org/freedesktop/Notifications");
const QString serverInterface = QStringLiteral("org.freedesktop.Notifications");
const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString portalInterface = QStringLiteral("org.freedesktop.portal.Notification");

const QString applicationName = QStringLiteral("TalvexVoice");

} // namespace

DesktopNotifier::DesktopNotifier(QDBusConnection bus, std::optional<Route> route, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), route_(route.value_or(defaultRoute())) {
    if (route_ == Route::portal) {
        // QtDBus can only marshal the list of button maps inside a variant once its type is
        // registered, so this comes before any `show`.
        qDBusRegisterMetaType<QList<QVariantMap>>();
        bus_.connect(portalService, portalPath, portalInterface, QStringLiteral("ActionInvoked"), this,
                     SLOT(onPortalActionInvoked(QString, QString, QVariantList)));
        // Filled in here so that `supportsActions` never asks the notification server on this
        // route.
        actions_ = true;
        return;
    }
    bus_.connect(serverService, serverPath, serverInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(onActionInvoked(uint, QString)));
    bus_.connect(serverService, serverPath, serverInterface, QStringLiteral("NotificationClosed"), this,
                 SLOT(onNotificationClosed(uint, uint)));
}

DesktopNotifier::Route DesktopNotifier::defaultRoute() {
    return QFile::exists(QStringLiteral("/.flatpak-info")) ? Route::portal : Route::notificationServer;
}

bool DesktopNotifier::supportsActions() {
    // Empty means not answered yet. Only a usable reply fills it, so after a failure each later
    // call blocks again, for up to `capabilitiesTimeoutMs`.
    if (!actions_) {
        const QDBusMessage call = QDBusMessage::createMethodCall(serverService, serverPath, serverInterface,
                                                                 QStringLiteral("GetCapabilities"));
        const QDBusMessage reply = bus_.call(call, QDBus::Block, capabilitiesTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            // Not known yet: asked again at the next notification.
            qCInfo(lcUi, "notifications: no capabilities from the notification server (%s)",
                   qPrintable(reply.errorName()));
            return false;
        }
        actions_ = reply.arguments().constFirst().toStringList().contains(QStringLiteral("actions"));
        qCInfo(lcUi, "notifications: the server %s buttons", *actions_ ? "shows" : "does not show");
    }
    return *actions_;
}

void DesktopNotifier::setActionHandler(ActionHandler handler) {
    handler_ = std::move(handler);
}

void DesktopNotifier::show(const QString& key, const QString& title, const QString& body,
                           const QList<NotificationAction>& actions) {
    // On the server route this can block while the capabilities are still unknown. Without button
    // support the notification is shown all the same, just without actions.
    const QList<NotificationAction> buttons = supportsActions() ? actions : QList<NotificationAction>{};
    if (route_ == Route::portal) {
        QList<QVariantMap> portalButtons;
        for (const NotificationAction& action : buttons) {
            portalButtons.append(
                {{QStringLiteral("label"), action.label}, {QStringLiteral("action"), action.id}});
        }
        QVariantMap notification{{QStringLiteral("title"), title}, {QStringLiteral("body"), body}};
        if (!portalButtons.isEmpty()) {
            notification.insert(QStringLiteral("buttons"), QVariant::fromValue(portalButtons));
        }
        QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, portalInterface,
                                                           QStringLiteral("AddNotification"));
        call << key << notification;
        bus_.asyncCall(call);
        return;
    }
    QStringList serverActions;
    // The server takes one flat list in which id and label alternate: two actions become four
    // strings.
    for (const NotificationAction& action : buttons) {
        serverActions << action.id << action.label;
    }
    // The urgency hint has to travel as a D-Bus byte, hence the `uchar`; a plain 1 would go out as
    // a 32-bit integer.
    const QVariantMap hints{{QStringLiteral("desktop-entry"), QString::fromLatin1(applicationId)},
                            {QStringLiteral("urgency"), QVariant::fromValue(uchar(1))}};
    QDBusMessage call =
        QDBusMessage::createMethodCall(serverService, serverPath, serverInterface, QStringLiteral("Notify"));
    // The order and types follow the signature of Notify. The second argument is the id to
    // replace, where 0 asks for a new notification, and a timeout of -1 leaves the duration to the
    // server.
    call << applicationName << ids_.value(key, 0u) << QString::fromLatin1(applicationId) << title << body
         << serverActions << hints << int(-1);
    // Two quick calls for a new key both send id 0 and get, say, 7 and 8. Reply 7 carries
    // generation 1 while the key is at 2, so 7 is closed; reply 8 matches and is stored.
    const quint64 generation = ++generation_[key];
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, key, generation](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                const QDBusPendingReply<uint> reply = *w;
                if (reply.isError()) {
                    qCWarning(lcUi, "notifications: Notify failed: %s %s", qPrintable(reply.error().name()),
                              qPrintable(reply.error().message()));
                    return;
                }
                // A withdraw or a newer show since: this notification is not the key's any more.
                if (generation_.value(key) != generation) {
                    // When both calls replaced the same notification, the late reply names the id
                    // that is still on file, and closing it would remove the current one. After a
                    // withdraw the key has no id, the lookup gives 0, and the notification is
                    // closed.
                    if (ids_.value(key) != reply.value()) {
                        QDBusMessage close = QDBusMessage::createMethodCall(
                            serverService, serverPath, serverInterface, QStringLiteral("CloseNotification"));
                        close << reply.value();
                        bus_.asyncCall(close);
                    }
                    return;
                }
                ids_.insert(key, reply.value());
            });
}

void DesktopNotifier::withdraw(const QString& key) {
    // Advanced even when no id is known, so that a Notify still under way finds itself outdated
    // and closes its own notification. The count outlives the withdraw: starting again from 0
    // could let an old reply match a new `show`.
    ++generation_[key];
    if (route_ == Route::portal) {
        QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, portalInterface,
                                                           QStringLiteral("RemoveNotification"));
        call << key;
        bus_.asyncCall(call);
        return;
    }
    const auto id = ids_.find(key);
    if (id == ids_.end()) {
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(serverService, serverPath, serverInterface,
                                                       QStringLiteral("CloseNotification"));
    // The id is copied into the message before `erase` invalidates the iterator.
    call << id.value();
    ids_.erase(id);
    bus_.asyncCall(call);
}

void DesktopNotifier::onActionInvoked(uint id, const QString& actionKey) {
    // A reverse search through the values. A miss gives an empty string, so a notification shown
    // under an empty key is treated as unknown.
    const QString key = ids_.key(id);
    if (key.isEmpty() || !handler_) {
        return; // another program's notification
    }
    handler_(key, actionKey);
}

void DesktopNotifier::onNotificationClosed(uint id, uint) {
    // Once the id is forgotten, the next `show` of this key asks for a new notification and
    // `withdraw` has nothing to close.
    const QString key = ids_.key(id);
    if (!key.isEmpty()) {
        ids_.remove(key);
    }
}

void DesktopNotifier::onPortalActionInvoked(const QString& id, const QString& action, const QVariantList&) {
    // The id is the key given to AddNotification, so no lookup is needed.
    if (handler_) {
        handler_(id, action);
    }
}

} // namespace talvex
