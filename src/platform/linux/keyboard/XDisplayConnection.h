#pragma once

#include <QByteArray>

#include <functional>
#include <memory>

struct _XDisplay;

namespace talvex::x11 {

// A private Xlib connection that outlives the display. Xlib ends the whole process when a connection
// breaks; this one is marked lost instead, and every later Xlib call on it fails harmlessly until it is
// closed. Main thread only.
class XDisplayConnection {
public:
    // Nothing when the display cannot be reached. An empty name means $DISPLAY.
    static std::unique_ptr<XDisplayConnection> open(const QByteArray& displayName);
    // A connection only where `hasExtension` holds on it (it queries the extension the caller needs) and
    // the connection survived the asking; nothing otherwise.
    static std::unique_ptr<XDisplayConnection>
    openWithExtension(const QByteArray& displayName, const std::function<bool(_XDisplay*)>& hasExtension);
    ~XDisplayConnection();

    XDisplayConnection(const XDisplayConnection&) = delete;
    XDisplayConnection& operator=(const XDisplayConnection&) = delete;

    _XDisplay* display() const { return display_; }
    int fileDescriptor() const;
    bool isLost() const { return lost_; }

private:
    explicit XDisplayConnection(_XDisplay* display);
    static void markLost(_XDisplay* display, void* connection);

    _XDisplay* display_;
    bool lost_ = false;
};

} // namespace talvex::x11
