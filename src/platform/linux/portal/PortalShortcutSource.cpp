#include "platform/linux/portal/PortalShortcutSource.h"

#include "platform/linux/portal/PortalBus.h"
#include "platform/linux/portal/PortalTriggers.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>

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

using portalbus::pathOf;

const QString shortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

const QString dictateId = QStringLiteral("dictate");
const QString cancelId = QStringLiteral("cancel");
const QString triggerDescriptionKey = QStringLiteral("trigger_description");

const QString otherChoices = QStringLiteral("Use the evdev backend, or a desktop whose portal offers global "
                                            "shortcuts (KDE Plasma 5.27+, GNOME 48+, Hyprland).");

// The message for a call that never reached a working portal; empty when the portal answered (even with
// an error of its own).
QString unreachableMessage(const QDBusError& error, int boundMs) {
    return portalbus::unreachableMessage(
        error, boundMs,
        QStringLiteral("No desktop portal is running, so there are no global shortcuts. ") + otherChoices);
}

QString refusedMessage(uint code) {
    if (code == 1) {
        return QStringLiteral("The shortcut was not bound: the desktop's shortcut dialog was cancelled.");
    }
    return QStringLiteral(
        "The shortcut was not bound: the desktop ended its shortcut dialog without binding it.");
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

} // namespace

HotKey PortalShortcutSource::defaultPortalHotKey() {
    return HotKey{keycodes::space, carbon::control | carbon::command, false, false};
}

PortalShortcutSource::PortalShortcutSource(QDBusConnection bus, PortalBounds bounds)
    : bus_(std::move(bus)), bounds_(bounds) {
    // The desktop's own words for the chord once bound; until then none, so nothing wrong is promised.
    cancel_->setDescriber([this] { return status_ == Status::Bound ? cancelTrigger_ : QString(); });
    qDBusRegisterMetaType<Shortcut>();
    qDBusRegisterMetaType<QList<Shortcut>>();
    releaseGrace_.setSingleShot(true);
    connect(&releaseGrace_, &QTimer::timeout, this, &PortalShortcutSource::releaseIfPressed);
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
        auto call = QDBusMessage::createMethodCall(portalbus::service, portalbus::path,
                                                   portalbus::registryInterface, QStringLiteral("Register"));
        call << QString::fromLatin1(applicationId) << QVariantMap{};
        const QDBusMessage reply = bus_.call(call, QDBus::Block, bounds_.callMs);
        if (const QString message = unreachableMessage(QDBusError(reply), bounds_.callMs);
            !message.isEmpty()) {
            fail(message);
            return false;
        }
        registryAsked_ = true;
    }
    auto call = QDBusMessage::createMethodCall(portalbus::service, portalbus::path,
                                               portalbus::propertiesInterface, QStringLiteral("Get"));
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
            bus_.connect(portalbus::service, portalbus::path, shortcutsInterface, QString::fromLatin1(name),
                         this, slot);
        };
        signal("Activated", SLOT(handleActivated(QDBusMessage)));
        signal("Deactivated", SLOT(handleDeactivated(QDBusMessage)));
        signal("ShortcutsChanged", SLOT(handleShortcutsChanged(QDBusMessage)));
        portalWatcher_ = new QDBusServiceWatcher(portalbus::service, bus_,
                                                 QDBusServiceWatcher::WatchForUnregistration, this);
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
    request(QStringLiteral("CreateSession"), {},
            {{QStringLiteral("session_handle_token"), portalbus::newToken()}}, bounds_.callMs,
            [this](uint code, const QVariantMap& results) { handleCreateSessionResponse(code, results); });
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
    request(
        QStringLiteral("BindShortcuts"),
        {QVariant::fromValue(QDBusObjectPath(session_.path())), QVariant::fromValue(shortcuts), QString()},
        {}, bounds_.dialogAnswerMs,
        [this](uint code, const QVariantMap& results) { handleBindResponse(code, results); });
}

void PortalShortcutSource::request(const QString& method, const QVariantList& arguments,
                                   const QVariantMap& options, int answerMs,
                                   PortalRequest::ResponseHandler onResponse) {
    request_.start(shortcutsInterface, method, arguments, options, bounds_.callMs, answerMs,
                   std::move(onResponse), [this](const PortalRequest::Failure& failure) {
                       closeSession();
                       if (failure.error.type() == QDBusError::NoError) {
                           fail(QStringLiteral("The desktop portal did not answer within %1 s.")
                                    .arg(portalbus::seconds(failure.boundMs)));
                           return;
                       }
                       const QString message = unreachableMessage(failure.error, failure.boundMs);
                       fail(message.isEmpty() ? QStringLiteral("The desktop portal refused the shortcut: %1")
                                                    .arg(failure.error.message())
                                              : message);
                   });
}

void PortalShortcutSource::handleCreateSessionResponse(uint code, const QVariantMap& results) {
    const QString session = pathOf(results.value(QStringLiteral("session_handle")));
    if (code != 0 || session.isEmpty()) {
        closeSession();
        fail(QStringLiteral("The desktop portal refused a global shortcuts session."));
        return;
    }
    session_.open(session, [this] {
        loseSession(QStringLiteral("The desktop closed this program's global shortcuts. They are bound again "
                                   "when the shortcut is next registered."));
    });
    bindShortcuts();
}

// What was bound is what the answer lists, whatever its code: xdg-desktop-portal-gnome 48 answers 2 ("ended
// otherwise") after the user accepted its dialog and the shell grabbed the keys. Only an answer that lists
// nothing is a refusal.
void PortalShortcutSource::handleBindResponse(uint code, const QVariantMap& results) {
    const auto shortcuts = results.value(QStringLiteral("shortcuts"));
    const bool listsShortcuts =
        shortcuts.isValid() && !readShortcuts(shortcuts).value_or(QList<Shortcut>{}).isEmpty();
    if (code != 0 && !listsShortcuts) {
        closeSession();
        fail(refusedMessage(code));
        return;
    }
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
    if (!session_.isOpen() || arguments.size() < 2 || pathOf(arguments.at(0)) != session_.path()) {
        return;
    }
    const QString id = arguments.at(1).toString();
    if (id == cancelId) {
        // A cancel that follows the dictation shortcut's release by a moment was pressed while it was held
        // (KWin ends the held chord first): it cancels that recording, which the release then finds gone.
        cancel_->deliver();
        if (releaseGrace_.isActive()) {
            releaseGrace_.stop();
            releaseIfPressed();
        }
    } else if (id == dictateId && delivering_ && releaseGrace_.isActive()) {
        releaseGrace_.stop(); // pressed again before the grace ended: that release was real
        releaseIfPressed();
        handleActivated(message);
    } else if (id == dictateId && delivering_ && !pressed_) { // some desktops repeat Activated while held
        pressed_ = true;
        if (onKeyDown_) {
            onKeyDown_();
        }
    }
}

void PortalShortcutSource::handleDeactivated(const QDBusMessage& message) {
    const QVariantList arguments = message.arguments();
    if (!session_.isOpen() || arguments.size() < 2 || pathOf(arguments.at(0)) != session_.path()) {
        return;
    }
    if (arguments.at(1).toString() == dictateId && pressed_ && !releaseGrace_.isActive()) {
        if (onReleased_) {
            onReleased_();
        }
        releaseGrace_.start(bounds_.cancelGraceMs);
    }
}

void PortalShortcutSource::handleShortcutsChanged(const QDBusMessage& message) {
    const QVariantList arguments = message.arguments();
    if (!session_.isOpen() || arguments.size() < 2 || pathOf(arguments.at(0)) != session_.path()) {
        return;
    }
    applyShortcuts(arguments.at(1), false);
}

void PortalShortcutSource::closeSession() {
    releaseGrace_.stop();
    request_.cancel(); // dismisses a dialog still open
    session_.close();
    hotKey_.reset();
    pressed_ = false;
    dictateTrigger_.clear();
    cancelTrigger_.clear();
}

// The session is gone on the portal's side: nothing to close, but a held shortcut is let go, so a
// recording never outlives the shortcut that started it.
void PortalShortcutSource::loseSession(const QString& message) {
    releaseIfPressed();
    session_.forget();
    closeSession();
    fail(message);
}

void PortalShortcutSource::releaseIfPressed() {
    releaseGrace_.stop();
    if (!pressed_) {
        return;
    }
    pressed_ = false;
    if (delivering_ && onKeyUp_) {
        onKeyUp_();
    }
}

bool PortalShortcutSource::failedOnTheShortcut() const {
    return status_ == Status::Failed && requested_ && !portaltriggers::preferredTrigger(*requested_);
}

void PortalShortcutSource::fail(const QString& message) {
    lastError_ = message;
    setStatus(Status::Failed);
    if (onFailure_) {
        onFailure_(message);
    }
}

void PortalShortcutSource::setStatus(Status status) {
    const bool recovered = status_ == Status::Failed && status == Status::Bound;
    status_ = status;
    if (onStatusChanged_) {
        onStatusChanged_();
    }
    if (recovered && onFailure_) {
        onFailure_(QString());
    }
}

} // namespace talvex
