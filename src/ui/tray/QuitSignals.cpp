/*
 * Turns SIGTERM, SIGINT and SIGHUP into a normal quit of the Qt event loop. The first signal's
 * handler writes a byte to a socket pair; a notifier on the other end then calls quit() from the
 * loop, outside the signal handler.
 */
#include "ui/tray/QuitSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace talvex {

namespace {

int wakeFds[2] = {-1, -1};
std::atomic<bool> quitRequested{false};

// Only async-signal-safe calls: a byte into the pipe, or the default action for a repeated signal.
void onSignal(int number) {
    // The first signal gets false here; a second, of any of the three kinds, gets true and ends
    // the process even if the loop is stuck.
    if (quitRequested.exchange(true)) {
        std::signal(number, SIG_DFL);
        std::raise(number);
        return;
    }
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFds[0], &byte, 1);
}

} // namespace

void quitOnTerminationSignals() {
    // A repeated call changes nothing; without a pair the signals keep their previous actions.
    if (wakeFds[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, wakeFds) != 0) {
        return;
    }
    ::fcntl(wakeFds[0], F_SETFL, ::fcntl(wakeFds[0], F_GETFL) | O_NONBLOCK);
    auto* notifier = new QSocketNotifier(wakeFds[1], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier] {
        char byte = 0;
        [[maybe_unused]] const ssize_t read = ::read(wakeFds[1], &byte, 1);
        notifier->setEnabled(false);
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(number, &action, nullptr);
    }
}

} // namespace talvex
