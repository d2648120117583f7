#include "platform/linux/keyboard/XDisplayConnection.h"

#include <X11/Xlib.h>

#include <mutex>
#include <set>

namespace talvex::x11 {

namespace {

// Xlib's I/O error handler is process-wide. Ours keeps quiet for our own connections, whose exit handler
// then marks them lost, and hands every other connection to the handler that was there before (by
// default Xlib's, which ends the process as it always did).
std::mutex ownDisplaysMutex;
std::set<Display*> ownDisplays;
XIOErrorHandler previousHandler = nullptr;

int ioErrorHandler(Display* display) {
    {
        std::lock_guard lock(ownDisplaysMutex);
        if (ownDisplays.count(display)) {
            return 0;
        }
    }
    return previousHandler ? previousHandler(display) : 0;
}

void installIoErrorHandler() {
    static std::once_flag once;
    std::call_once(once, [] { previousHandler = XSetIOErrorHandler(ioErrorHandler); });
}

} // namespace

std::unique_ptr<XDisplayConnection> XDisplayConnection::open(const QByteArray& displayName) {
    installIoErrorHandler();
    Display* display = XOpenDisplay(displayName.isEmpty() ? nullptr : displayName.constData());
    if (!display) {
        return nullptr;
    }
    return std::unique_ptr<XDisplayConnection>(new XDisplayConnection(display));
}

std::unique_ptr<XDisplayConnection>
XDisplayConnection::openWithExtension(const QByteArray& displayName,
                                      const std::function<bool(Display*)>& hasExtension) {
    std::unique_ptr<XDisplayConnection> connection = open(displayName);
    if (!connection || !hasExtension(connection->display()) || connection->isLost()) {
        return nullptr;
    }
    return connection;
}

XDisplayConnection::XDisplayConnection(Display* display) : display_(display) {
    {
        std::lock_guard lock(ownDisplaysMutex);
        ownDisplays.insert(display_);
    }
    XSetIOErrorExitHandler(display_, &XDisplayConnection::markLost, this);
}

XDisplayConnection::~XDisplayConnection() {
    // Closing a lost connection only frees its memory; Xlib does not report the loss a second time.
    XCloseDisplay(display_);
    std::lock_guard lock(ownDisplaysMutex);
    ownDisplays.erase(display_);
}

int XDisplayConnection::fileDescriptor() const {
    return ConnectionNumber(display_);
}

void XDisplayConnection::markLost(Display*, void* connection) {
    static_cast<XDisplayConnection*>(connection)->lost_ = true;
}

} // namespace talvex::x11
