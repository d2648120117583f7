#include "platform/linux/portal/PortalShortcutSource.h"

#include "platform/linux/portal/PortalTriggers.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QRandomGenerator>

namespace talvex::portaldbus {

// One element of the portal's a(sa{sv}) shortcut lists.
struct Shortcut {
    QString id;
    QVariantMap options;
};

QDBusArgument& operator<<(QDBusArgument& argument, const Shortcut& shortcut) {
    argument.beginStructure();
    argument << shortcut.id << shortcut.options;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, Shortcut& shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.options;
    argument.endStructure();
    return argument;
}

} // namespace talvex::portaldbus

Q_DECLARE_METATYPE(talvex::portaldbus::Shortcut)

namespace talvex {

namespace {

using portaldbus::Shortcut;

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString shortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString sessionInterface = QStringLiteral("org.freedesktop.portal.Session");
const QString registryInterface = QStringLiteral("org.freedesktop.host.portal.Registry");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

const QString dictateId = QStringLiteral("dictate");
const QString cancelId = QStringLiteral("cancel");
const QString triggerDescriptionKey = QStringLiteral("trigger_description");

const QString otherChoices = QStringLiteral("Use the evdev backend, or a desktop whose portal offers global "
                                            "shortcuts (KDE Plasma 5.27+, GNOME 48+, Hyprland).");

QString seconds(int ms) {
    return QString::number(ms / 1000.0);
}

// The message for a call that never reached a working portal; empty when the portal answered (even with
// an error of its own).
QString unreachableMessage(const QDBusError& error, int boundMs) {
    switch (error.type()) {
    case QDBusError::NoError:
        return {};
    case QDBusError::ServiceUnknown:
        return QStringLiteral("No desktop portal is running, so there are no global shortcuts. ") +
               otherChoices;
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

QString refusedMessage(uint code) {
    if (code == 1) {
        return QStringLiteral("The shortcut was not bound: the desktop's shortcut dialog was cancelled.");
    }
    return QStringLiteral(
        "The shortcut was not bound: the desktop ended its shortcut dialog without binding it.");
}

QString pathOf(const QVariant& value) {
    if (value.userType() == qMetaTypeId<QDBusObjectPath>()) {
        return value.value<QDBusObjectPath>().path();
    }
    return value.toString(); // the portal sends the session handle as a string
}

std::optional<QList<Shortcut>> readShortcuts(const QVariant& value) {
    if (value.userType() != qMetaTypeId<QDBusArgument>()) {
        return std::nullopt;
    }
    const auto argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("a(sa{sv})")) {
        return std::nullopt;
    }
    QList<Shortcut> shortcuts;
    argument >> shortcuts;
    return shortcuts;
}

// Request and session tokens: unique per connection, so a counter would do; the random part keeps them
// apart from other code of this process that talks to the portal on the same connection.
QString newToken() {
    static quint32 counter = 0;
    return QStringLiteral("talvex%1_%2")
        .arg(++counter)
        .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
}

} // namespace

PortalShortcutSource::PortalShortcutSource(QDBusConnection bus, PortalBounds bounds)
    : bus_(std::move(bus)), bounds_(bounds) {
    // The desktop's own words for the chord once bound; until then none, so nothing wrong is promised.
    cancel_->setDescriber([this] { return status_ == Status::Bound ? cancelTrigger_ : QString(); });
    qDBusRegisterMetaType<Shortcut>();
    qDBusRegisterMetaType<QList<Shortcut>>();
    answerTimer_.setSingleShot(true);
    connect(&answerTimer_, &QTimer::timeout, this, [this] {
        const int boundMs = step_ == Step::BindShortcuts ? bounds_.bindAnswerMs : bounds_.callMs;
        closeSession();
        fail(QStringLiteral("The desktop portal did not answer within %1 s.").arg(seconds(boundMs)));
    });
}

PortalShortcutSource::~PortalShortcutSource() {
    closeSession();
}

void PortalShortcutSource::setHandlers(std::function<void()> onKeyDown, std::function<void()> onKeyUp) {
    onKeyDown_ = std::move(onKeyDown);
    onKeyUp_ = std::move(onKeyUp);
}

bool PortalShortcutSource::registerHotKey(const HotKey& hotKey) {
    requested_ = hotKey;
    delivering_ = false;
    pressed_ = false;
    if (!portaltriggers::preferredTrigger(hotKey)) {
        closeSession();
        fail(portaltriggers::unbindableMessage(hotKey));
        return false;
    }
    if (hotKey_ == hotKey && (status_ == Status::Bound || status_ == Status::Binding)) {
        delivering_ = true;
        return true;
    }
    closeSession();
    if (!reachPortal()) {
        return false;
    }
    hotKey_ = hotKey;
    delivering_ = true;
    lastError_.clear();
    setStatus(Status::Binding);
    createSession();
    return true;
}

void PortalShortcutSource::retry() {
    if (status_ == Status::Failed && requested_) {
        const HotKey hotKey = *requested_;
        registerHotKey(hotKey);
    }
}

void PortalShortcutSource::unregister() {
    delivering_ = false;
    pressed_ = false;
}

// Both calls block for at most their bound and run no event loop, so nothing re-enters this object.
bool PortalShortcutSource::reachPortal() {
    if (!bus_.isConnected()) {
        fail(QStringLiteral("There is no D-Bus session bus, so the desktop portal cannot be reached."));
        return false;
    }
    // Must come before any other call of this connection to the portal, which then names this program by
    // the application id rather than by the unit or desktop entry it was started from. Portals without
    // the registry answer with an error, which changes nothing.
    if (!registryAsked_) {
        auto call = QDBusMessage::createMethodCall(portalService, portalPath, registryInterface,
                                                   QStringLiteral("Register"));
        call << QString::fromLatin1(applicationId) << QVariantMap{};
        const QDBusMessage reply = bus_.call(call, QDBus::Block, bounds_.callMs);
        if (const QString message = unreachableMessage(QDBusError(reply), bounds_.callMs);
            !message.isEmpty()) {
            fail(message);
            return false;
        }
        registryAsked_ = true;
    }
    auto call =
        QDBusMessage::createMethodCall(portalService, portalPath, propertiesInterface, QStringLiteral("Get"));
    call << shortcutsInterface << QStringLiteral("version");
    const QDBusMessage reply = bus_.call(call, QDBus::Block, bounds_.callMs);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        const QString message = unreachableMessage(QDBusError(reply), bounds_.callMs);
        fail(message.isEmpty()
                 ? QStringLiteral("The desktop portal does not offer global shortcuts. ") + otherChoices
                 : message);
        return false;
    }
    if (portalWatcher_ == nullptr) {
        const auto signal = [this](const char* name, const char* slot) {
            bus_.connect(portalService, portalPath, shortcutsInterface, QString::fromLatin1(name), this,
                         slot);
        };
        signal("Activated", SLOT(handleActivated(QDBusMessage)));
        signal("Deactivated", SLOT(handleDeactivated(QDBusMessage)));
        signal("ShortcutsChanged", SLOT(handleShortcutsChanged(QDBusMessage)));
        portalWatcher_ =
            new QDBusServiceWatcher(portalService, bus_, QDBusServiceWatcher::WatchForUnregistration, this);
        connect(portalWatcher_, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
            if (hotKey_) {
                loseSession(
                    QStringLiteral("The desktop portal stopped. The shortcut is bound again when it is "
                                   "next registered."));
            }
        });
    }
    return true;
}

void PortalShortcutSource::createSession() {
    const QString token = newToken();
    const QVariantMap options{{QStringLiteral("handle_token"), token},
                              {QStringLiteral("session_handle_token"), newToken()}};
    request(Step::CreateSession, QStringLiteral("CreateSession"), {options}, token, bounds_.callMs);
}

void PortalShortcutSource::bindShortcuts() {
    QVariantMap dictate{
        {QStringLiteral("description"), QStringLiteral("Hold to dictate")},
        {QStringLiteral("preferred_trigger"), portaltriggers::preferredTrigger(*hotKey_).value()}};
    QVariantMap cancel{{QStringLiteral("description"), QStringLiteral("Cancel dictation")}};
    if (const QString trigger = portaltriggers::cancelTrigger(*hotKey_); !trigger.isEmpty()) {
        cancel.insert(QStringLiteral("preferred_trigger"), trigger);
    }
    const QList<Shortcut> shortcuts{{dictateId, dictate}, {cancelId, cancel}};
    const QString token = newToken();
    request(Step::BindShortcuts, QStringLiteral("BindShortcuts"),
            {QVariant::fromValue(QDBusObjectPath(sessionPath_)), QVariant::fromValue(shortcuts), QString(),
             QVariantMap{{QStringLiteral("handle_token"), token}}},
            token, bounds_.bindAnswerMs);
}

// The Response follows the method's reply at once, so it is subscribed to on the path the token predicts
// before calling.
void PortalShortcutSource::request(Step step, const QString& method, QVariantList arguments,
                                   const QString& token, int answerMs) {
    const QString predicted = requestPath(token);
    awaitResponse(predicted);
    step_ = step;
    answerTimer_.start(answerMs);
    auto call = QDBusMessage::createMethodCall(portalService, portalPath, shortcutsInterface, method);
    call.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, bounds_.callMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, watcher, predicted, attempt = attempt_] {
                watcher->deleteLater();
                if (attempt != attempt_ || pendingRequest_ != predicted) {
                    return; // given up, or already answered
                }
                const QDBusPendingReply<QDBusObjectPath> reply = *watcher;
                if (reply.isError()) {
                    const QString message = unreachableMessage(reply.error(), bounds_.callMs);
                    closeSession();
                    fail(message.isEmpty() ? QStringLiteral("The desktop portal refused the shortcut: %1")
                                                 .arg(reply.error().message())
                                           : message);
                    return;
                }
                // Portals older than the handle token choose the path themselves; the answer timer bounds the
                // case where the Response went out before this subscription.
                if (const QString actual = reply.value().path(); actual != predicted) {
                    awaitResponse(actual);
                }
            });
}

void PortalShortcutSource::awaitResponse(const QString& requestPath) {
    if (!pendingRequest_.isEmpty()) {
        bus_.disconnect(portalService, pendingRequest_, requestInterface, QStringLiteral("Response"), this,
                        SLOT(handleResponse(QDBusMessage)));
    }
    pendingRequest_ = requestPath;
    bus_.connect(portalService, requestPath, requestInterface, QStringLiteral("Response"), this,
                 SLOT(handleResponse(QDBusMessage)));
}

void PortalShortcutSource::stopAwaitingResponse() {
    answerTimer_.stop();
    if (pendingRequest_.isEmpty()) {
        return;
    }
    bus_.disconnect(portalService, pendingRequest_, requestInterface, QStringLiteral("Response"), this,
                    SLOT(handleResponse(QDBusMessage)));
    pendingRequest_.clear();
}

void PortalShortcutSource::handleResponse(const QDBusMessage& message) {
    const QVariantList arguments = message.arguments();
    if (message.path() != pendingRequest_ || arguments.size() < 2) {
        return;
    }
    const uint code = arguments.at(0).toUInt();
    const auto results = qdbus_cast<QVariantMap>(arguments.at(1));
    const Step step = step_;
    stopAwaitingResponse();
    step_ = Step::None;
    if (step == Step::CreateSession) {
        handleCreateSessionResponse(code, results);
    } else if (step == Step::BindShortcuts) {
        handleBindResponse(code, results);
    }
}

void PortalShortcutSource::handleCreateSessionResponse(uint code, const QVariantMap& results) {
    const QString session = pathOf(results.value(QStringLiteral("session_handle")));
    if (code != 0 || session.isEmpty()) {
        closeSession();
        fail(QStringLiteral("The desktop portal refused a global shortcuts session."));
        return;
    }
    sessionPath_ = session;
    bus_.connect(portalService, sessionPath_, sessionInterface, QStringLiteral("Closed"), this,
                 SLOT(handleSessionClosed(QDBusMessage)));
    bindShortcuts();
}

void PortalShortcutSource::handleBindResponse(uint code, const QVariantMap& results) {
    if (code != 0) {
        closeSession();
        fail(refusedMessage(code));
        return;
    }
    const auto shortcuts = results.value(QStringLiteral("shortcuts"));
    if (!shortcuts.isValid()) {
        setStatus(Status::Bound); // a portal that does not say how the shortcuts are triggered
        return;
    }
    applyShortcuts(shortcuts, true);
}

// The bind answer lists every shortcut; a change lists those that changed. A dictation shortcut with an
// empty trigger description is one the user left or made unassigned in the desktop's settings.
void PortalShortcutSource::applyShortcuts(const QVariant& shortcuts, bool isBindAnswer) {
    const auto list = readShortcuts(shortcuts);
    std::optional<bool> dictateAssigned;
    for (const Shortcut& shortcut : list.value_or(QList<Shortcut>{})) {
        const QString trigger = shortcut.options.value(triggerDescriptionKey).toString();
        if (shortcut.id == dictateId) {
            dictateTrigger_ = trigger;
            dictateAssigned = !shortcut.options.contains(triggerDescriptionKey) || !trigger.isEmpty();
        } else if (shortcut.id == cancelId) {
            cancelTrigger_ = trigger;
        }
    }
    if (!dictateAssigned && isBindAnswer) {
        closeSession();
        fail(QStringLiteral("The desktop did not bind the dictation shortcut."));
    } else if (dictateAssigned == false) {
        releaseIfPressed();
        fail(
            QStringLiteral("The dictation shortcut has no keys in the desktop's shortcut settings. Assign it "
                           "keys there, or record the shortcut again."));
    } else if (dictateAssigned) {
        lastError_.clear();
        setStatus(Status::Bound);
    } else {
        setStatus(status_); // only the cancel shortcut changed
    }
}

void PortalShortcutSource::handleActivated(const QDBusMessage& message) {
    const QVariantList arguments = message.arguments();
    if (sessionPath_.isEmpty() || arguments.size() < 2 || pathOf(arguments.at(0)) != sessionPath_) {
        return;
    }
    const QString id = arguments.at(1).toString();
    if (id == cancelId) {
        cancel_->deliver();
    } else if (id == dictateId && delivering_ && !pressed_) { // some desktops repeat Activated while held
        pressed_ = true;
        if (onKeyDown_) {
            onKeyDown_();
        }
    }
}

void PortalShortcutSource::handleDeactivated(const QDBusMessage& message) {
    const QVariantList arguments = message.arguments();
    if (sessionPath_.isEmpty() || arguments.size() < 2 || pathOf(arguments.at(0)) != sessionPath_) {
        return;
    }
    if (arguments.at(1).toString() == dictateId) {
        releaseIfPressed();
    }
}

void PortalShortcutSource::handleShortcutsChanged(const QDBusMessage& message) {
    const QVariantList arguments = message.arguments();
    if (sessionPath_.isEmpty() || arguments.size() < 2 || pathOf(arguments.at(0)) != sessionPath_) {
        return;
    }
    applyShortcuts(arguments.at(1), false);
}

void PortalShortcutSource::handleSessionClosed(const QDBusMessage& message) {
    if (message.path() == sessionPath_) {
        loseSession(QStringLiteral("The desktop closed this program's global shortcuts. They are bound again "
                                   "when the shortcut is next registered."));
    }
}

void PortalShortcutSource::closeSession() {
    ++attempt_;
    if (!pendingRequest_.isEmpty()) { // dismisses a dialog still open
        sendClose(pendingRequest_, requestInterface);
    }
    stopAwaitingResponse();
    step_ = Step::None;
    if (!sessionPath_.isEmpty()) {
        bus_.disconnect(portalService, sessionPath_, sessionInterface, QStringLiteral("Closed"), this,
                        SLOT(handleSessionClosed(QDBusMessage)));
        sendClose(sessionPath_, sessionInterface);
        sessionPath_.clear();
    }
    hotKey_.reset();
    pressed_ = false;
    dictateTrigger_.clear();
    cancelTrigger_.clear();
}

// The session is gone on the portal's side: nothing to close, but a held shortcut is let go, so a
// recording never outlives the shortcut that started it.
void PortalShortcutSource::loseSession(const QString& message) {
    releaseIfPressed();
    if (!sessionPath_.isEmpty()) {
        bus_.disconnect(portalService, sessionPath_, sessionInterface, QStringLiteral("Closed"), this,
                        SLOT(handleSessionClosed(QDBusMessage)));
        sessionPath_.clear();
    }
    closeSession();
    fail(message);
}

void PortalShortcutSource::releaseIfPressed() {
    if (!pressed_) {
        return;
    }
    pressed_ = false;
    if (delivering_ && onKeyUp_) {
        onKeyUp_();
    }
}

void PortalShortcutSource::fail(const QString& message) {
    lastError_ = message;
    setStatus(Status::Failed);
    if (onFailure_) {
        onFailure_(message);
    }
}

void PortalShortcutSource::setStatus(Status status) {
    status_ = status;
    if (onStatusChanged_) {
        onStatusChanged_();
    }
}

// Unanswered, and never starting a portal that is gone.
void PortalShortcutSource::sendClose(const QString& path, const QString& interface) {
    auto call = QDBusMessage::createMethodCall(portalService, path, interface, QStringLiteral("Close"));
    call.setAutoStartService(false);
    bus_.send(call);
}

QString PortalShortcutSource::requestPath(const QString& token) const {
    QString sender = bus_.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return portalPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
}

} // namespace talvex
