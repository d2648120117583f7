#pragma once

// What needs the user while no window of the program shows it goes out as a desktop notification: the
// shortcut that does not work (and what to do), API keys the keyring would not give, no microphone, and a
// dictation that failed with its recording or text kept ("Retry", "Copy Text" where the desktop shows
// buttons). Nothing for routine success. Each problem is notified once until it changes, and not at all
// while a window shows it (the popover shows everything, the settings window all but a failed dictation).
// Main thread only.

#include "ports/Notifier.h"

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <memory>

namespace talvex {

class AppModel;

class ProblemNotifications : public QObject {
    Q_OBJECT
public:
    enum class Problem { shortcut, keyring, microphone, dictation };

    // What the user interface tells about itself; every member may be empty.
    struct Views {
        std::function<bool()> popoverShowing;
        std::function<bool()> settingsShowing;
        // Puts the undelivered text on the clipboard ("Copy Text").
        std::function<void(const QString&)> copyText;
    };

    ProblemNotifications(AppModel& model, std::shared_ptr<Notifier> notifier, Views views,
                         QObject* parent = nullptr);

    // Looks at the model again; runs on every change of what it watches.
    void update();

    // The key each problem's notification is shown under.
    static QString key(Problem problem);

    // The action ids of a failed dictation's notification.
    static constexpr const char* retryAction = "retry";
    static constexpr const char* copyTextAction = "copy-text";

private:
    void raise(Problem problem, const QString& title, const QString& body, QList<NotificationAction> actions);
    void settle(Problem problem);
    void act(const QString& key, const QString& actionId);

    AppModel& model_;
    std::shared_ptr<Notifier> notifier_;
    Views views_;
    // What each problem was last told (or seen in a window) as; a problem not in here is not current.
    std::map<Problem, QString> told_;
};

} // namespace talvex
