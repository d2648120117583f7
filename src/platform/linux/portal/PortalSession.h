#pragma once

// A session the portal opened for this program (org.freedesktop.portal.Session): the desktop may close it
// at any time, and this program closes it when it is done.

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>

class QDBusMessage;

namespace talvex {

class PortalSession : public QObject {
    Q_OBJECT

public:
    explicit PortalSession(QDBusConnection bus, QObject* parent = nullptr);
    ~PortalSession() override;

    PortalSession(const PortalSession&) = delete;
    PortalSession& operator=(const PortalSession&) = delete;

    // Takes the session at `path` (another one held is closed first). `onClosed` runs when the desktop
    // closes it, after it was forgotten here.
    void open(const QString& path, std::function<void()> onClosed);
    // Asks the portal to close it, unanswered; nothing when none is held.
    void close();
    // Lets go of it without a word to the portal, where it is gone already.
    void forget();

    bool isOpen() const { return !path_.isEmpty(); }
    const QString& path() const { return path_; }

private Q_SLOTS:
    void handleClosed(const QDBusMessage& message);

private:
    QDBusConnection bus_;
    QString path_;
    std::function<void()> onClosed_;
};

} // namespace talvex
