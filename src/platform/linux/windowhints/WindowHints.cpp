#include "platform/linux/windowhints/WindowHints.h"

#include <QGuiApplication>
#include <QMargins>
#include <QScreen>
#include <QWindow>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace talvex::windowhints {

namespace {
constexpr unsigned long allDesktops = 0xFFFFFFFFul;
// Source indication of EWMH client messages: a normal application.
constexpr long sourceApplication = 1;

// Qt keeps each screen's origin in the server's device pixels and divides only its size by the scale
// factor (Xft.dpi / 96), so a rectangle in device pixels maps through the screen that holds its centre.
QRect fromDevicePixels(const QRect& rect) {
    const QPoint centre = rect.center();
    const QScreen* holder = nullptr;
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRect geometry = screen->geometry();
        const QSize deviceSize = (QSizeF(geometry.size()) * screen->devicePixelRatio()).toSize();
        if (QRect(geometry.topLeft(), deviceSize).contains(centre)) {
            holder = screen;
            break;
        }
    }
    if (!holder) {
        holder = QGuiApplication::primaryScreen();
    }
    if (!holder || holder->devicePixelRatio() == 1.0) {
        return rect;
    }
    const qreal ratio = holder->devicePixelRatio();
    const QPointF origin = holder->geometry().topLeft();
    return QRectF(origin + (QPointF(rect.topLeft()) - origin) / ratio, QSizeF(rect.size()) / ratio).toRect();
}

// The window manager's decorations around a client window (EWMH _NET_FRAME_EXTENTS: left, right, top,
// bottom); none when it draws none or says nothing.
QMargins frameExtents(Display* display, Window window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    QMargins margins;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_FRAME_EXTENTS", False), 0, 4, False,
                           XA_CARDINAL, &type, &format, &count, &remaining, &data) == Success &&
        data && type == XA_CARDINAL && format == 32 && count == 4) {
        // Format-32 property data comes from Xlib as an array of long.
        const auto* values = reinterpret_cast<const long*>(data);
        margins = QMargins(int(values[0]), int(values[2]), int(values[1]), int(values[3]));
    }
    if (data) {
        XFree(data);
    }
    return margins;
}
Display* x11Display() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->display() : nullptr;
}

// A window property of one item of `type`, format 32 (Xlib hands it over as an unsigned long); nothing when
// the property is missing, of another type, or the window is gone (its error is swallowed: Xlib's default
// handler exits).
std::optional<unsigned long> windowProperty(Display* display, Window window, const char* name, Atom type) {
    XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False, type, &actualType,
                           &format, &count, &remaining, &data) == Success &&
        data && actualType == type && format == 32 && count == 1) {
        value = *reinterpret_cast<const unsigned long*>(data);
    }
    if (data) {
        XFree(data);
    }
    XSync(display, False);
    XSetErrorHandler(previous);
    return value;
}

// The name the window manager gives itself (EWMH: _NET_WM_NAME of the _NET_SUPPORTING_WM_CHECK window).
QByteArray windowManagerName(Display* display) {
    const auto check =
        windowProperty(display, DefaultRootWindow(display), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
    if (!check || *check == None) {
        return {};
    }
    XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    QByteArray name;
    if (XGetWindowProperty(display, static_cast<Window>(*check), XInternAtom(display, "_NET_WM_NAME", False),
                           0, 64, False, XInternAtom(display, "UTF8_STRING", False), &type, &format, &count,
                           &remaining, &data) == Success &&
        data && format == 8) {
        name = QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(count));
    }
    if (data) {
        XFree(data);
    }
    XSync(display, False);
    XSetErrorHandler(previous);
    return name;
}
} // namespace

bool managerFocusesEveryWindow() {
    Display* display = x11Display();
    // wlroots' XWayland window manager (sway 1.7) focuses and centres each window it maps: a utility
    // window with no input hint included.
    return display && windowManagerName(display) == "wlroots wm";
}

void showOnAllDesktops(QWindow* window) {
    if (!window || !window->handle()) {
        return;
    }
    Display* display = x11Display();
    if (!display) {
        return;
    }
    const auto xid = static_cast<Window>(window->winId());
    const Atom desktopAtom = XInternAtom(display, "_NET_WM_DESKTOP", False);
    if (!window->isVisible()) {
        // Format-32 property data is handed to Xlib as an array of long.
        const long value = static_cast<long>(allDesktops);
        XChangeProperty(display, xid, desktopAtom, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
    } else {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = xid;
        event.xclient.message_type = desktopAtom;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(allDesktops);
        event.xclient.data.l[1] = sourceApplication;
        XSendEvent(display, DefaultRootWindow(display), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
    }
    // Qt talks to the server through XCB on the same connection: flush so this reaches the server before
    // Qt's map request.
    XFlush(display);
}

std::optional<QRect> activeWindowFrame() {
    Display* display = x11Display();
    if (!display) {
        return std::nullopt;
    }
    const Window root = DefaultRootWindow(display);
    const auto activeProperty = windowProperty(display, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    const Window active = activeProperty ? static_cast<Window>(*activeProperty) : Window(None);
    if (active == None) {
        return std::nullopt;
    }
    // The window may be gone by now: its error must not reach Xlib's default handler, which exits.
    XErrorHandler previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XWindowAttributes attributes{};
    Window child = None;
    int x = 0;
    int y = 0;
    const bool known = XGetWindowAttributes(display, active, &attributes) != 0 &&
                       XTranslateCoordinates(display, active, root, 0, 0, &x, &y, &child) != 0;
    const QMargins decorations = known ? frameExtents(display, active) : QMargins();
    XSync(display, False);
    XSetErrorHandler(previous);
    if (!known || attributes.width <= 0 || attributes.height <= 0) {
        return std::nullopt;
    }
    return fromDevicePixels(QRect(x, y, attributes.width, attributes.height).marginsAdded(decorations));
}

} // namespace talvex::windowhints
