/*
 * Finds out whether the desktop has a place for a tray icon by asking who owns a name: a service
 * on the session bus, or a selection on the X display. Both X probes end in `trayOwned` and differ
 * in whose connection they use, Qt's own or one opened for the question.
 */
#include "platform/linux/desktop/TrayHostProbe.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QGuiApplication>

#include <X11/Xlib.h>

namespace talvex::trayhost {

bool statusNotifierWatcherPresent() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) {
        return false;
    }
    return bus.interface()->isServiceRegistered(QString::fromLatin1(statusNotifierWatcherService)).value();
}

namespace {

bool trayOwned(Display* display) {
    // Screen 0 gives `_NET_SYSTEM_TRAY_S0`.
    const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(DefaultScreen(display));
    // Only if it exists: asking must not create the atom on the server.
    const Atom selection = XInternAtom(display, name.constData(), True);
    return selection != None && XGetSelectionOwner(display, selection) != None;
}

} // namespace

bool xembedTrayPresent() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    // This connection belongs to Qt and must not be closed here.
    Display* display = x11 ? x11->display() : nullptr;
    return display && trayOwned(display);
}

std::optional<bool> xembedTrayPresentOn(const QByteArray& displayName) {
    // No display to ask is a different answer from a display without a tray, which gives false.
    if (displayName.isEmpty() && qEnvironmentVariableIsEmpty("DISPLAY")) {
        return std::nullopt;
    }
    Display* display = XOpenDisplay(displayName.isEmpty() ? nullptr : displayName.constData());
    if (!display) {
        return std::nullopt;
    }
    const bool owned = trayOwned(display);
    XCloseDisplay(display);
    return owned;
}

} // namespace talvex::trayhost
