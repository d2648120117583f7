/*
 * Posts keystrokes through the desktop portal's RemoteDesktop interface. start() begins a chain of
 * asynchronous steps: register the application id, read the version, create a session, select the
 * keyboard and start the session, each step begun from the answer to the one before, until the
 * status is Granted. From then on postKey() and typeText() send key symbols with blocking calls.
 * attempt_ lets late bus answers be recognised and dropped, and heldModifiers_ records what must
 * be let go of before the session closes. A failed step closes what was opened before it reports
 * the failure.
 */
#include "platform/linux/portal/PortalKeystrokePoster.h"

#include "models/HotKey.h"
#include "platform/linux/portal/PortalBus.h"
#include "platform/linux/portal/PortalKeysyms.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

namespace talvex {

namespace {

const QString remoteDesktopInterface = QStringLiteral("org.freedesktop.portal.RemoteDesktop");

// A bit in the portal's mask of device types: sent as the types wanted, and tested against the
// devices granted in the answer to Start.
constexpr uint keyboardDevice = 1;
constexpr uint persistUntilRevoked = 2;
constexpr uint firstVersionThatPersists = 2;

const QString whoHasIt = QStringLiteral("GNOME and KDE Plasma offer it (xdg-desktop-portal-gnome, "
                                        "xdg-desktop-portal-kde); wlroots desktops such as sway do not.");

QString noPortal() {
    return QStringLiteral("No desktop portal is running, so keystrokes cannot be posted through the "
                          "RemoteDesktop portal. ") +
           whoHasIt;
}

} // namespace

// Members are initialised in the order the class declares them, so bus_ has to be declared before
// request_, which is built from it. The parameter has been moved from by then and cannot serve
// instead.
PortalKeystrokePoster::PortalKeystrokePoster(QDBusConnection bus, PortalBounds bounds)
    : bus_(std::move(bus)), bounds_(bounds), request_(bus_) {}

PortalKeystrokePoster::~PortalKeystrokePoster() {
    // closeSession() sets no status itself. Going through fail() here would run the status handler
    // on an object that is being destroyed.
    closeSession();
}

void PortalKeystrokePoster::start() {
    // Asking again while an attempt runs or the permission is held changes nothing, so a dialog in
    // progress is not disturbed. After a failure the same call begins a new attempt.
    if (status_ == Status::Connecting || status_ == Status::Granted) {
        return;
    }
    // Clears away what an earlier attempt left and raises attempt_, so the callbacks below capture
    // the number of the new attempt.
    closeSession();
    if (!bus_.isConnected()) {
        fail(QStringLiteral("There is no D-Bus session bus, so the desktop portal cannot be reached."));
        return;
    }
    lastError_.clear();
    setStatus(Status::Connecting);
    if (registryAsked_) {
        readVersion();
        return;
    }
    // Must come before any other call of this connection to the portal, which then names this program by
    // the application id (its stored permissions are kept under that name). Portals without the registry
    // answer with an error, which changes nothing.
    auto call = QDBusMessage::createMethodCall(portalbus::service, portalbus::path,
                                               portalbus::registryInterface, QStringLiteral("Register"));
    call << QString::fromLatin1(portalbus::applicationId) << QVariantMap{};
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, bounds_.callMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, attempt = attempt_] {
        watcher->deleteLater();
        // closeSession() raises attempt_, so an answer to a closed attempt no longer matches. A
        // call made as attempt 3 and answered after a close finds 4 here and must not move the new
        // attempt forward.
        if (attempt != attempt_) {
            return;
        }
        const QDBusPendingReply<> reply = *watcher;
        if (const QString message = portalbus::unreachableMessage(reply.error(), bounds_.callMs, noPortal());
            !message.isEmpty()) {
            fail(message);
            return;
        }
        // Set only once the portal has answered, so an attempt that timed out here registers again
        // next time. An error of the portal's own counts as an answer.
        registryAsked_ = true;
        readVersion();
    });
}

// Version 1 refuses the persistence options outright, so they go only to a portal that names a later one.
void PortalKeystrokePoster::readVersion() {
    auto call = QDBusMessage::createMethodCall(portalbus::service, portalbus::path,
                                               portalbus::propertiesInterface, QStringLiteral("Get"));
    call << remoteDesktopInterface << QStringLiteral("version");
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, bounds_.callMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, attempt = attempt_] {
        watcher->deleteLater();
        if (attempt != attempt_) {
            return;
        }
        const QDBusPendingReply<QDBusVariant> reply = *watcher;
        // Unlike in the registration step, an error of the portal's own is final here: without the
        // version property there is no RemoteDesktop interface to go on with.
        if (reply.isError()) {
            const QString message = portalbus::unreachableMessage(reply.error(), bounds_.callMs, noPortal());
            fail(message.isEmpty() ? QStringLiteral("The desktop portal does not offer remote control of the "
                                                    "keyboard (RemoteDesktop). ") +
                                         whoHasIt
                                   : message);
            return;
        }
        // A value that is no number converts to 0, which lies below firstVersionThatPersists, so
        // the persistence options are then left out.
        version_ = reply.value().variant().toUInt();
        // Made once and kept for later attempts, since a second watcher would run the handler
        // twice for one stop.
        if (portalWatcher_ == nullptr) {
            portalWatcher_ = new QDBusServiceWatcher(portalbus::service, bus_,
                                                     QDBusServiceWatcher::WatchForUnregistration, this);
            connect(portalWatcher_, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
                // The portal can also stop while nothing is under way; an earlier failure then
                // keeps its message and status.
                if (status_ == Status::Connecting || status_ == Status::Granted) {
                    loseSession(QStringLiteral("The desktop portal stopped, so keystrokes cannot be posted. "
                                               "Asking for the permission again sets them up anew."));
                }
            });
        }
        createSession();
    });
}

void PortalKeystrokePoster::createSession() {
    request_.start(
        remoteDesktopInterface, QStringLiteral("CreateSession"), {},
        {{QStringLiteral("session_handle_token"), portalbus::newToken()}}, bounds_.callMs, bounds_.callMs,
        [this](uint code, const QVariantMap& results) {
            const QString session = portalbus::pathOf(results.value(QStringLiteral("session_handle")));
            // A response without a session path is treated as a refusal even with code 0, because
            // the later calls all have to name the session.
            if (code != 0 || session.isEmpty()) {
                closeSession();
                fail(QStringLiteral("The desktop portal refused a remote desktop session."));
                return;
            }
            // The session is opened before selectDevices() runs, which reads its path. The
            // callback covers the desktop ending the session on its own, possibly long after the
            // permission was given.
            session_.open(session, [this] {
                loseSession(
                    QStringLiteral("The desktop ended this program's remote control, so keystrokes "
                                   "cannot be posted. Asking for the permission again sets it up anew."));
            });
            selectDevices();
        },
        [this](const PortalRequest::Failure& failure) { failRequest(failure); });
}

// Asks for the keyboard alone. If the portal can persist permissions, it also asks to keep this
// one and offers the token from an earlier session, which may spare the user the dialog.
void PortalKeystrokePoster::selectDevices() {
    QVariantMap options{{QStringLiteral("types"), keyboardDevice}};
    if (version_ >= firstVersionThatPersists) {
        options.insert(QStringLiteral("persist_mode"), persistUntilRevoked);
        if (!restoreToken_.isEmpty()) {
            options.insert(QStringLiteral("restore_token"), restoreToken_);
            // Tells handleStartResponse() that the stored token is used up, even if the answer
            // brings no new one.
            restoreTokenSent_ = true;
        }
    }
    request_.start(
        remoteDesktopInterface, QStringLiteral("SelectDevices"),
        {QVariant::fromValue(QDBusObjectPath(session_.path()))}, options, bounds_.callMs, bounds_.callMs,
        [this](uint code, const QVariantMap&) {
            if (code != 0) {
                // Start has not been called yet, so the stored token stays: closeSession() clears
                // only the mark that it was sent, and the next attempt offers it again.
                closeSession();
                fail(QStringLiteral("The desktop portal refused to select the keyboard for remote control."));
                return;
            }
            startSession();
        },
        [this](const PortalRequest::Failure& failure) { failRequest(failure); });
}

// The last step of the chain and the one that may show the dialog, hence the separate
// dialogAnswerMs bound where the other requests use callMs twice.
void PortalKeystrokePoster::startSession() {
    request_.start(
        remoteDesktopInterface, QStringLiteral("Start"),
        {QVariant::fromValue(QDBusObjectPath(session_.path())), QString()}, {}, bounds_.callMs,
        bounds_.dialogAnswerMs,
        [this](uint code, const QVariantMap& results) { handleStartResponse(code, results); },
        [this](const PortalRequest::Failure& failure) { failRequest(failure); });
}

void PortalKeystrokePoster::handleStartResponse(uint code, const QVariantMap& results) {
    // A restore token is good for one session: the one sent is spent whatever the answer, and only the
    // one handed back opens the next without the dialog.
    const QString token = results.value(QStringLiteral("restore_token")).toString();
    // This has to come before the branches below, as closeSession() clears restoreTokenSent_. If a
    // token was sent and none came back, restoreToken_ becomes empty and the handler is told so,
    // which keeps a spent token from being stored. If none was sent and none came back, nothing
    // changes.
    if (!token.isEmpty() || restoreTokenSent_) {
        restoreToken_ = token;
        restoreTokenSent_ = false;
        if (onRestoreToken_) {
            onRestoreToken_(restoreToken_);
        }
    }
    if (code == 1) {
        closeSession();
        fail(QStringLiteral("Keystrokes were not allowed: the desktop's remote control dialog was cancelled. "
                            "Asking for the permission again shows it again."));
        return;
    }
    if (code != 0) {
        closeSession();
        fail(QStringLiteral("Keystrokes were not allowed: the desktop ended its remote control dialog "
                            "without allowing them."));
        return;
    }
    // The answer is a bit mask: 3 contains the keyboard bit, 2 does not. A missing entry reads as
    // 0 and is refused as well.
    if ((results.value(QStringLiteral("devices")).toUInt() & keyboardDevice) == 0) {
        closeSession();
        fail(QStringLiteral("The desktop allowed remote control without the keyboard, so keystrokes cannot "
                            "be posted. Allow the keyboard when asked again."));
        return;
    }
    lastError_.clear();
    setStatus(Status::Granted);
}

void PortalKeystrokePoster::failRequest(const PortalRequest::Failure& failure) {
    closeSession();
    // NoError marks a request whose time ran out without an error from the bus.
    // unreachableMessage() returns nothing for it, so the text is made here from the bound that
    // was exceeded.
    if (failure.error.type() == QDBusError::NoError) {
        fail(QStringLiteral("The desktop portal did not answer within %1 s.")
                 .arg(portalbus::seconds(failure.boundMs)));
        return;
    }
    const QString message = portalbus::unreachableMessage(failure.error, failure.boundMs, noPortal());
    fail(message.isEmpty() ? QStringLiteral("The desktop portal refused remote control of the keyboard: %1")
                                 .arg(failure.error.message())
                           : message);
}

// Gives the reason of the last failure when there is one, so a caller that posts after a lost
// session learns why. In other states it says that the permission is still to be given.
Error PortalKeystrokePoster::notGranted() const {
    if (status_ == Status::Failed && !lastError_.isEmpty()) {
        return Error::platform(lastError_);
    }
    return Error::platform(QStringLiteral("Keystrokes need the desktop's permission (the RemoteDesktop "
                                          "portal's dialog), which has not been given yet."));
}

// Each call waits for the portal's reply, bounded, running no event loop: the keys arrive in order and a
// portal that hung ends the posting instead of queueing keys it would send later.
Result<void> PortalKeystrokePoster::notifyKeysym(std::uint32_t keysym, bool pressed) {
    // A failed keystroke closes the session, so later ones stop here without another wait on the
    // bus.
    if (!session_.isOpen()) {
        return notGranted();
    }
    auto call = QDBusMessage::createMethodCall(portalbus::service, portalbus::path, remoteDesktopInterface,
                                               QStringLiteral("NotifyKeyboardKeysym"));
    // QtDBus derives the D-Bus signature from the C++ types, so the casts matter: the key symbol
    // goes out as a signed integer and the state as an unsigned one.
    call << QVariant::fromValue(QDBusObjectPath(session_.path())) << QVariantMap{} << int(keysym)
         << uint(pressed ? 1 : 0);
    const QDBusMessage reply = bus_.call(call, QDBus::Block, bounds_.callMs);
    if (reply.type() == QDBusMessage::ReplyMessage) {
        return {};
    }
    const QDBusError error(reply);
    QString message = portalbus::unreachableMessage(error, bounds_.callMs, noPortal());
    if (message.isEmpty()) {
        message = QStringLiteral("The desktop portal refused a keystroke: %1").arg(error.message());
    }
    // One failed keystroke ends the whole session. Closing comes first, while the held modifiers
    // can still be released through it; callers can then simply return the error, with nothing
    // left to undo.
    closeSession();
    fail(message);
    return Error::platform(message);
}

// A key press first brings the held modifiers in line with modifierFlags and then presses the key.
// A key release lets go of the key and then of the modifiers still held, without looking at
// modifierFlags.
Result<void> PortalKeystrokePoster::postKey(std::uint32_t keyCode, std::uint64_t modifierFlags,
                                            bool keyDown) {
    if (status_ != Status::Granted) {
        return notGranted();
    }
    const std::optional<std::uint32_t> keysym = portalkeys::keysymForKeyCode(keyCode);
    if (!keysym) {
        return Error::platform(QStringLiteral("The key has no key symbol the desktop portal could post."));
    }
    if (!keyDown) {
        if (auto released = notifyKeysym(*keysym, false); !released) {
            return released;
        }
        // Modifiers go up in the reverse of the order in which the press loop below walks the
        // table, so the last one pressed is the first released.
        for (auto it = portalkeys::modifierKeys.rbegin(); it != portalkeys::modifierKeys.rend(); ++it) {
            if ((heldModifiers_ & it->flag) == 0) {
                continue;
            }
            // Cleared before the call, so if the release fails, closeSession() does not send it a
            // second time.
            heldModifiers_ &= ~it->flag;
            if (auto released = notifyKeysym(it->keysym, false); !released) {
                return released;
            }
        }
        return {};
    }
    for (const portalkeys::ModifierKey& modifier : portalkeys::modifierKeys) {
        const bool wanted = (modifierFlags & modifier.flag) != 0;
        const bool held = (heldModifiers_ & modifier.flag) != 0;
        // Only differences are sent. With control held and shift wanted, control goes up and shift
        // goes down; a modifier both held and wanted causes no call.
        if (wanted == held) {
            continue;
        }
        // Counted as held before the press goes out, so a failure lets go of it too.
        heldModifiers_ ^= modifier.flag;
        if (auto changed = notifyKeysym(modifier.keysym, wanted); !changed) {
            return changed;
        }
    }
    return notifyKeysym(*keysym, true);
}

Result<void> PortalKeystrokePoster::typeText(const QString& text) {
    if (status_ != Status::Granted) {
        return notGranted();
    }
    const auto strokes = portalkeys::strokesFor(text);
    // The whole text is turned into strokes before the first key goes out, so text that cannot be
    // converted posts nothing rather than a part.
    if (!strokes) {
        return strokes.error();
    }
    for (const portalkeys::Stroke& stroke : strokes.value()) {
        // Shift is handled per stroke: one stroke with shift and one without go out as shift down,
        // key down, key up, shift up, key down, key up. The flag is set before the press, so that
        // a failure releases shift too.
        if (stroke.shift && (heldModifiers_ & eventflags::shift) == 0) {
            heldModifiers_ |= eventflags::shift;
            if (auto pressed = notifyKeysym(portalkeys::shiftKeysym, true); !pressed) {
                return pressed;
            }
        }
        if (auto pressed = notifyKeysym(stroke.keysym, true); !pressed) {
            return pressed;
        }
        if (auto released = notifyKeysym(stroke.keysym, false); !released) {
            return released;
        }
        if (stroke.shift) {
            heldModifiers_ &= ~eventflags::shift;
            if (auto released = notifyKeysym(portalkeys::shiftKeysym, false); !released) {
                return released;
            }
        }
    }
    return {};
}

bool PortalKeystrokePoster::waitForModifiersReleased(int timeoutMs) {
    (void)timeoutMs;
    return false;
}

// Unanswered: the session is closing, and a portal that hung must not hold that up.
void PortalKeystrokePoster::releaseHeldModifiers() {
    for (auto it = portalkeys::modifierKeys.rbegin(); it != portalkeys::modifierKeys.rend(); ++it) {
        if ((heldModifiers_ & it->flag) == 0) {
            continue;
        }
        auto call =
            QDBusMessage::createMethodCall(portalbus::service, portalbus::path, remoteDesktopInterface,
                                           QStringLiteral("NotifyKeyboardKeysym"));
        call << QVariant::fromValue(QDBusObjectPath(session_.path())) << QVariantMap{} << int(it->keysym)
             << uint(0);
        // Keeps the bus from starting a portal that is gone just to receive a key release.
        call.setAutoStartService(false);
        bus_.send(call);
    }
    heldModifiers_ = 0;
}

// Ends the current attempt or session and may be called when neither exists, as start() does. The
// order matters: raising attempt_ disowns pending bus answers, and the modifiers are released
// while the session still has a path. The status stays as it is, so a caller that is giving up
// follows with fail().
void PortalKeystrokePoster::closeSession() {
    ++attempt_;
    request_.cancel(); // dismisses a dialog still open
    restoreTokenSent_ = false;
    if (session_.isOpen()) {
        releaseHeldModifiers();
    }
    heldModifiers_ = 0;
    session_.close();
}

// The session is gone on the portal's side: nothing to close or let go of there.
void PortalKeystrokePoster::loseSession(const QString& message) {
    // With the modifiers cleared and the session forgotten first, closeSession() has nothing to
    // send for them. It is still needed to raise attempt_ and cancel a request in progress.
    heldModifiers_ = 0;
    session_.forget();
    closeSession();
    fail(message);
}

// The message is stored before the status changes, because the handler runs inside setStatus() and
// may already ask for the reason.
void PortalKeystrokePoster::fail(const QString& message) {
    lastError_ = message;
    setStatus(Status::Failed);
}

// The handler runs directly within this call, even if the status is the same as before, and sees
// the new value. start() carries on with its attempt after the handler returns from Connecting.
void PortalKeystrokePoster::setStatus(Status status) {
    status_ = status;
    if (onStatusChanged_) {
        onStatusChanged_();
    }
}

} // namespace talvex
