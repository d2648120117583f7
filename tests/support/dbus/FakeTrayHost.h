#pragma once

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QMutex>
#include <QObject>
#include <QStringList>
#include <QThread>

#include <optional>

namespace talvex::testsupport {

// A StatusNotifierItem host's watcher as a panel provides it (org.kde.StatusNotifierWatcher).
class FakeStatusNotifierWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

public:
    bool isHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    // Every registration since the watcher was made, a registration again included. Any thread.
    QStringList items() const;
    // When the first item registered, on `clock`; -1 before. Any thread.
    qint64 firstRegistrationAt() const;
    QElapsedTimer clock;

public slots:
    void RegisterStatusNotifierItem(const QString& service);
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierItemUnregistered(const QString& service);
    void StatusNotifierHostRegistered();

private:
    mutable QMutex mutex_;
    QStringList items_;
    qint64 firstRegistrationAt_ = -1;
};

// The watcher on a session bus connection and a thread of its own, so this process's blocking calls to it
// are answered. It can go away, as a panel that crashes does, and come back.
class FakeTrayHost {
public:
    FakeTrayHost();
    ~FakeTrayHost();
    FakeTrayHost(const FakeTrayHost&) = delete;
    FakeTrayHost& operator=(const FakeTrayHost&) = delete;

    // Connects to the session bus and takes the watcher's name.
    bool appear();
    // Gives up the name and drops the connection.
    void vanish();

    FakeStatusNotifierWatcher& watcher() { return watcher_; }
    // Valid while the host is there.
    QDBusConnection& connection() { return *connection_; }

private:
    QThread thread_;
    FakeStatusNotifierWatcher watcher_;
    std::optional<QDBusConnection> connection_;
};

} // namespace talvex::testsupport
