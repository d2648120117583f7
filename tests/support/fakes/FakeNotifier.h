#pragma once

#include "ports/Notifier.h"

#include <QMap>
#include <QStringList>

namespace talvex::fakes {

// Remembers what would be on screen: one notification per key, as a notification server keeps them.
class FakeNotifier : public Notifier {
public:
    struct Shown {
        QString title;
        QString body;
        QList<NotificationAction> actions;
    };
    bool actions = true;
    QMap<QString, Shown> showing;
    QStringList sent; // the key of every show(), in order

    void show(const QString& key, const QString& title, const QString& body,
              const QList<NotificationAction>& actionList) override {
        showing.insert(key, {title, body, actionList});
        sent.append(key);
    }
    void withdraw(const QString& key) override { showing.remove(key); }
    bool supportsActions() override { return actions; }
    void setActionHandler(ActionHandler handler) override { handler_ = std::move(handler); }

    // The user clicks a button of the key's notification.
    void click(const QString& key, const QString& actionId) {
        if (handler_) {
            handler_(key, actionId);
        }
    }

private:
    ActionHandler handler_;
};

} // namespace talvex::fakes
