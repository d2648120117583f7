/*
 * Serves a tray watcher on the session bus from a separate thread and lets a test withdraw and
 * restore it. `appear` opens a named connection, exports the watcher and claims the service name;
 * `vanish` takes back the object, the name and the connection in turn. Registrations arrive on the
 * watcher's thread and are read from others, so a mutex guards them, and they are kept across
 * `vanish`.
 */
#include "support/dbus/FakeTrayHost.h"

#include <QMutexLocker>

namespace talvex::testsupport {

namespace {

const QString watcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString watcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString connectionName = QStringLiteral("fake-tray-host");

} // namespace

QStringList FakeStatusNotifierWatcher::items() const {
    QMutexLocker lock(&mutex_);
    return items_;
}

qint64 FakeStatusNotifierWatcher::firstRegistrationAt() const {
    QMutexLocker lock(&mutex_);
    return firstRegistrationAt_;
}

void FakeStatusNotifierWatcher::RegisterStatusNotifierItem(const QString& service) {
    QMutexLocker lock(&mutex_);
    items_.append(service);
    // -1 means nothing has registered yet, so later registrations leave the first time untouched.
    if (firstRegistrationAt_ < 0) {
        firstRegistrationAt_ = clock.elapsed();
    }
}

FakeTrayHost::FakeTrayHost() {
    watcher_.clock.start();
    thread_.start();
    watcher_.moveToThread(&thread_);
}

FakeTrayHost::~FakeTrayHost() {
    vanish();
    // A QObject can be moved only from the thread it lives in, so the watcher's thread hands it
    // back while its event loop still runs.
    QThread* here = QThread::currentThread();
    // Destroyed on this thread.
    QMetaObject::invokeMethod(
        &watcher_, [&] { watcher_.moveToThread(here); }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
}

bool FakeTrayHost::appear() {
    if (connection_) {
        return false;
    }
    connection_.emplace(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName));
    // Exported from the watcher's own thread, where its calls are served.
    bool exported = false;
    QMetaObject::invokeMethod(
        &watcher_,
        [&] {
            exported = connection_->registerObject(watcherPath, &watcher_,
                                                   QDBusConnection::ExportAllSlots |
                                                       QDBusConnection::ExportAllSignals |
                                                       QDBusConnection::ExportAllProperties);
        },
        Qt::BlockingQueuedConnection);
    // The name is claimed after the export, so a client that sees it appear finds the object
    // already there.
    return exported && connection_->registerService(watcherService);
}

void FakeTrayHost::vanish() {
    if (!connection_) {
        return;
    }
    QMetaObject::invokeMethod(
        &watcher_, [&] { connection_->unregisterObject(watcherPath); }, Qt::BlockingQueuedConnection);
    connection_->unregisterService(watcherService);
    // Qt closes a named connection only once the last handle to it is gone, so this one is dropped
    // first.
    connection_.reset();
    QDBusConnection::disconnectFromBus(connectionName);
}

} // namespace talvex::testsupport
