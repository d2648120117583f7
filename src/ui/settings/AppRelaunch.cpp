#include "ui/settings/AppRelaunch.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <cerrno>
#include <signal.h>
#include <unistd.h>

namespace talvex::relaunch {

namespace {

// Whether the process is still running: it exists and is not a zombie waiting for its parent.
bool isRunning(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
        return false;
    }
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return false;
    }
    // The state follows the command name, which is in parentheses and may itself contain them.
    const QByteArray line = stat.read(4096);
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0 || close + 2 >= line.size()) {
        return true;
    }
    const char state = line.at(close + 2);
    return state != 'Z' && state != 'X';
}

} // namespace

void restartApp() {
    QProcess process;
    process.setProgram(QCoreApplication::applicationFilePath());
    process.setArguments(QCoreApplication::arguments().mid(1));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(predecessorVariable),
                       QString::number(QCoreApplication::applicationPid()));
    process.setProcessEnvironment(environment);
    // A failed launch is not reported: the program quits either way.
    process.startDetached();
    QCoreApplication::quit();
}

void waitForPredecessor(std::chrono::milliseconds bound) {
    const QByteArray value = qgetenv(predecessorVariable);
    if (value.isEmpty()) {
        return;
    }
    // The copy's own later restarts must not inherit the mark.
    qunsetenv(predecessorVariable);
    bool valid = false;
    const qint64 pid = value.toLongLong(&valid);
    if (!valid || pid <= 1 || pid == QCoreApplication::applicationPid() || pid != pid_t(pid)) {
        return;
    }
    constexpr std::chrono::milliseconds step(50);
    for (std::chrono::milliseconds waited(0); waited < bound; waited += step) {
        if (!isRunning(pid_t(pid))) {
            return;
        }
        QThread::msleep(static_cast<unsigned long>(step.count()));
    }
}

} // namespace talvex::relaunch
