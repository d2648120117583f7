/*
 * Finds the application that owns the active window by walking the accessibility tree over D-Bus:
 * the registry's root lists the applications, each application lists its frames, and the first
 * frame whose active bit is set decides. activeFrameOwner opens a connection for each search and
 * hands it to a Caller, whose blocking calls share one deadline. A failed call comes back as an
 * empty value, so an application that does not answer is passed over instead of ending the search.
 */
#include "platform/linux/wayland/workspace/AtspiActiveFrame.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QList>

#include <atomic>

namespace talvex::wayland {

namespace {

constexpr auto accessibleInterface = "org.a11y.atspi.Accessible";
constexpr uint stateActive = 1; // ATSPI_STATE_ACTIVE, a bit of the first state word

// An object is identified by both parts together, since different services can use the same path.
struct Reference {
    QString service;
    QString path;
};

// The deadline starts at construction, so an instance serves one search and cannot be kept for the
// next.
class Caller {
public:
    Caller(QDBusConnection connection, int callTimeoutMs, int budgetMs)
        : connection_(std::move(connection)), callTimeoutMs_(callTimeoutMs), deadline_(budgetMs) {}

    std::optional<QList<QVariant>> call(const QString& service, const QString& path, const QString& interface,
                                        const QString& method, const QList<QVariant>& arguments = {}) {
        // Once the budget is spent each further call returns at once, so the loops in
        // activeFrameOwner run out quickly without checking the time themselves.
        const qint64 left = deadline_.remainingTime();
        if (left == 0) {
            return std::nullopt;
        }
        QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
        message.setArguments(arguments);
        // Waits for the shorter of the two limits: with a call timeout of 200 ms and 50 ms left,
        // the call gets 50 ms.
        const QDBusMessage reply =
            connection_.call(message, QDBus::Block, int(std::min<qint64>(callTimeoutMs_, left)));
        // Error replies, including the one Qt makes up for a timeout, are treated alike.
        if (reply.type() != QDBusMessage::ReplyMessage) {
            return std::nullopt;
        }
        return reply.arguments();
    }

    // An empty list means either no children or a failed call; callers cannot tell which.
    QList<Reference> children(const Reference& of) {
        QList<Reference> result;
        const auto reply =
            call(of.service, of.path, QLatin1String(accessibleInterface), QStringLiteral("GetChildren"));
        // Qt delivers an array of structures still marshalled as a QDBusArgument; a reply of
        // another shape is refused before it is read.
        if (!reply || reply->isEmpty() || !reply->first().canConvert<QDBusArgument>()) {
            return result;
        }
        // a(so): the bus name and object path of each child.
        const QDBusArgument argument = reply->first().value<QDBusArgument>();
        argument.beginArray();
        while (!argument.atEnd()) {
            Reference child;
            QDBusObjectPath path;
            // Reading has to follow the signature exactly, with each structure closed before atEnd
            // is asked about the next.
            argument.beginStructure();
            argument >> child.service >> path;
            argument.endStructure();
            child.path = path.path();
            result.append(child);
        }
        argument.endArray();
        return result;
    }

    // The state set arrives as 32-bit words. The mask is 1 << 1 = 2, so a first word of 0x0A
    // counts as active and 0x08 does not. A failed call counts as not active.
    bool isActive(const Reference& object) {
        const auto reply =
            call(object.service, object.path, QLatin1String(accessibleInterface), QStringLiteral("GetState"));
        if (!reply || reply->isEmpty() || !reply->first().canConvert<QDBusArgument>()) {
            return false;
        }
        QList<uint> words;
        reply->first().value<QDBusArgument>() >> words;
        return !words.isEmpty() && (words.first() & (1u << stateActive)) != 0;
    }

    // The question goes to the bus itself, not to the application, so a hung application does not
    // delay it. 0 stands for failure.
    qint64 pidOf(const QString& service) {
        const auto reply = call(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixProcessID"), {service});
        return reply && !reply->isEmpty() ? reply->first().toLongLong() : 0;
    }

    QString nameOf(const Reference& object) {
        const auto reply =
            call(object.service, object.path, QStringLiteral("org.freedesktop.DBus.Properties"),
                 QStringLiteral("Get"), {QLatin1String(accessibleInterface), QStringLiteral("Name")});
        // Properties.Get wraps the value in a variant, which has to be unwrapped before the string
        // can be read.
        return reply && !reply->isEmpty() ? reply->first().value<QDBusVariant>().variant().toString()
                                          : QString();
    }

private:
    QDBusConnection connection_;
    int callTimeoutMs_;
    QDeadlineTimer deadline_;
};

// The environment variable wins over asking the session bus. Empty when neither gives an address.
// The wait here has its own timeout and does not count against the search's budget.
QString accessibilityBusAddress(int timeoutMs) {
    const QString fromEnvironment = qEnvironmentVariable("AT_SPI_BUS_ADDRESS");
    if (!fromEnvironment.isEmpty()) {
        return fromEnvironment;
    }
    const QDBusMessage reply = QDBusConnection::sessionBus().call(
        QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                       QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")),
        QDBus::Block, timeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
               ? reply.arguments().first().toString()
               : QString();
}

// Disconnects the connection of one call when the call ends.
struct PrivateConnection {
    QString name;
    QDBusConnection connection;
    // Removes the name from Qt's table of connections; the connection itself closes when the last
    // QDBusConnection copy is gone, including the one the Caller holds.
    ~PrivateConnection() { QDBusConnection::disconnectFromBus(name); }
};

} // namespace

std::optional<ActiveFrameOwner> activeFrameOwner(int callTimeoutMs, int budgetMs) {
    const QString address = accessibilityBusAddress(callTimeoutMs);
    if (address.isEmpty()) {
        return std::nullopt;
    }
    // connectToBus returns the existing connection when a name is already in use, so each search
    // needs a name of its own. The atomic counter keeps them distinct across threads too.
    static std::atomic<int> serial{0};
    const QString name = QStringLiteral("talvex-workspace-atspi-%1").arg(serial.fetch_add(1));
    PrivateConnection bus{name, QDBusConnection::connectToBus(address, name)};
    if (!bus.connection.isConnected()) {
        return std::nullopt;
    }
    Caller caller(bus.connection, callTimeoutMs, budgetMs);
    const qint64 ownPid = QCoreApplication::applicationPid();
    const Reference desktop{QStringLiteral("org.a11y.atspi.Registry"),
                            QStringLiteral("/org/a11y/atspi/accessible/root")};
    for (const Reference& application : caller.children(desktop)) {
        const qint64 pid = caller.pidOf(application.service);
        // Skips applications whose process is unknown, and this program's own windows, which are
        // never reported as the active ones.
        if (pid <= 0 || pid == ownPid) {
            continue;
        }
        for (const Reference& frame : caller.children(application)) {
            if (caller.isActive(frame)) {
                // The name is fetched only for the match, which saves a call for each other
                // application. If that call fails, the owner is still returned with its pid and an
                // empty name.
                return ActiveFrameOwner{caller.nameOf(application), pid};
            }
        }
    }
    // No active frame, a silent registry and a spent budget all end here and look the same to the
    // caller.
    return std::nullopt;
}

} // namespace talvex::wayland
