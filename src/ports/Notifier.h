#pragma once

#include <QList>
#include <QString>

#include <functional>

namespace talvex {

// A button on a notification: `id` comes back to the action handler, `label` is what the user reads.
struct NotificationAction {
    QString id;
    QString label;
    bool operator==(const NotificationAction&) const = default;
};

// The desktop's notifications: a message that reaches the user while no window of the program shows,
// also where there is no tray icon. One notification per key: showing a key again replaces its earlier
// notification. Main thread only.
class Notifier {
public:
    using ActionHandler = std::function<void(const QString& key, const QString& actionId)>;

    virtual ~Notifier() = default;
    // Never fails in a way the caller must handle: a desktop without a notification service shows nothing.
    virtual void show(const QString& key, const QString& title, const QString& body,
                      const QList<NotificationAction>& actions) = 0;
    // Takes the key's notification away, if it still shows.
    virtual void withdraw(const QString& key) = 0;
    // Whether the notification service shows buttons; without them, show() leaves the actions out.
    virtual bool supportsActions() = 0;
    // Called on the main thread when the user clicks a button.
    virtual void setActionHandler(ActionHandler handler) = 0;
};

} // namespace talvex
