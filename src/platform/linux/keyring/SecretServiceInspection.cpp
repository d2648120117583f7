/*
 * Asks the Secret Service over the session bus whether it is there, which items match an account
 * and whether the default collection is locked. Each function makes its own blocking calls and
 * relies on no earlier one. The two that query the service wait a bounded time and check the reply
 * before unpacking it, so an empty optional means no usable answer and must not be read as false.
 */
#include "platform/linux/keyring/SecretServiceInspection.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QMap>

namespace talvex::secretservice {

namespace {

constexpr int answerTimeoutMs = 1000;

} // namespace

bool reachable() {
    const QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    if (!bus) {
        return false;
    }
    const QString name = QString::fromLatin1(serviceName);
    // A service that is not running still counts if the bus can start it on demand. When the list
    // of startable names cannot be fetched, value() is empty and only a running service counts.
    return bus->isServiceRegistered(name) || bus->activatableServiceNames().value().contains(name);
}

std::optional<ItemPresence> findItems(const QString& service, const QString& account) {
    using Attributes = QMap<QString, QString>;
    // QtDBus can marshal this map only after its type is registered. The static does that once, on
    // the first call.
    [[maybe_unused]] static const QMetaType registered = qDBusRegisterMetaType<Attributes>();
    // The attributes QtKeychain gives its items.
    const Attributes attributes{{QStringLiteral("user"), account},
                                {QStringLiteral("server"), service},
                                {QStringLiteral("type"), QStringLiteral("plaintext")}};
    QDBusMessage search = QDBusMessage::createMethodCall(
        QString::fromLatin1(serviceName), QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    search << QVariant::fromValue(attributes);
    const QDBusMessage reply = QDBusConnection::sessionBus().call(search, QDBus::Block, answerTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 2) {
        return std::nullopt;
    }
    // The first list holds the unlocked matches, the second the locked ones; both flags can be
    // true at once.
    return ItemPresence{!qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(0)).isEmpty(),
                        !qdbus_cast<QList<QDBusObjectPath>>(reply.arguments().at(1)).isEmpty()};
}

std::optional<bool> defaultCollectionLocked() {
    QDBusMessage get = QDBusMessage::createMethodCall(
        QString::fromLatin1(serviceName), QStringLiteral("/org/freedesktop/secrets/aliases/default"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, answerTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return std::nullopt;
    }
    const QVariant value = qdbus_cast<QDBusVariant>(reply.arguments().constFirst()).variant();
    // The type is checked because toBool() would turn some other types into a plausible answer.
    if (value.typeId() != QMetaType::Bool) {
        return std::nullopt;
    }
    return value.toBool();
}

} // namespace talvex::secretservice
