#include "platform/linux/portal/PortalRequest.h"

#include "models/Logging.h"
#include "platform/linux/portal/PortalBus.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <utility>

namespace talvex {

namespace {

// RemoteDesktop posts keys; every other request here serves the shortcut.
const QLoggingCategory& categoryOf(const QString& request) {
    return request.startsWith(QLatin1String("RemoteDesktop")) ? lcKeys() : lcShortcut();
}

} // namespace

PortalRequest::PortalRequest(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
    answerTimer_.setSingleShot(true);
    connect(&answerTimer_, &QTimer::timeout, this, [this] {
        const int boundMs = answerMs_;
        qCWarning(categoryOf(request_), "portal %s: no answer within %d ms", qPrintable(request_), boundMs);
        cancel(); // the dialog is dismissed rather than left to answer nobody
        failWith({QDBusError(), boundMs});
    });
}

PortalRequest::~PortalRequest() {
    cancel();
}

// The Response follows the method's reply at once, so it is subscribed to on the path the token predicts
// before calling.
void PortalRequest::start(const QString& interface, const QString& method, const QVariantList& arguments,
                          QVariantMap options, int callMs, int answerMs, ResponseHandler onResponse,
                          FailureHandler onFailure) {
    cancel();
    request_ =
        QString(interface).remove(QStringLiteral("org.freedesktop.portal.")) + QLatin1Char('.') + method;
    qCDebug(categoryOf(request_), "portal %s: asked", qPrintable(request_));
    const QString token = portalbus::newToken();
    options.insert(QStringLiteral("handle_token"), token);
    const QString predicted = portalbus::requestPath(bus_, token);
    onResponse_ = std::move(onResponse);
    onFailure_ = std::move(onFailure);
    answerMs_ = answerMs;
    await(predicted);
    answerTimer_.start(answerMs);

    auto call = QDBusMessage::createMethodCall(portalbus::service, portalbus::path, interface, method);
    call.setArguments(QVariantList(arguments) << options);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, callMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, watcher, predicted, callMs, generation = generation_] {
                watcher->deleteLater();
                if (generation != generation_ || awaited_.isEmpty()) {
                    return; // given up, or already answered
                }
                const QDBusPendingReply<QDBusObjectPath> reply = *watcher;
                if (reply.isError()) {
                    qCWarning(categoryOf(request_), "portal %s: call failed: %s %s", qPrintable(request_),
                              qPrintable(reply.error().name()), qPrintable(reply.error().message()));
                    cancel();
                    failWith({reply.error(), callMs});
                    return;
                }
                // Portals older than the handle token choose the path themselves; the answer timer bounds
                // the case where the Response went out before this subscription.
                if (const QString actual = reply.value().path(); actual != predicted) {
                    await(actual);
                }
            });
}

void PortalRequest::cancel() {
    if (!awaited_.isEmpty()) {
        portalbus::sendClose(bus_, awaited_, portalbus::requestInterface);
    }
    stop();
}

void PortalRequest::await(const QString& requestPath) {
    if (!awaited_.isEmpty()) {
        bus_.disconnect(portalbus::service, awaited_, portalbus::requestInterface, QStringLiteral("Response"),
                        this, SLOT(handleResponse(QDBusMessage)));
    }
    awaited_ = requestPath;
    bus_.connect(portalbus::service, requestPath, portalbus::requestInterface, QStringLiteral("Response"),
                 this, SLOT(handleResponse(QDBusMessage)));
}

void PortalRequest::stop() {
    ++generation_;
    answerTimer_.stop();
    if (awaited_.isEmpty()) {
        return;
    }
    bus_.disconnect(portalbus::service, awaited_, portalbus::requestInterface, QStringLiteral("Response"),
                    this, SLOT(handleResponse(QDBusMessage)));
    awaited_.clear();
}

void PortalRequest::handleResponse(const QDBusMessage& message) {
    const QVariantList arguments = message.arguments();
    if (awaited_.isEmpty() || message.path() != awaited_ || arguments.size() < 2) {
        return;
    }
    const uint code = arguments.at(0).toUInt();
    const auto results = qdbus_cast<QVariantMap>(arguments.at(1));
    // 0 granted, 1 dismissed by the user, 2 ended otherwise (which GNOME 48 also says for a bind that
    // worked).
    qCInfo(categoryOf(request_), "portal %s: response %u", qPrintable(request_), code);
    stop();
    onFailure_ = nullptr;
    // Taken out first: the handler may start the next request on this object.
    if (const ResponseHandler handler = std::exchange(onResponse_, nullptr)) {
        handler(code, results);
    }
}

void PortalRequest::failWith(const Failure& failure) {
    onResponse_ = nullptr;
    if (const FailureHandler handler = std::exchange(onFailure_, nullptr)) {
        handler(failure);
    }
}

} // namespace talvex
