#include "platform/linux/wayland/virtualkeyboard/WaylandVirtualKeyboardPoster.h"

#include "models/EvdevKeyMap.h"
#include "platform/linux/wayland/connection/BoundedDisplay.h"
#include "platform/linux/wayland/virtualkeyboard/TypingKeymap.h"

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include <wayland-client.h>

#include <QString>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

namespace talvex::wayland {

namespace {

using Clock = bounded::Clock;

// How many characters go to the compositor before waiting for it to have taken them: the focused
// application gets each as events it must read before its connection's buffers fill up.
constexpr std::size_t strokesPerRoundtrip = 32;

Error noKeyboard() {
    return Error::platform(
        QStringLiteral("No Wayland compositor with a virtual keyboard to post keystrokes on."));
}

} // namespace

class WaylandVirtualKeyboardPoster::Connection {
public:
    // Null when the compositor cannot be reached, does not answer in time or has no virtual keyboard.
    static std::unique_ptr<Connection> open(const QByteArray& name, int timeoutMs) {
        wl_display* display = wl_display_connect(name.constData());
        if (!display) {
            return nullptr;
        }
        std::unique_ptr<Connection> connection(new Connection(display));
        connection->registry_ = wl_display_get_registry(display);
        wl_registry_add_listener(connection->registry_, &registryListener, connection.get());
        if (!connection->roundtrip(timeoutMs) || !connection->seat_ || !connection->manager_) {
            return nullptr;
        }
        connection->keyboard_ =
            zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(connection->manager_, connection->seat_);
        // A compositor that refuses the keyboard ends the connection with an error.
        if (!connection->roundtrip(timeoutMs)) {
            return nullptr;
        }
        return connection;
    }

    ~Connection() {
        if (keyboard_) {
            zwp_virtual_keyboard_v1_destroy(keyboard_);
        }
        if (manager_) {
            zwp_virtual_keyboard_manager_v1_destroy(manager_);
        }
        if (seat_) {
            wl_seat_destroy(seat_);
        }
        if (registry_) {
            wl_registry_destroy(registry_);
        }
        if (wl_display_get_error(display_) == 0) {
            wl_display_flush(display_); // the keyboard's end, so the compositor lets go of its keys at once
        }
        wl_display_disconnect(display_);
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    zwp_virtual_keyboard_v1* keyboard() const { return keyboard_; }
    bool failed() const { return wl_display_get_error(display_) != 0; }

    // Milliseconds of an unspecified base, as key events carry them.
    static std::uint32_t now() {
        return std::uint32_t(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
    }

    // Sends what is queued; false when the compositor has not taken it all within the bound.
    bool flush(int timeoutMs) {
        return bounded::flush(display_, Clock::now() + std::chrono::milliseconds(timeoutMs));
    }

    // Sends what is queued and waits until the compositor has handled it, at most timeoutMs.
    bool roundtrip(int timeoutMs) { return bounded::roundtrip(display_, timeoutMs); }

private:
    explicit Connection(wl_display* display) : display_(display) {}

    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t) {
        auto* self = static_cast<Connection*>(data);
        // The first seat: compositors with several are rare, and the virtual keyboard has to join one.
        if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat_) {
            self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        } else if (std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0 &&
                   !self->manager_) {
            self->manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
                wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
        }
    }
    static void globalRemove(void*, wl_registry*, std::uint32_t) {}

    static constexpr wl_registry_listener registryListener{&global, &globalRemove};

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwp_virtual_keyboard_manager_v1* manager_ = nullptr;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
};

std::unique_ptr<WaylandVirtualKeyboardPoster> WaylandVirtualKeyboardPoster::create(int timeoutMs) {
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        return nullptr;
    }
    auto poster = std::make_unique<WaylandVirtualKeyboardPoster>(QByteArray(), timeoutMs);
    if (!poster->hasPostAccess()) {
        return nullptr;
    }
    return poster;
}

WaylandVirtualKeyboardPoster::WaylandVirtualKeyboardPoster(QByteArray displayName, int timeoutMs)
    : displayName_(std::move(displayName)), timeoutMs_(timeoutMs) {}

WaylandVirtualKeyboardPoster::~WaylandVirtualKeyboardPoster() {
    if (connection_ && !connection_->failed() && heldModifiers_ != 0) {
        setModifiers(0);
    }
}

bool WaylandVirtualKeyboardPoster::ensureConnected() {
    if (connection_ && !connection_->failed()) {
        return true;
    }
    connection_.reset();
    keymap_ = Keymap::none;
    heldModifiers_ = 0;
    // libwayland would fall back to "wayland-0" without a name; a session without the variable is not a
    // Wayland session.
    const QByteArray name = displayName_.isEmpty() ? qgetenv("WAYLAND_DISPLAY") : displayName_;
    if (name.isEmpty()) {
        return false;
    }
    connection_ = Connection::open(name, timeoutMs_);
    if (!connection_) {
        return false;
    }
    // Keys need a keymap; without one in place before the first key, that key is lost.
    if (!useKeymap(positionalKeymap(), Keymap::positional)) {
        connection_.reset();
        return false;
    }
    return true;
}

bool WaylandVirtualKeyboardPoster::hasPostAccess() {
    return ensureConnected();
}

Error WaylandVirtualKeyboardPoster::lost() {
    connection_.reset();
    keymap_ = Keymap::none;
    heldModifiers_ = 0;
    return Error::platform(QStringLiteral("The Wayland compositor did not take the keystrokes in time."));
}

Error WaylandVirtualKeyboardPoster::typingCutShort() {
    lost();
    return Error::platform(
        QStringLiteral("The Wayland compositor went away part of the way through typing."));
}

Result<void> WaylandVirtualKeyboardPoster::useKeymap(const std::string& keymap, Keymap kind) {
    if (keymap.empty()) {
        return Error::platform(QStringLiteral("No keymap could be made for the virtual keyboard."));
    }
    if (heldModifiers_ != 0) {
        setModifiers(0);
    }
    // The compositor maps the file; the size includes the terminating zero.
    const int fd = memfd_create("talvex-keymap", MFD_CLOEXEC);
    if (fd < 0) {
        return Error::platform(QStringLiteral("No memory file for the keymap: %1")
                                   .arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    std::size_t written = 0;
    const std::size_t size = keymap.size() + 1;
    while (written < size) {
        const ssize_t n = ::write(fd, keymap.c_str() + written, size - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::close(fd);
            return Error::platform(QStringLiteral("The keymap could not be written."));
        }
        written += std::size_t(n);
    }
    // libwayland sends a duplicate of the descriptor.
    zwp_virtual_keyboard_v1_keymap(connection_->keyboard(), WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   std::uint32_t(size));
    ::close(fd);
    // The application must have the keymap before the keys that need it, and a keymap sent right
    // after creating the keyboard loses the first key unless the compositor has taken it first.
    if (!connection_->roundtrip(timeoutMs_)) {
        return lost();
    }
    keymap_ = kind;
    return {};
}

void WaylandVirtualKeyboardPoster::setModifiers(std::uint32_t mask) {
    zwp_virtual_keyboard_v1_modifiers(connection_->keyboard(), mask, 0, 0, 0);
    heldModifiers_ = mask;
}

Result<void> WaylandVirtualKeyboardPoster::finish() {
    if (!connection_->flush(timeoutMs_) || connection_->failed()) {
        return lost();
    }
    return {};
}

Result<void> WaylandVirtualKeyboardPoster::postKey(std::uint32_t keyCode, std::uint64_t modifierFlags,
                                                   bool keyDown) {
    const std::optional<std::uint32_t> evdevCode = EvdevKeyMap::evdevCode(keyCode);
    if (!evdevCode) {
        return Error::platform(QStringLiteral("The key has no Wayland key code."));
    }
    if (!ensureConnected()) {
        return noKeyboard();
    }
    if (keymap_ != Keymap::positional) {
        if (Result<void> changed = useKeymap(positionalKeymap(), Keymap::positional); !changed) {
            return changed;
        }
    }
    zwp_virtual_keyboard_v1* keyboard = connection_->keyboard();
    if (keyDown) {
        const std::uint32_t mask = modifierMaskFor(modifierFlags);
        if (mask != heldModifiers_) {
            setModifiers(mask);
        }
        zwp_virtual_keyboard_v1_key(keyboard, Connection::now(), *evdevCode, WL_KEYBOARD_KEY_STATE_PRESSED);
    } else {
        zwp_virtual_keyboard_v1_key(keyboard, Connection::now(), *evdevCode, WL_KEYBOARD_KEY_STATE_RELEASED);
        if (heldModifiers_ != 0) {
            setModifiers(0);
        }
    }
    return finish();
}

Result<void> WaylandVirtualKeyboardPoster::typeText(const QString& text) {
    // Worked out whole before the first key, so a text that cannot be typed is not typed in part.
    const Result<std::vector<TypingBatch>> plan = planTyping(text);
    if (!plan) {
        return plan.error();
    }
    if (!ensureConnected()) {
        return noKeyboard();
    }
    if (heldModifiers_ != 0) {
        setModifiers(0);
    }
    std::size_t sinceRoundtrip = 0;
    for (const TypingBatch& batch : plan.value()) {
        if (Result<void> changed = useKeymap(typingKeymap(batch.symbols), Keymap::typing); !changed) {
            return changed;
        }
        zwp_virtual_keyboard_v1* keyboard = connection_->keyboard();
        for (const TypingBatch::Stroke& stroke : batch.strokes) {
            const std::uint32_t evdevCode = std::uint32_t(firstTypingKeyCode + stroke.key - 8);
            if (stroke.shift) {
                setModifiers(modifiermask::shift);
            }
            zwp_virtual_keyboard_v1_key(keyboard, Connection::now(), evdevCode,
                                        WL_KEYBOARD_KEY_STATE_PRESSED);
            zwp_virtual_keyboard_v1_key(keyboard, Connection::now(), evdevCode,
                                        WL_KEYBOARD_KEY_STATE_RELEASED);
            if (stroke.shift) {
                setModifiers(0);
            }
            if (++sinceRoundtrip == strokesPerRoundtrip) {
                sinceRoundtrip = 0;
                if (!connection_->roundtrip(timeoutMs_)) {
                    return typingCutShort();
                }
            }
        }
    }
    if (!connection_->roundtrip(timeoutMs_)) {
        return typingCutShort();
    }
    return {};
}

bool WaylandVirtualKeyboardPoster::waitForModifiersReleased(int timeoutMs) {
    (void)timeoutMs;
    if (!ensureConnected()) {
        return false;
    }
    if (heldModifiers_ != 0) {
        setModifiers(0);
        return finish().ok();
    }
    return true;
}

} // namespace talvex::wayland
