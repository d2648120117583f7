/*
 * Gathers the facts from which the backends are chosen. The stored preferences and the environment
 * are read first, because the probe takes them as input to decide whether to look at uinput. It
 * then asks the compositor, the session bus and, on request, the portal itself. A source that
 * fails or stays silent yields an empty or false value instead of an error, so the caller gets a
 * result in every case. Nothing is cached: each call asks again and may block up to the timeouts
 * below.
 */
#include "main/SessionProbe.h"

#include "models/UserSettings.h"
#include "platform/linux/uinput/UinputKeystrokePoster.h"
#include "platform/linux/wayland/connection/WaylandGlobals.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QXmlStreamReader>

namespace talvex::sessionprobe {

namespace {

// A compositor answers a registry round trip in well under a millisecond; a hung one must not hold up the
// start.
constexpr int waylandTimeoutMs = 500;
// The portal may have to be started first (several hundred milliseconds on a cold desktop).
constexpr int portalTimeoutMs = 5000;

bool portalReachable() {
    const QString portal = QString::fromLatin1(portalService);
    const QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    if (!bus) {
        return false;
    }
    // An activatable portal counts although it is not running yet; asking the bus for the names
    // does not start it. A failed bus call reads as false or an empty list.
    return bus->isServiceRegistered(portal) || bus->activatableServiceNames().value().contains(portal);
}

// No value means no usable reply; an empty list means the portal answered but listed no portal
// interface. Broken XML ends the loop too, keeping the names read so far.
std::optional<QStringList> portalInterfaces() {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(portalService), QString::fromLatin1(portalPath),
        QStringLiteral("org.freedesktop.DBus.Introspectable"), QStringLiteral("Introspect"));
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, portalTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return std::nullopt;
    }
    QStringList names;
    QXmlStreamReader xml(reply.arguments().constFirst().toString());
    while (!xml.atEnd()) {
        if (xml.readNext() == QXmlStreamReader::StartElement && xml.name() == QLatin1String("interface")) {
            const QString name = xml.attributes().value(QLatin1String("name")).toString();
            // Keeps org.freedesktop.portal.RemoteDesktop, for example, but drops the generic
            // org.freedesktop.DBus.Properties.
            if (name.startsWith(QLatin1String("org.freedesktop.portal."))) {
                names.append(name);
            }
        }
    }
    return names;
}

} // namespace

SessionOffers probe(const SessionFacts& session, const BackendSettings& settings, Depth depth) {
    SessionOffers offers;
    if (session.isWayland()) {
        offers.waylandGlobals = wayland::advertisedGlobals({}, waylandTimeoutMs).value_or(QStringList());
    }
    offers.portalReachable = portalReachable();
    // If the interfaces are not requested, the list stays unset while portalReachable stays true:
    // unset then means not asked.
    if (offers.portalReachable && depth.portalInterfaces) {
        offers.portalInterfaces = portalInterfaces();
        if (!offers.portalInterfaces) {
            // Registered or activatable, but it did not answer: as good as absent.
            offers.portalReachable = false;
        }
    }
    if (settings.postKeysThroughUinput || depth.uinput) {
        offers.uinputWritable = uinput::UinputKeystrokePoster::isWritable();
    }
    return offers;
}

BackendSettings readSettings(const QSettings& store) {
    BackendSettings settings;
    settings.keyBackendOverride = keybackends::fromName(UserSettings::keyBackendOverride(store));
    settings.readKeyboardsDirectly = UserSettings::readsKeyboardsDirectly(store);
    settings.postKeysThroughUinput = UserSettings::postsKeysThroughUinput(store);
    settings.requestedQtPlatform = qEnvironmentVariable("QT_QPA_PLATFORM");
    return settings;
}

} // namespace talvex::sessionprobe
