#include "ui/tray/SingleInstance.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QMetaObject>
#include <QThread>

namespace talvex {

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance() = default;

SingleInstance::Role SingleInstance::claim(int timeoutMs) {
    return claimName(timeoutMs, std::chrono::milliseconds(0));
}

SingleInstance::Role SingleInstance::claimAfterPredecessor(std::chrono::milliseconds nameWait,
                                                           int timeoutMs) {
    return claimName(timeoutMs, nameWait);
}

SingleInstance::Role SingleInstance::claimName(int timeoutMs, std::chrono::milliseconds nameWait) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) {
        return Role::alone;
    }
    const QString name = QString::fromLatin1(serviceName);
    // Register the object first, so a later launch that finds the name can always reach it.
    bus.registerObject(QString::fromLatin1(objectPath), this, QDBusConnection::ExportScriptableSlots);
    const bool queue = nameWait.count() > 0;
    const auto reply = bus.interface()->registerService(
        name, queue ? QDBusConnectionInterface::QueueService : QDBusConnectionInterface::DontQueueService,
        QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        return Role::primary;
    }
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceQueued) {
        // The bus hands the name over by itself once the holder's connection is gone.
        constexpr std::chrono::milliseconds step(20);
        for (std::chrono::milliseconds waited(0); waited < nameWait; waited += step) {
            QThread::msleep(static_cast<unsigned long>(step.count()));
            if (bus.interface()->serviceOwner(name).value() == bus.baseService()) {
                return Role::primary;
            }
        }
        // Leave the queue. Had the name come in the meantime, leaving gives it up again: then take it back.
        bus.interface()->unregisterService(name);
        const auto again = bus.interface()->registerService(name, QDBusConnectionInterface::DontQueueService,
                                                            QDBusConnectionInterface::DontAllowReplacement);
        if (again.isValid() && again.value() == QDBusConnectionInterface::ServiceRegistered) {
            return Role::primary;
        }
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
