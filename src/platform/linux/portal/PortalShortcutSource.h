#pragma once

// The push-to-talk shortcut through the desktop's GlobalShortcuts portal (org.freedesktop.portal.
// GlobalShortcuts), for Wayland sessions where no program may watch the keyboard. The portal binds two
// shortcuts of one session: "dictate" (its Activated / Deactivated are key-down / key-up) and "cancel",
// which stands in for Escape: the portal cannot watch Escape without taking it from every program.
//
// Binding shows the desktop's dialog, so it finishes after `registerHotKey` returned: that call only
// refuses what can be told at once (a shortcut the portal cannot bind, no portal, a portal that does not
// answer within its bound) and starts the binding; how it ends is `status()` / `lastError()`, reported
// through the status handler. Every D-Bus call and every awaited answer is bounded. Main thread only.

#include "platform/linux/portal/PortalBus.h"
#include "platform/linux/portal/PortalRequest.h"
#include "platform/linux/portal/PortalSession.h"
#include "ports/Shortcuts.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class QDBusMessage;
class QDBusServiceWatcher;

namespace talvex {

// The Escape port of the portal source: a press of the "cancel" shortcut, delivered once `start` ran.
class PortalCancelShortcut : public EscapeKeyMonitoring {
public:
    void setHandler(std::function<void()> onEscapePressed) override { handler_ = std::move(onEscapePressed); }
    void start() override { started_ = true; }
    QString cancelHint() const override { return describe_ ? describe_() : QString(); }
    void setDescriber(std::function<QString()> describe) { describe_ = std::move(describe); }

    void deliver() {
        if (started_ && handler_) {
            handler_();
        }
    }

private:
    std::function<void()> handler_;
    std::function<QString()> describe_;
    bool started_ = false;
};

class PortalShortcutSource : public QObject, public HotKeyMonitoring {
    Q_OBJECT

public:
    enum class Status {
        Idle,    // nothing registered yet
        Binding, // the session is being made or the desktop's dialog is open
        Bound,   // the shortcut reaches this program
        Failed,  // see lastError(): refused, not offered, unbound by the user, session closed
    };

    static constexpr const char* applicationId = portalbus::applicationId;

    explicit PortalShortcutSource(QDBusConnection bus = QDBusConnection::sessionBus(),
                                  PortalBounds bounds = {});
    ~PortalShortcutSource() override;

    PortalShortcutSource(const PortalShortcutSource&) = delete;
    PortalShortcutSource& operator=(const PortalShortcutSource&) = delete;

    void setHandlers(std::function<void()> onKeyDown, std::function<void()> onKeyUp) override;
    // False, with lastError() set, when the shortcut cannot be bound or the portal is missing or silent.
    // Registering the shortcut of the open session again reuses it: no new dialog.
    bool registerHotKey(const HotKey& hotKey) override;
    // Stops delivering presses. The session stays, so registering the same shortcut again is free.
    void unregister() override;
    // Binds the last registered shortcut anew after a failure (the user refused the dialog, the session
    // was closed): the desktop asks again. Nothing when nothing was registered or all is well.
    void retry();

    // Presses of the "cancel" shortcut, for the model's Escape port.
    std::shared_ptr<EscapeKeyMonitoring> cancelMonitor() const { return cancel_; }

    // Called after every change of status(), lastError() or the trigger descriptions.
    void setFailureHandler(std::function<void(const QString& message)> handler) override {
        onFailure_ = std::move(handler);
    }
    void setStatusHandler(std::function<void()> onStatusChanged) {
        onStatusChanged_ = std::move(onStatusChanged);
    }
    // Told at once when the desktop reports the shortcut let go, before the key-up, which waits a moment
    // for a cancel. The desktop cannot say when the chord's modifiers are up: this is the last word on them.
    void setReleaseObserver(std::function<void()> onReleased) { onReleased_ = std::move(onReleased); }

    // A key with modifiers that neither GNOME nor KDE Plasma keeps for itself: neither desktop binds a
    // chord of modifiers alone.
    HotKey defaultHotKey() const override { return defaultPortalHotKey(); }
    static HotKey defaultPortalHotKey();
    QString keysDescription() const override {
        return status_ == Status::Bound ? dictateTrigger_ : QString();
    }

    Status status() const { return status_; }
    // The last failure was the shortcut's own: the portal cannot bind its shape (fn, modifiers alone). The
    // portal itself may be fine, and another shortcut may bind.
    bool failedOnTheShortcut() const;
    // A short readable message for the last failure; empty while nothing failed.
    QString lastError() const { return lastError_; }
    // How the desktop says each shortcut is triggered ("Ctrl+Alt+Space"), once bound; empty when unknown
    // or unassigned.
    QString triggerDescription() const { return dictateTrigger_; }
    QString cancelTriggerDescription() const { return cancelTrigger_; }

private Q_SLOTS:
    void handleActivated(const QDBusMessage& message);
    void handleDeactivated(const QDBusMessage& message);
    void handleShortcutsChanged(const QDBusMessage& message);

private:
    bool reachPortal();
    void createSession();
    void bindShortcuts();
    void handleCreateSessionResponse(uint code, const QVariantMap& results);
    void handleBindResponse(uint code, const QVariantMap& results);
    // Calls `method` on the portal and awaits its Request's Response, bounded by `answerMs`; a failure
    // closes the session.
    void request(const QString& method, const QVariantList& arguments, const QVariantMap& options,
                 int answerMs, PortalRequest::ResponseHandler onResponse);
    void applyShortcuts(const QVariant& shortcuts, bool isBindAnswer);
    void closeSession();
    void loseSession(const QString& message);
    void releaseIfPressed();
    void fail(const QString& message);
    void setStatus(Status status);

    QDBusConnection bus_;
    PortalBounds bounds_;
    std::function<void()> onKeyDown_;
    std::function<void()> onKeyUp_;
    std::function<void()> onStatusChanged_;
    std::function<void(const QString&)> onFailure_;
    std::function<void()> onReleased_;
    QTimer releaseGrace_;
    std::shared_ptr<PortalCancelShortcut> cancel_ = std::make_shared<PortalCancelShortcut>();
    QDBusServiceWatcher* portalWatcher_ = nullptr;

    std::optional<HotKey> hotKey_;    // the shortcut the open (or opening) session binds
    std::optional<HotKey> requested_; // the last shortcut asked for, kept when its binding failed
    PortalSession session_{bus_};
    PortalRequest request_{bus_};
    bool registryAsked_ = false;
    bool delivering_ = false;
    bool pressed_ = false;

    Status status_ = Status::Idle;
    QString lastError_;
    QString dictateTrigger_;
    QString cancelTrigger_;
};

} // namespace talvex
