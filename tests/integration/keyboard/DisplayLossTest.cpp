/*
 * Takes the X server away from a running key source, keystroke poster and pair of monitors, then
 * gives it back. PrivateXServer starts Xvfb and waits until a client can connect; the test kills
 * it, expects one notice and refused calls in place of a dead process, and starts a second server
 * under the same display name. The source, poster and hot key monitor must then work again without
 * being created anew.
 */
#include "input/GlobalEscapeKeyMonitor.h"
#include "input/GlobalHotKeyMonitor.h"
#include "platform/linux/keyboard/X11KeyEventSource.h"
#include "platform/linux/keyboard/X11KeystrokePoster.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QElapsedTimer>

#include "XTestKeyboards.h" // X11 headers last: their macros clash with Qt's names

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

// POSIX leaves this declaration to the program. It passes the test's own environment on to Xvfb.
extern char** environ;

namespace talvex {
namespace {

using talvex::testsupport::waitUntil;
using testing::PhysicalKeyboard;
namespace xkey = testing::xkey;

// An X server of the test's own, so that losing it leaves the session alone.
class PrivateXServer {
public:
    // On a free display chosen by the server, or on `display` (":N").
    explicit PrivateXServer(const std::string& display = {}) {
        // The pipe carries back the display number Xvfb picks. On any failure here up_ stays
        // false, which the test asserts on.
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Gives the child the pipe's write end as descriptor 3, the number named after -displayfd
        // below.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // -noreset: a server that resets when its last client leaves (the start-up probe below) refuses the
        // next client for a moment.
        std::vector<std::string> args{"Xvfb", "-noreset", "-nolisten", "tcp", "-screen", "0", "640x480x24"};
        if (display.empty()) {
            args.insert(args.end(), {"-displayfd", "3"});
        } else {
            args.push_back(display);
        }
        // These pointers refer into the strings of args, so args must not change from here until
        // the spawn. The list has to end with a null pointer.
        std::vector<char*> argv;
        for (auto& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // With the parent's copy closed, a server that dies early ends the pipe: poll returns,
        // read gives 0 and display_ stays empty, without waiting out the 10 seconds.
        close(fds[1]);
        if (pid_ > 0 && display.empty()) {
            pollfd ready{fds[0], POLLIN, 0};
            // Reading one byte less than the buffer keeps the text zero-terminated. "99\n" becomes
            // 99 and then ":99".
            char text[16] = {};
            if (poll(&ready, 1, 10000) == 1 && read(fds[0], text, sizeof text - 1) > 0) {
                display_ = ":" + std::to_string(std::atoi(text));
            }
        } else {
            display_ = display;
        }
        close(fds[0]);
        // Up once a client gets in.
        QElapsedTimer clock;
        clock.start();
        while (pid_ > 0 && !display_.empty() && clock.elapsed() < 10000) {
            if (Display* probe = XOpenDisplay(display_.c_str())) {
                XCloseDisplay(probe);
                up_ = true;
                break;
            }
            usleep(20000);
        }
    }
    ~PrivateXServer() { stop(); }
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    bool isUp() const { return up_; }
    QByteArray display() const { return QByteArray::fromStdString(display_); }
    // waitpid returns once the server has gone, so its display can be taken again. Resetting pid_
    // makes a second call, such as the destructor's, do nothing; the guard also matters because
    // kill with -1 would signal every process it may.
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            up_ = false;
        }
    }

private:
    pid_t pid_ = -1;
    std::string display_;
    bool up_ = false;
};

TEST(X11DisplayLossTest, SourceSwitchesOffInsteadOfEndingTheProcessAndComesBackWithTheDisplay) {
    auto server = std::make_unique<PrivateXServer>();
    ASSERT_TRUE(server->isUp()) << "could not start Xvfb";
    const QByteArray display = server->display();

    auto source = std::make_shared<x11::X11KeyEventSource>(display, std::make_shared<x11::InjectionLedger>());
    x11::X11KeystrokePoster poster(display);
    ASSERT_TRUE(poster.hasPostAccess());
    GlobalHotKeyMonitor monitor(source);
    int presses = 0;
    monitor.onKeyDown = [&] { ++presses; };
    // registerHotKey returns a value only when it refuses the shortcut, so an empty result is
    // success.
    ASSERT_FALSE(monitor.registerHotKey(HotKey{0, carbon::control, false, true}).has_value());
    GlobalEscapeKeyMonitor escape(source);
    escape.start();
    std::vector<std::uint32_t> notices;
    auto tap =
        source->createTap(keymask::keyDown, [&](const KeyEvent& event) { notices.push_back(event.type); });
    tap->setEnabled(true);
    ASSERT_TRUE(source->isConnected());

    server->stop();
    ASSERT_TRUE(waitUntil([&] { return !notices.empty(); })) << "no notice of the lost display";
    // Comparing the whole list checks that the loss is reported once, not just that it is
    // reported.
    EXPECT_EQ(notices, std::vector<std::uint32_t>{KeyEvent::tapDisabledByTimeout});
    EXPECT_FALSE(tap->isEnabled());
    EXPECT_FALSE(source->isConnected());
    EXPECT_FALSE(source->hasListenAccess());
    EXPECT_FALSE(poster.postKey(9, eventflags::control, true));
    EXPECT_FALSE(poster.waitForModifiersReleased(10));

    // The display returns: the monitor, polling only while its tap is off, takes the observation back
    // within its period.
    server = std::make_unique<PrivateXServer>(display.toStdString());
    ASSERT_TRUE(server->isUp());
    // Allows one full watchdog period plus 2 seconds for connecting, since the server may return
    // just after a check.
    ASSERT_TRUE(
        waitUntil([&] { return source->isConnected(); }, GlobalHotKeyMonitor::watchdogIntervalMs + 2000));
    PhysicalKeyboard keyboard(display);
    ASSERT_TRUE(keyboard.isReady());
    keyboard.press(xkey::controlL);
    // Control alone is the shortcut, so its press is enough. The count was 0 until now, so 1 shows
    // that the old registration survived and fires once.
    EXPECT_TRUE(waitUntil([&] { return presses == 1; }));
    keyboard.release(xkey::controlL);
    EXPECT_TRUE(poster.hasPostAccess());
    EXPECT_TRUE(poster.postKey(9, 0, true));
    EXPECT_TRUE(poster.postKey(9, 0, false));
}

} // namespace
} // namespace talvex
