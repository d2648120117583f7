#pragma once

// What every client of the desktop portal here shares: its names on the bus, request and session tokens,
// the path a request's Response comes on, and how a call that never reached a working portal is told to
// the user.

#include "models/ApplicationId.h"

#include <QDBusConnection>
#include <QString>
#include <QVariant>

class QDBusError;

namespace talvex::portalbus {

inline const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
inline const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
inline const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
inline const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");
inline const QString registryInterface = QStringLiteral("org.freedesktop.host.portal.Registry");
inline const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// The name the desktop knows this program by, for a program that is not sandboxed.
inline constexpr const char* applicationId = talvex::applicationId;

// Request and session tokens: unique per connection, so a counter would do; the random part keeps them
// apart from other code of this process that talks to the portal on the same connection.
QString newToken();

// Where the portal puts the Request object of a call made with `token` as its handle_token.
QString requestPath(const QDBusConnection& bus, const QString& token);

// An object path the portal may send as a string (session_handle does).
QString pathOf(const QVariant& value);

// Unanswered, and never starting a portal that is gone.
void sendClose(QDBusConnection& bus, const QString& objectPath, const QString& interface);

// A bound in seconds as the messages show it ("2", "0.5").
QString seconds(int ms);

// The message for a call that never reached a working portal; `noPortal` says what is missing when no
// portal runs at all. Empty when the portal answered, even with an error of its own.
QString unreachableMessage(const QDBusError& error, int boundMs, const QString& noPortal);

} // namespace talvex::portalbus
