/*
 * Finds the focused application by asking the X server over a connection opened and closed within
 * the one call. The path runs from the root window's active window property to that window's class
 * and process id, then to the desktop entry lookup that builds the description. A missing class or
 * process id leaves just its own part empty, while a missing window ends the search with nothing.
 * Between calls the object keeps just the display name and the shared desktop entry index.
 */
#include "platform/linux/insertion/X11Workspace.h"

#include "platform/linux/desktopentries/ApplicationDescription.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace talvex::x11 {

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T> using Reply = std::unique_ptr<T, FreeDeleter>;

struct Connection {
    xcb_connection_t* c = nullptr;
    ~Connection() {
        if (c) {
            xcb_disconnect(c);
        }
    }
};

// The 1 asks for an existing atom only, so a lookup never adds a name to the server. An unknown
// name gives XCB_ATOM_NONE, the same as a failed request.
xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 1, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// The property's bytes; nothing when the window is gone or the property is missing.
std::optional<QByteArray> readProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                       xcb_atom_t type, uint32_t maxLongs) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, maxLongs), &error));
    std::free(error);
    // The server reports a missing property as type None, not as an error. A property of another
    // type than the one asked for comes back with no value, so the result is then an empty array.
    if (!reply || reply->type == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    const int length = xcb_get_property_value_length(reply.get());
    return QByteArray(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
}

std::optional<uint32_t> readCardinal(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                     xcb_atom_t type) {
    // Lengths are counted in 32-bit units, so 1 fetches four bytes; the size check turns down the
    // empty value of a wrongly typed property.
    const auto bytes = readProperty(c, window, property, type, 1);
    if (!bytes || bytes->size() < 4) {
        return std::nullopt;
    }
    uint32_t value = 0;
    std::memcpy(&value, bytes->constData(), sizeof value);
    return value;
}

} // namespace

X11Workspace::X11Workspace(QByteArray displayName, std::shared_ptr<xdg::DesktopEntryIndex> desktopEntries)
    : displayName_(std::move(displayName)), desktopEntries_(std::move(desktopEntries)) {}

std::optional<FrontmostApplication> X11Workspace::frontmostApplication() {
    Connection connection;
    int screenNumber = 0;
    connection.c = xcb_connect(displayName_.isEmpty() ? nullptr : displayName_.constData(), &screenNumber);
    xcb_connection_t* c = connection.c;
    // xcb_connect returns an object even when it fails, so the error must be asked for, and the
    // guard still has to disconnect it.
    if (xcb_connection_has_error(c)) {
        return std::nullopt;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
    // A display name such as ":0.1" gives screen number 1, which takes one step from the first
    // screen.
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i) {
        xcb_screen_next(&screens);
    }
    if (screens.rem == 0) {
        return std::nullopt;
    }
    const xcb_window_t root = screens.data->root;

    const xcb_atom_t activeWindowAtom = internAtom(c, "_NET_ACTIVE_WINDOW");
    const xcb_atom_t pidAtom = internAtom(c, "_NET_WM_PID");
    if (activeWindowAtom == XCB_ATOM_NONE) {
        return std::nullopt; // no EWMH window manager has ever run on this display
    }
    const auto window = readCardinal(c, root, activeWindowAtom, XCB_ATOM_WINDOW);
    if (!window || *window == XCB_WINDOW_NONE) {
        return std::nullopt;
    }
    // The window may have closed since the window manager named it: every read below then fails.
    const auto wmClass = readProperty(c, *window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 256);
    const auto pid =
        pidAtom == XCB_ATOM_NONE ? std::nullopt : readCardinal(c, *window, pidAtom, XCB_ATOM_CARDINAL);
    {
        // A window without class or process id looks the same as a closed one to the reads above.
        // Asking for its attributes, which every live window has, tells the two apart.
        xcb_generic_error_t* error = nullptr;
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, *window), &error));
        std::free(error);
        if (!attributes) {
            return std::nullopt;
        }
    }

    QString instance;
    QString windowClass;
    if (wmClass) {
        // Two NUL-terminated strings: instance, then class.
        const QList<QByteArray> parts = wmClass->split('\0');
        // "xterm\0XTerm\0" splits into "xterm", "XTerm" and an empty tail. value() gives an empty
        // array for a part that is not there, so a malformed property needs no check of its own.
        instance = QString::fromLocal8Bit(parts.value(0));
        windowClass = QString::fromLocal8Bit(parts.value(1));
    }
    // 0 stands for a process id the window did not give.
    const qint64 owner = pid.value_or(0);
    return xdg::describeApplication(*desktopEntries_, {windowClass, instance}, owner,
                                    xdg::ProcessImage::of(owner));
}

} // namespace talvex::x11
