#pragma once

// A desktop of two monitors for this test alone: an X server of its own whose screen RandR splits into two
// monitors side by side, with openbox as the window manager, and a connection to it that plays another
// program (its windows, the pointer). X11 headers stay in the .cpp: their macros clash with Qt's and
// GoogleTest's names.

#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QString>

#include <optional>

namespace talvex::screenstest {

class TwoMonitorDesktop {
public:
    // `scale`: device pixels per Qt pixel the desktop is set up for (Xft.dpi 96 * scale).
    explicit TwoMonitorDesktop(int scale);
    ~TwoMonitorDesktop();
    TwoMonitorDesktop(const TwoMonitorDesktop&) = delete;
    TwoMonitorDesktop& operator=(const TwoMonitorDesktop&) = delete;

    // Starts the server, makes the monitors and starts the window manager; an explanation when it fails.
    std::optional<QString> start();
    QString display() const { return display_; }
    int scale() const { return scale_; }

    // In device pixels, as the server sees them. The left one is the primary monitor.
    QRect leftMonitor() const;
    QRect rightMonitor() const;

private:
    std::optional<QString> makeMonitors();
    std::optional<QString> startWindowManager();
    QString runTool(const QString& program, const QStringList& arguments, const QByteArray& input = {},
                    bool* ok = nullptr) const;

    int scale_;
    QString display_;
    QProcess server_;
    QProcess windowManager_;
};

// A connection of its own to the desktop's X server: another program's windows, the pointer, and what the
// window manager says. Coordinates are device pixels of the root window.
class XClient {
public:
    explicit XClient(const QString& display);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    bool isOpen() const { return display_ != nullptr; }

    // Maps a window whose frame (title bar and borders included) the window manager is asked to put at
    // `frame`'s position, with a client area of `frame`'s size; its id once the window manager has framed
    // it and it is viewable, else 0.
    unsigned long showWindow(const QRect& frame, int limitMs = 15000);
    void destroyWindow(unsigned long window);
    // Asks the window manager to activate the window, as a pager does; true once it says it did.
    bool activate(unsigned long window);
    // The window the window manager says is active; 0 for none.
    unsigned long activeWindow();
    // Writes the root window's _NET_ACTIVE_WINDOW as a window manager would.
    void setActiveWindow(unsigned long window);
    // The child of the root window that holds `window`: the window manager's frame, or the window itself
    // where it has none; 0 when the window is gone.
    unsigned long topLevelOf(unsigned long window);
    // The area of topLevelOf(window), border included, in root coordinates.
    std::optional<QRect> frameOf(unsigned long window);
    bool isViewable(unsigned long window);
    void warpPointer(const QPoint& position);

private:
    void* display_ = nullptr;
};

} // namespace talvex::screenstest
