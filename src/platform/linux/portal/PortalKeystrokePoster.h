#pragma once

// Synthesized keystrokes through the desktop's RemoteDesktop portal (org.freedesktop.portal.RemoteDesktop),
// for Wayland sessions where no program may post keys of its own: GNOME and KDE Plasma have it. The user
// allows it once in the desktop's dialog; where the portal can keep that (version 2 of the interface), the
// restore token it hands back lets the next start skip the dialog.
//
// The session is set up asynchronously (start(), or requestPostAccess()), since the dialog waits for a
// person; hasPostAccess() answers from how that went. Keys are posted as key symbols, which the desktop
// finds in the user's layout. Every D-Bus call and every awaited answer is bounded. Main thread only.

#include "platform/linux/portal/PortalRequest.h"
#include "platform/linux/portal/PortalSession.h"
#include "ports/KeystrokePoster.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>

class QDBusServiceWatcher;

namespace talvex {

class PortalKeystrokePoster : public QObject, public KeystrokePoster {
    Q_OBJECT

public:
    enum class Status {
        Idle,       // nothing asked yet
        Connecting, // the session is being made or the desktop's dialog is open
        Granted,    // keys can be posted
        Failed,     // see lastError(): no portal, refused, keyboard not granted, session closed
    };

    explicit PortalKeystrokePoster(QDBusConnection bus = QDBusConnection::sessionBus(),
                                   PortalBounds bounds = {});
    ~PortalKeystrokePoster() override;

    PortalKeystrokePoster(const PortalKeystrokePoster&) = delete;
    PortalKeystrokePoster& operator=(const PortalKeystrokePoster&) = delete;

    // The token the portal gave for the last session the user allowed; set before start(), from where it
    // was kept. It is a handle on the user's choice in the desktop, not a secret.
    void setRestoreToken(const QString& token) { restoreToken_ = token; }
    QString restoreToken() const { return restoreToken_; }
    // Called with each new restore token, and with an empty one when the last was spent and the portal
    // gave none in its place, so the caller can keep it for the next start.
    void setRestoreTokenHandler(std::function<void(const QString& token)> handler) {
        onRestoreToken_ = std::move(handler);
    }
    // Called after every change of status() or lastError().
    void setStatusHandler(std::function<void()> handler) { onStatusChanged_ = std::move(handler); }

    // Sets up the session unless it is set up or being set up: without a restore token the desktop shows
    // its dialog.
    void start();

    Status status() const { return status_; }
    // A short readable message for the last failure; empty while nothing failed.
    QString lastError() const { return lastError_; }
    // The portal's version of the interface, once read (0 before): 2 and up can keep the permission.
    uint portalVersion() const { return version_; }

    // Key down: presses the modifiers the flags ask for and not yet held (lets go of those held and no
    // longer asked for), then the key; key up: lets go of the key and of every modifier held. An error,
    // at once, when no session is granted.
    Result<void> postKey(std::uint32_t keyCode, std::uint64_t modifierFlags, bool keyDown) override;
    // Each character's key symbol pressed and released. The desktop looks each symbol up in the user's
    // layout: a character the layout lacks may be dropped by the desktop, which does not say so.
    Result<void> typeText(const QString& text) override;
    // The portal cannot read the keyboard, so there is nothing to wait for: false at once, as nothing is
    // known of the user's modifiers.
    bool waitForModifiersReleased(int timeoutMs) override;
    bool hasPostAccess() override { return status_ == Status::Granted; }
    // Sets the session up again after a failure (the dialog shows again); nothing while it is granted or
    // being set up.
    void requestPostAccess() override { start(); }

private:
    void readVersion();
    void createSession();
    void selectDevices();
    void startSession();
    void handleStartResponse(uint code, const QVariantMap& results);
    void failRequest(const PortalRequest::Failure& failure);
    Result<void> notifyKeysym(std::uint32_t keysym, bool pressed);
    void releaseHeldModifiers();
    void closeSession();
    void loseSession(const QString& message);
    void fail(const QString& message);
    void setStatus(Status status);
    Error notGranted() const;

    QDBusConnection bus_;
    PortalBounds bounds_;
    PortalRequest request_;
    QDBusServiceWatcher* portalWatcher_ = nullptr;
    std::function<void(const QString&)> onRestoreToken_;
    std::function<void()> onStatusChanged_;

    QString restoreToken_;
    bool restoreTokenSent_ = false; // the token went out with this session's SelectDevices
    PortalSession session_{bus_};
    uint version_ = 0;
    quint64 attempt_ = 0; // replies of an attempt given up are dropped
    bool registryAsked_ = false;
    std::uint64_t heldModifiers_ = 0; // the modifier flags whose keys the poster holds down

    Status status_ = Status::Idle;
    QString lastError_;
};

} // namespace talvex
