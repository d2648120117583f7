/*
 * Starts an Xvfb server with two side-by-side monitors and openbox, and offers a second connection
 * that acts as another program on that desktop. start() runs in a fixed order: the server names
 * its display, xrandr and xrdb set up that display, then openbox starts and is probed with a
 * throwaway window. XClient sends requests over Xlib and polls the server for their effect, since
 * the window manager answers in its own time. Errors about vanished windows are swallowed by a
 * scoped handler, so lookups return 0 or nothing instead.
 */
#include "TwoMonitorDesktop.h"

#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <QThread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <csignal>
#include <sys/prctl.h>

namespace talvex::screenstest {

namespace {

// Limits each single wait, not the whole of start(), which can therefore take several times as
// long before it reports a failure.
constexpr int waitMs = 15000;

// The server and the window manager end with the test, also when it crashes.
void endWithParent() {
    // Runs in the child between fork and exec, so it may only make async-signal-safe calls. The
    // setting survives exec, and the signal is tied to the thread that started the child: that
    // thread has to live as long as the server is needed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
}

void stop(QProcess& process) {
    if (process.state() == QProcess::NotRunning) {
        return;
    }
    process.terminate();
    // SIGTERM gets 3 seconds to work; after that SIGKILL is sent and the process is reaped, so a
    // stuck child delays the end by about 4 seconds at most.
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(1000);
    }
}

Display* asDisplay(void* display) {
    return static_cast<Display*>(display);
}

// Errors about windows that are gone must not reach Xlib's default handler, which exits.
int ignoreErrors(Display*, XErrorEvent*) {
    return 0;
}

// Xlib has one error handler for the whole process, so the previous one is put back when the scope
// ends. Scopes must end in reverse order of their start, which they do as local variables.
class IgnoredErrors {
public:
    explicit IgnoredErrors(Display* display) : display_(display), previous_(XSetErrorHandler(ignoreErrors)) {}
    ~IgnoredErrors() {
        // Errors arrive asynchronously: without this round trip, one caused inside the scope could
        // be delivered after the old handler is back.
        XSync(display_, False);
        XSetErrorHandler(previous_);
    }
    IgnoredErrors(const IgnoredErrors&) = delete;
    IgnoredErrors& operator=(const IgnoredErrors&) = delete;

private:
    Display* display_;
    XErrorHandler previous_;
};

// The condition is tested before the deadline, so it is tried at least once, even with a limit of
// 0. Between tries the thread sleeps and no Qt events are processed.
template <typename Condition> bool pollUntil(Condition condition, int limitMs) {
    const QDeadlineTimer deadline(limitMs);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QThread::msleep(10);
    }
    return true;
}

// Reads one window id from a property. A missing property, another type or a failed request gives
// 0, which is no window's id.
unsigned long windowProperty(Display* display, Window window, const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    unsigned long value = 0;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False, XA_WINDOW, &type,
                           &format, &count, &remaining, &data) == Success &&
        data && type == XA_WINDOW && format == 32 && count == 1) {
        // Xlib hands out items of format 32 as longs, which take 8 bytes on 64-bit Linux, so
        // reading them as 32-bit integers would be wrong.
        value = *reinterpret_cast<const unsigned long*>(data);
    }
    if (data) {
        XFree(data);
    }
    return value;
}

} // namespace

TwoMonitorDesktop::TwoMonitorDesktop(int scale) : scale_(scale) {}

TwoMonitorDesktop::~TwoMonitorDesktop() {
    // The window manager is a client of the server and goes first; the other way round it would
    // lose its connection while still running.
    stop(windowManager_);
    stop(server_);
}

QRect TwoMonitorDesktop::leftMonitor() const {
    return {0, 0, 1280 * scale_, 800 * scale_};
}

QRect TwoMonitorDesktop::rightMonitor() const {
    // Begins where the left monitor ends and is less tall. At scale 2 this is 2048x1536 at x =
    // 2560, beside a left monitor of 2560x1600, so a strip below it belongs to no monitor.
    return {1280 * scale_, 0, 1024 * scale_, 768 * scale_};
}

std::optional<QString> TwoMonitorDesktop::start() {
    // The bounding box of both monitors: 2304x800 at scale 1, 4608x1600 at scale 2.
    const QRect screen = leftMonitor().united(rightMonitor());
    server_.setChildProcessModifier(endWithParent);
    server_.setStandardErrorFile(QProcess::nullDevice());
    // -displayfd: the server takes a free display number itself and writes it to its standard output.
    // -noreset: the monitors a client makes go when the server resets, which it does when its last client
    // leaves.
    server_.start(QStringLiteral("Xvfb"),
                  {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                   QStringLiteral("0"), QStringLiteral("%1x%2x24").arg(screen.width()).arg(screen.height()),
                   QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")});
    if (!server_.waitForStarted(waitMs)) {
        return QStringLiteral("Xvfb did not start: ") + server_.errorString();
    }
    QByteArray number;
    const QDeadlineTimer deadline(waitMs);
    // The number may arrive in pieces, and only the newline shows that it is complete. The state
    // check ends the loop early when the server dies instead of waiting out the deadline.
    while (!number.contains('\n') && server_.state() == QProcess::Running && !deadline.hasExpired()) {
        server_.waitForReadyRead(int(deadline.remainingTime()));
        number += server_.readAllStandardOutput();
    }
    if (!number.contains('\n')) {
        return QStringLiteral("Xvfb named no display within %1 ms").arg(waitMs);
    }
    // "99" and its newline become ":99". The tools and the window manager below all need this
    // name.
    display_ = QLatin1Char(':') + QString::fromLatin1(number.trimmed());
    // Monitors and resources are in place before the window manager starts, so it finds the final
    // layout from the beginning.
    if (auto error = makeMonitors()) {
        return error;
    }
    return startWindowManager();
}

std::optional<QString> TwoMonitorDesktop::makeMonitors() {
    // NAME width/mm x height/mm + x + y OUTPUTS. The left monitor takes over the server's one output, which
    // would otherwise stay a monitor of the whole screen; "*" makes it the primary one.
    const auto monitor = [this](const QRect& area) {
        // The scale cancels out, so the physical size stays the same: 1280 pixels at 96 dpi and
        // 2560 at 192 dpi both give 339 mm. The left monitor at scale 1 reads
        // 1280/339x800/212+0+0.
        const auto millimetres = [this](int pixels) { return qRound(pixels * 25.4 / (96.0 * scale_)); };
        return QStringLiteral("%1/%2x%3/%4+%5+%6")
            .arg(area.width())
            .arg(millimetres(area.width()))
            .arg(area.height())
            .arg(millimetres(area.height()))
            .arg(area.x())
            .arg(area.y());
    };
    bool ok = false;
    const QString xrandr = QStringLiteral("xrandr");
    runTool(xrandr,
            {QStringLiteral("--setmonitor"), QStringLiteral("*Left"), monitor(leftMonitor()),
             QStringLiteral("screen")},
            {}, &ok);
    if (!ok) {
        return QStringLiteral("xrandr could not make the left monitor");
    }
    runTool(xrandr,
            {QStringLiteral("--setmonitor"), QStringLiteral("Right"), monitor(rightMonitor()),
             QStringLiteral("none")},
            {}, &ok);
    if (!ok) {
        return QStringLiteral("xrandr could not make the right monitor");
    }
    // Asks the server what it holds rather than relying on the exit codes: a leftover monitor of
    // the whole screen would make the count 3 and fail here.
    const QString monitors = runTool(xrandr, {QStringLiteral("--listmonitors")});
    if (!monitors.startsWith(QStringLiteral("Monitors: 2"))) {
        return QStringLiteral("the server does not list the two monitors: ") + monitors;
    }
    if (scale_ != 1) {
        // What a desktop scaled to 200% tells its programs; Qt takes its scale from it.
        runTool(QStringLiteral("xrdb"), {QStringLiteral("-nocpp"), QStringLiteral("-merge")},
                QStringLiteral("Xft.dpi: %1\n").arg(96 * scale_).toLatin1(), &ok);
        if (!ok) {
            return QStringLiteral("xrdb could not set Xft.dpi");
        }
    }
    return std::nullopt;
}

std::optional<QString> TwoMonitorDesktop::startWindowManager() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The test's own DISPLAY may name another desktop, or none, at this point, so the child gets
    // the new one explicitly.
    environment.insert(QStringLiteral("DISPLAY"), display_);
    windowManager_.setProcessEnvironment(environment);
    windowManager_.setChildProcessModifier(endWithParent);
    // Nobody reads this output while the tests run, and an unread pipe could fill up and block the
    // window manager.
    windowManager_.setStandardOutputFile(QProcess::nullDevice());
    windowManager_.setStandardErrorFile(QProcess::nullDevice());
    windowManager_.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    if (!windowManager_.waitForStarted(waitMs)) {
        return QStringLiteral("openbox did not start: ") + windowManager_.errorString();
    }
    Display* display = XOpenDisplay(display_.toLatin1().constData());
    if (!display) {
        return QStringLiteral("cannot connect to ") + display_;
    }
    // A window manager that follows EWMH puts the id of a window of its own in this root property,
    // so a value other than 0 means one is running.
    const bool announced = pollUntil(
        [&] { return windowProperty(display, DefaultRootWindow(display), "_NET_SUPPORTING_WM_CHECK") != 0; },
        waitMs);
    XCloseDisplay(display);
    if (!announced) {
        return QStringLiteral("openbox did not take over the screen within %1 ms").arg(waitMs);
    }
    // It announces itself before it is done starting, and a window mapped in that time may never be
    // framed: ready once a window it is shown gets framed.
    XClient probe(display_);
    const QDeadlineTimer deadline(waitMs);
    // Each try maps a new window and waits up to 500 ms, because one that was missed at startup
    // may stay unframed however long it is watched. showWindow() destroys the window of a failed
    // try, and the successful one is destroyed here, so the tests find no leftovers.
    while (probe.isOpen() && !deadline.hasExpired()) {
        if (const unsigned long window = probe.showWindow(QRect(0, 0, 10, 10), 500)) {
            probe.destroyWindow(window);
            return std::nullopt;
        }
    }
    return QStringLiteral("openbox framed no window within %1 ms").arg(waitMs);
}

// Returns the trimmed standard output whether or not the tool succeeded; success is reported
// through `ok` alone.
QString TwoMonitorDesktop::runTool(const QString& program, const QStringList& arguments,
                                   const QByteArray& input, bool* ok) const {
    QProcess process;
    process.setProgram(program);
    process.setArguments(QStringList{QStringLiteral("-display"), display_} + arguments);
    process.start();
    process.write(input);
    // A tool that reads standard input, as xrdb does here, waits for its end, so the channel is
    // closed even when there is no input.
    process.closeWriteChannel();
    const bool finished = process.waitForFinished(waitMs);
    if (!finished) {
        process.kill();
        process.waitForFinished(1000);
    }
    // `finished` has to be part of the test: a process that never started also reports NormalExit
    // and exit code 0.
    if (ok) {
        *ok = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// A failed connection leaves null, which isOpen() reports. The methods that talk to the server do
// not check for it, so callers must do so first.
XClient::XClient(const QString& display) : display_(XOpenDisplay(display.toLatin1().constData())) {}

XClient::~XClient() {
    if (display_) {
        XCloseDisplay(asDisplay(display_));
    }
}

unsigned long XClient::showWindow(const QRect& frame, int limitMs) {
    Display* display = asDisplay(display_);
    const Window root = DefaultRootWindow(display);
    const Window window = XCreateSimpleWindow(
        display, root, frame.x(), frame.y(), unsigned(frame.width()), unsigned(frame.height()), 0,
        BlackPixel(display, DefaultScreen(display)), WhitePixel(display, DefaultScreen(display)));
    // A position the user chose, for the window's outer corner: the window manager keeps it.
    XSizeHints* hints = XAllocSizeHints();
    // With north-west gravity the position refers to the corner of the frame, not of the client
    // area, so the decorations push the contents down and right while the frame stays at `frame`'s
    // position.
    hints->flags = USPosition | USSize | PWinGravity;
    hints->x = frame.x();
    hints->y = frame.y();
    hints->width = frame.width();
    hints->height = frame.height();
    hints->win_gravity = NorthWestGravity;
    XSetWMNormalHints(display, window, hints);
    XFree(hints);
    XStoreName(display, window, "Another program");
    XClassHint classHint{const_cast<char*>("talvex-screens-test"), const_cast<char*>("TalvexScreensTest")};
    XSetClassHint(display, window, &classHint);
    // Name, class and hints are set before this because the window manager reads them when it
    // handles the map request.
    XMapWindow(display, window);
    XSync(display, False);
    // Framed means that the window no longer hangs directly below the root. topLevelOf() also
    // differs from `window` when it returns 0, so isViewable() is asked first.
    if (!pollUntil([&] { return isViewable(window) && topLevelOf(window) != window; }, limitMs)) {
        XDestroyWindow(display, window);
        XSync(display, False);
        return 0;
    }
    return window;
}

// May be called again for a window that is already gone. The guard's sync also means that the
// server has handled the request on return.
void XClient::destroyWindow(unsigned long window) {
    Display* display = asDisplay(display_);
    const IgnoredErrors ignored(display);
    XDestroyWindow(display, window);
}

bool XClient::activate(unsigned long window) {
    Display* display = asDisplay(display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2; // source: a pager, whose requests the window manager follows
    event.xclient.data.l[1] = CurrentTime;
    // EWMH requests go to the root window with these two masks, which is how they reach the window
    // manager rather than the window itself.
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XSync(display, False);
    return pollUntil([&] { return activeWindow() == window; }, waitMs);
}

unsigned long XClient::activeWindow() {
    Display* display = asDisplay(display_);
    return windowProperty(display, DefaultRootWindow(display), "_NET_ACTIVE_WINDOW");
}

void XClient::setActiveWindow(unsigned long window) {
    Display* display = asDisplay(display_);
    // A long for the same reason as in windowProperty(): Xlib expects items of format 32 in longs.
    const long value = static_cast<long>(window);
    XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_ACTIVE_WINDOW", False),
                    XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
    XSync(display, False);
}

unsigned long XClient::topLevelOf(unsigned long window) {
    Display* display = asDisplay(display_);
    const IgnoredErrors ignored(display);
    Window current = window;
    // Climbs from parent to parent, however many windows the window manager puts in between:
    // client, frame, then stop because the frame's parent is the root. A window that vanishes on
    // the way ends the climb with 0.
    for (;;) {
        Window root = None;
        Window parent = None;
        Window* children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, current, &root, &parent, &children, &count)) {
            return 0;
        }
        if (children) {
            XFree(children);
        }
        if (parent == root || parent == None) {
            return current;
        }
        current = parent;
    }
}

std::optional<QRect> XClient::frameOf(unsigned long window) {
    const unsigned long topLevel = topLevelOf(window);
    if (topLevel == 0) {
        return std::nullopt;
    }
    Display* display = asDisplay(display_);
    const IgnoredErrors ignored(display);
    Window root = None;
    int x = 0;
    int y = 0;
    unsigned int width = 0;
    unsigned int height = 0;
    unsigned int border = 0;
    unsigned int depth = 0;
    // The top-level window's parent is the root, so its position is already in root coordinates.
    // The window can still vanish after topLevelOf() found it, hence the second failure check.
    if (!XGetGeometry(display, topLevel, &root, &x, &y, &width, &height, &border, &depth)) {
        return std::nullopt;
    }
    // The position is the border's outer corner; the size leaves the border out.
    return QRect(x, y, int(width + 2 * border), int(height + 2 * border));
}

bool XClient::isViewable(unsigned long window) {
    Display* display = asDisplay(display_);
    const IgnoredErrors ignored(display);
    XWindowAttributes attributes{};
    // IsViewable requires the ancestors to be mapped too, so a client mapped inside a frame that
    // is still unmapped does not count.
    return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

void XClient::warpPointer(const QPoint& position) {
    Display* display = asDisplay(display_);
    XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, position.x(), position.y());
    // The server has moved the pointer when this returns, so Qt, asking over its own connection,
    // sees the new position.
    XSync(display, False);
}

} // namespace talvex::screenstest
