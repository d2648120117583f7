/*
 * Sends keystrokes through a keyboard device the kernel creates from a description built with
 * libevdev. create() opens the node, announces each key the device may send and hands both
 * libevdev objects to the poster, which owns them until its destructor. postKey() has strokes_
 * turn a key and its modifiers into a list of events, and send() writes that list to the kernel.
 * strokes_ remembers which modifier keys are down, so the destructor and
 * waitForModifiersReleased() can let go of them.
 */
#include "platform/linux/uinput/UinputKeystrokePoster.h"

#include "models/EvdevKeyMap.h"
#include "models/Logging.h"

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>

#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace talvex::uinput {

bool UinputKeystrokePoster::isWritable(const QByteArray& path) {
    return ::access(path.constData(), W_OK) == 0;
}

std::vector<std::uint16_t> UinputKeystrokePoster::deviceKeys() {
    std::vector<std::uint16_t> keys = EvdevKeyStrokes::modifierCodes();
    for (const EvdevKeyMap::Entry& entry : EvdevKeyMap::entries()) {
        keys.push_back(entry.evdevCode);
    }
    // std::unique drops only neighbouring repeats, hence the sort: 42, 30, 42 becomes 30, 42.
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

std::unique_ptr<UinputKeystrokePoster> UinputKeystrokePoster::create(const QByteArray& path) {
    const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        qCWarning(lcKeys, "uinput: %s cannot be opened: %s", path.constData(), std::strerror(errno));
        return nullptr;
    }
    libevdev* device = libevdev_new();
    libevdev_set_name(device, deviceName);
    libevdev_set_id_bustype(device, BUS_VIRTUAL);
    libevdev_enable_event_type(device, EV_KEY);
    // The kernel drops events for codes a device never enabled, so a code that strokes_ can send
    // has to be in deviceKeys().
    for (const std::uint16_t key : deviceKeys()) {
        libevdev_enable_event_code(device, EV_KEY, key, nullptr);
    }
    // No EV_REP: the kernel would repeat a key held between its down and up; compositors repeat keys on
    // their own clock anyway.
    libevdev_uinput* uinput = nullptr;
    const int status = libevdev_uinput_create_from_device(device, fd, &uinput);
    // libevdev returns a negative errno here. The descriptor was opened by this function, so it
    // stays ours to close.
    if (status < 0) {
        qCWarning(lcKeys, "uinput: the kernel refused the virtual keyboard: %s", std::strerror(-status));
        libevdev_free(device);
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<UinputKeystrokePoster>(new UinputKeystrokePoster(device, uinput));
}

UinputKeystrokePoster::~UinputKeystrokePoster() {
    // The kernel lets go of a removed device's keys, but a release first leaves no doubt to the
    // compositor.
    if (strokes_.holdsModifiers()) {
        (void)send(strokes_.releaseModifiers());
    }
    // Made from our own descriptor, which libevdev leaves open.
    const int fd = libevdev_uinput_get_fd(uinput_);
    // Destroying frees uinput_, so its descriptor had to be fetched before.
    libevdev_uinput_destroy(uinput_);
    ::close(fd);
    libevdev_free(device_);
}

QByteArray UinputKeystrokePoster::deviceNode() const {
    const char* node = libevdev_uinput_get_devnode(uinput_);
    return node ? QByteArray(node) : QByteArray();
}

Result<void> UinputKeystrokePoster::send(const std::vector<EvdevKeyEvent>& events) {
    // One report per key, as a keyboard sends them.
    for (const EvdevKeyEvent& event : events) {
        int status = libevdev_uinput_write_event(uinput_, EV_KEY, event.code, event.pressed ? 1 : 0);
        if (status >= 0) {
            status = libevdev_uinput_write_event(uinput_, EV_SYN, SYN_REPORT, 0);
        }
        if (status < 0) {
            // Some events of the list may already have arrived, so the remembered modifier state
            // no longer matches the device for certain.
            strokes_.forget();
            return Error::platform(QStringLiteral("The virtual keyboard did not take the keystroke: %1")
                                       .arg(QString::fromLocal8Bit(std::strerror(-status))));
        }
    }
    return {};
}

Result<void> UinputKeystrokePoster::postKey(std::uint32_t keyCode, std::uint64_t modifierFlags,
                                            bool keyDown) {
    const std::optional<std::vector<EvdevKeyEvent>> events = strokes_.post(keyCode, modifierFlags, keyDown);
    // No value means the key has no code; an empty list would send nothing and succeed.
    if (!events) {
        return Error::platform(QStringLiteral("The key has no Linux key code."));
    }
    return send(*events);
}

Result<void> UinputKeystrokePoster::typeText(const QString& text) {
    (void)text;
    return Error::platform(QStringLiteral("Typing text through the virtual keyboard is not supported."));
}

bool UinputKeystrokePoster::waitForModifiersReleased(int timeoutMs) {
    (void)timeoutMs;
    if (strokes_.holdsModifiers()) {
        (void)send(strokes_.releaseModifiers());
    }
    return false;
}

} // namespace talvex::uinput
