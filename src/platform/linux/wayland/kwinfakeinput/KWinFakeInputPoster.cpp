/*
 * Posts keystrokes through KDE's fake input protocol. A post first makes sure of a live
 * connection, then has the stroke tracker turn the key and modifier flags into evdev events, and
 * sends them as one batch closed by a bounded round trip. The tracker remembers which modifiers
 * are held down on the compositor's side, so its state must be forgotten whenever the connection
 * is dropped. A lost connection is not final: the next post opens another.
 */
#include "platform/linux/wayland/kwinfakeinput/KWinFakeInputPoster.h"

#include "platform/linux/wayland/connection/BoundedDisplay.h"

#include "fake-input-client-protocol.h"
#include <wayland-client.h>

#include <QString>

#include <algorithm>
#include <cstring>

namespace talvex::wayland {

namespace {

// keyboard_key came with version 4; later versions add nothing the poster uses.
constexpr std::uint32_t keyboardVersion = 4;

Error noFakeInput() {
    return Error::platform(
        QStringLiteral("No Wayland compositor that gives this program fake input to post keystrokes on."));
}

} // namespace

// Owns the display and the proxies made on it. The registry listener keeps a raw pointer to the
// object, which therefore stays on the heap and cannot be copied.
class KWinFakeInputPoster::Connection {
public:
    // Null when the compositor cannot be reached, does not answer in time or keeps fake input from us.
    static std::unique_ptr<Connection> open(const QByteArray& name, int timeoutMs) {
        wl_display* display = wl_display_connect(name.constData());
        if (!display) {
            return nullptr;
        }
        std::unique_ptr<Connection> connection(new Connection(display));
        connection->registry_ = wl_display_get_registry(display);
        wl_registry_add_listener(connection->registry_, &registryListener, connection.get());
        // The first round trip delivers the globals, and global() binds fake input during it; a
        // null fakeInput_ afterwards means no usable one was advertised.
        if (!bounded::roundtrip(display, timeoutMs) || !connection->fakeInput_) {
            return nullptr;
        }
        // KWin asks for the reason before it takes any input; it decides from the desktop entry.
        org_kde_kwin_fake_input_authenticate(connection->fakeInput_, applicationName, reason);
        // Makes the compositor handle the authentication before any key is sent, and brings back
        // an error if it ends the connection.
        if (!bounded::roundtrip(display, timeoutMs)) {
            return nullptr;
        }
        return connection;
    }

    ~Connection() {
        // Proxies belong to the display, so they go before it is disconnected. Either may be null
        // when open() gave up early.
        if (fakeInput_) {
            org_kde_kwin_fake_input_destroy(fakeInput_);
        }
        if (registry_) {
            wl_registry_destroy(registry_);
        }
        wl_display_disconnect(display_);
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    org_kde_kwin_fake_input* fakeInput() const { return fakeInput_; }
    wl_display* display() const { return display_; }
    // A display error is permanent in libwayland, so a connection that failed once has to be
    // replaced.
    bool failed() const { return wl_display_get_error(display_) != 0; }

private:
    explicit Connection(wl_display* display) : display_(display) {}

    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
        auto* self = static_cast<Connection*>(data);
        // Takes the first global that is new enough and ignores further ones. Version 3 is passed
        // over, as it lacks keyboard_key; version 5 is bound as 4.
        if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && !self->fakeInput_ &&
            version >= keyboardVersion) {
            self->fakeInput_ = static_cast<org_kde_kwin_fake_input*>(wl_registry_bind(
                registry, name, &org_kde_kwin_fake_input_interface, std::min(version, keyboardVersion)));
        }
    }
    static void globalRemove(void*, wl_registry*, std::uint32_t) {}

    static constexpr wl_registry_listener registryListener{&global, &globalRemove};

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    org_kde_kwin_fake_input* fakeInput_ = nullptr;
};

std::unique_ptr<KWinFakeInputPoster> KWinFakeInputPoster::create(int timeoutMs) {
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        return nullptr;
    }
    // hasPostAccess() connects, so a poster returned from here already has its authenticated
    // connection.
    auto poster = std::make_unique<KWinFakeInputPoster>(QByteArray(), timeoutMs);
    if (!poster->hasPostAccess()) {
        return nullptr;
    }
    return poster;
}

KWinFakeInputPoster::KWinFakeInputPoster(QByteArray displayName, int timeoutMs)
    : displayName_(std::move(displayName)), timeoutMs_(timeoutMs) {}

// Skips a failed connection, where a release could not arrive. The result is dropped, as nobody is
// left to act on it.
KWinFakeInputPoster::~KWinFakeInputPoster() {
    // Modifier keys left down would stay down for the whole seat.
    if (connection_ && !connection_->failed() && strokes_.holdsModifiers()) {
        (void)send(strokes_.releaseModifiers());
    }
}

bool KWinFakeInputPoster::ensureConnected() {
    if (connection_ && !connection_->failed()) {
        return true;
    }
    // The old connection goes before the new one is opened, and the tracker with it: the new
    // device has no keys down, and remembered modifiers would be wrongly taken as already pressed.
    connection_.reset();
    strokes_.forget();
    // libwayland would fall back to "wayland-0" without a name; a session without the variable is not a
    // Wayland session.
    const QByteArray name = displayName_.isEmpty() ? qgetenv("WAYLAND_DISPLAY") : displayName_;
    if (name.isEmpty()) {
        return false;
    }
    connection_ = Connection::open(name, timeoutMs_);
    return connection_ != nullptr;
}

bool KWinFakeInputPoster::hasPostAccess() {
    return ensureConnected();
}

// Drops the connection after a round trip that failed or ran out of time, since it is then unknown
// which keys arrived. The next post starts afresh.
Error KWinFakeInputPoster::lost() {
    // The compositor lets go of a fake device's keys when its client goes.
    connection_.reset();
    strokes_.forget();
    return Error::platform(QStringLiteral("The Wayland compositor did not take the keystrokes in time."));
}

// Needs a live connection_, which callers check first. On failure it returns through lost(), so
// connection_ is null afterwards. One round trip covers the whole batch, so the wait is bounded by
// timeoutMs_ however many events there are.
Result<void> KWinFakeInputPoster::send(const std::vector<EvdevKeyEvent>& events) {
    for (const EvdevKeyEvent& event : events) {
        org_kde_kwin_fake_input_keyboard_key(connection_->fakeInput(), event.code,
                                             event.pressed ? WL_KEYBOARD_KEY_STATE_PRESSED
                                                           : WL_KEYBOARD_KEY_STATE_RELEASED);
    }
    // The caller goes on (puts the clipboard back, say) once the keys are in the compositor's hands.
    if (!bounded::roundtrip(connection_->display(), timeoutMs_)) {
        return lost();
    }
    return {};
}

Result<void> KWinFakeInputPoster::postKey(std::uint32_t keyCode, std::uint64_t modifierFlags, bool keyDown) {
    // Must come before strokes_.post(): reconnecting clears the tracker, and events worked out
    // earlier would assume modifiers that the new device does not hold.
    if (!ensureConnected()) {
        return noFakeInput();
    }
    const std::optional<std::vector<EvdevKeyEvent>> events = strokes_.post(keyCode, modifierFlags, keyDown);
    // No value means the key code has no evdev counterpart; nothing is sent.
    if (!events) {
        return Error::platform(QStringLiteral("The key has no Wayland key code."));
    }
    return send(*events);
}

Result<void> KWinFakeInputPoster::typeText(const QString& text) {
    (void)text;
    // Fails at once without connecting, so the caller can tell that nothing was typed.
    return Error::platform(QStringLiteral("Typing text through KDE's fake input is not supported."));
}

bool KWinFakeInputPoster::waitForModifiersReleased(int timeoutMs) {
    (void)timeoutMs;
    // Lets go of the modifiers this poster itself holds, without opening a connection for it. The
    // result is false whether or not that succeeds, and the send is bounded by timeoutMs_, not by
    // the argument.
    if (connection_ && !connection_->failed() && strokes_.holdsModifiers()) {
        (void)send(strokes_.releaseModifiers());
    }
    return false;
}

} // namespace talvex::wayland
