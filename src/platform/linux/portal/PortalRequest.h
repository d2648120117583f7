#pragma once

// One call of a portal method that answers through an org.freedesktop.portal.Request: the call itself
// and the awaited Response are each bounded, and exactly one handler learns how it ended.

#include <QDBusConnection>
#include <QDBusError>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

#include <functional>

class QDBusMessage;

namespace talvex {

// How long a portal client waits.
struct PortalBounds {
    int callMs = 2000;           // each method call, and the answers no person has to give
    int dialogAnswerMs = 120000; // the desktop's dialog: a person is choosing
    // How long the shortcut's release waits for a cancel: KWin ends a held chord 1 ms before it reports
    // the cancel chord pressed over it.
    int cancelGraceMs = 100;
};

class PortalRequest : public QObject {
    Q_OBJECT

public:
    struct Failure {
        QDBusError error; // the call's error; no error when the Response did not come within its bound
        int boundMs = 0;  // the bound that ran out, or the call's bound
    };
    using ResponseHandler = std::function<void(uint code, const QVariantMap& results)>;
    using FailureHandler = std::function<void(const Failure& failure)>;

    explicit PortalRequest(QDBusConnection bus, QObject* parent = nullptr);
    ~PortalRequest() override;

    PortalRequest(const PortalRequest&) = delete;
    PortalRequest& operator=(const PortalRequest&) = delete;

    // Calls `method` of `interface` on the portal with the arguments followed by the options, to which a
    // handle_token is added. Later exactly one handler runs, unless the request is cancelled or started
    // anew before; a handler may start the next request. A request still open is cancelled first.
    void start(const QString& interface, const QString& method, const QVariantList& arguments,
               QVariantMap options, int callMs, int answerMs, ResponseHandler onResponse,
               FailureHandler onFailure);
    // Closes a request still open, which dismisses a dialog it showed; no handler runs.
    void cancel();
    bool isPending() const { return !awaited_.isEmpty(); }

private Q_SLOTS:
    void handleResponse(const QDBusMessage& message);

private:
    void await(const QString& requestPath);
    void stop();
    void failWith(const Failure& failure);

    QDBusConnection bus_;
    QTimer answerTimer_;
    QString awaited_;
    quint64 generation_ = 0; // replies to a request given up are dropped
    int answerMs_ = 0;
    ResponseHandler onResponse_;
    FailureHandler onFailure_;
    QString request_; // "Interface.Method", for the log
};

} // namespace talvex
