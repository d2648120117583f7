/*
 * Builds the tokens, object paths and user messages that portal clients share. A client can pass a
 * token from newToken() to requestPath() and so know where the Request object will appear before
 * its call goes out.
 */
#include "platform/linux/portal/PortalBus.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QRandomGenerator>

namespace talvex::portalbus {

QString newToken() {
    static quint32 counter = 0;
    // With counter 1 and the random value 0xbeef this gives "talvex1_0000beef", which fits in an
    // object path because it has only letters, digits and underscores.
    return QStringLiteral("talvex%1_%2")
        .arg(++counter)
        .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
}

QString requestPath(const QDBusConnection& bus, const QString& token) {
    // The unique name ":1.42" becomes "1_42": the colon is cut off and dots turn into underscores,
    // as neither may appear in an object path.
    QString sender = bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return path + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
}

QString pathOf(const QVariant& value) {
    if (value.userType() == qMetaTypeId<QDBusObjectPath>()) {
        return value.value<QDBusObjectPath>().path();
    }
    return value.toString();
}

void sendClose(QDBusConnection& bus, const QString& objectPath, const QString& interface) {
    auto call = QDBusMessage::createMethodCall(service, objectPath, interface, QStringLiteral("Close"));
    call.setAutoStartService(false);
    bus.send(call);
}

QString seconds(int ms) {
    // Dividing by 1000.0 keeps fractions; an integer division would show 500 ms as 0.
    return QString::number(ms / 1000.0);
}

QString unreachableMessage(const QDBusError& error, int boundMs, const QString& noPortal) {
    switch (error.type()) {
    case QDBusError::NoError:
        return {};
    // Nobody owns the portal's bus name and the bus could not start an owner, so the caller's own
    // text applies.
    case QDBusError::ServiceUnknown:
        return noPortal;
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut:
        return QStringLiteral("The desktop portal did not answer within %1 s.").arg(seconds(boundMs));
    case QDBusError::Disconnected:
    case QDBusError::NoServer:
        return QStringLiteral("The D-Bus session bus is gone, so the desktop portal cannot be reached.");
    default:
        return {};
    }
}

} // namespace talvex::portalbus
