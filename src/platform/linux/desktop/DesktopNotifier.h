#pragma once

#include "ports/Notifier.h"

#include <QDBusConnection>
#include <QHash>
#include <QObject>

#include <optional>

namespace talvex {

// Desktop notifications through org.freedesktop.Notifications on the session bus, or through the
// Notification portal when the program runs sandboxed (/.flatpak-info exists), where the bus name is not
// reachable. Calls never wait for the server but for its capabilities, asked once (bounded). Buttons only
// where the server lists "actions" (the portal always shows them). Main thread only.
class DesktopNotifier : public QObject, public Notifier {
    Q_OBJECT
public:
    enum class Route { notificationServer, portal };

    explicit DesktopNotifier(QDBusConnection bus = QDBusConnection::sessionBus(),
                             std::optional<Route> route = {}, QObject* parent = nullptr);

    void show(const QString& key, const QString& title, const QString& body,
              const QList<NotificationAction>& actions) override;
    void withdraw(const QString& key) override;
    bool supportsActions() override;
    void setActionHandler(ActionHandler handler) override;

    Route route() const { return route_; }
    // Sandboxed: the portal is the only way out.
    static Route defaultRoute();

    static constexpr int capabilitiesTimeoutMs = 500;

private slots:
    void onActionInvoked(uint id, const QString& actionKey);
    void onNotificationClosed(uint id, uint reason);
    void onPortalActionInvoked(const QString& id, const QString& action, const QVariantList& parameter);

private:
    QDBusConnection bus_;
    Route route_;
    std::optional<bool> actions_;
    ActionHandler handler_;
    QHash<QString, uint> ids_;           // key -> the server's id of the notification that shows
    QHash<QString, quint64> generation_; // key -> the show() whose answer counts
};

} // namespace talvex
