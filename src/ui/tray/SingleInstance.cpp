#include "ui/tray/SingleInstance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QMetaObject>

namespace talvex {

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance() = default;

SingleInstance::Role SingleInstance::claim(int timeoutMs) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) {
        return Role::alone;
    }
    const QString name = QString::fromLatin1(serviceName);
    // Register the object first, so a later launch that finds the name can always reach it.
    bus.registerObject(QString::fromLatin1(objectPath), this, QDBusConnection::ExportScriptableSlots);
    const auto reply = bus.interface()->registerService(name, QDBusConnectionInterface::DontQueueService,
                                                        QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        return Role::primary;
    }
    bus.unregisterObject(QString::fromLatin1(objectPath));
    if (!reply.isValid()) {
        return Role::alone;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        name, QString::fromLatin1(objectPath), QString::fromLatin1(serviceName), QStringLiteral("Reopen"));
    bus.call(call, QDBus::Block, timeoutMs);
    return Role::secondary;
}

void SingleInstance::Reopen() {
    // Answer the caller first: it should not wait while the settings window is built.
    QMetaObject::invokeMethod(this, &SingleInstance::reopenRequested, Qt::QueuedConnection);
}

} // namespace talvex
