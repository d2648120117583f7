#include "ui/settings/AppRelaunch.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <cerrno>
#include <optional>
#include <signal.h>
#include <unistd.h>

namespace talvex::relaunch {

namespace {

struct ProcessStat {
    char state = '?';
    QByteArray startTime; // clock ticks since boot, as the kernel writes it
};

std::optional<ProcessStat> readStat(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // The fields follow the command name, which is in parentheses and may itself contain them: the state
    // is the first after it, the start time the twentieth.
    const QByteArray line = stat.read(4096);
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0) {
        return std::nullopt;
    }
    const QList<QByteArray> fields = line.mid(close + 2).trimmed().split(' ');
    ProcessStat result;
    if (!fields.isEmpty() && !fields[0].isEmpty()) {
        result.state = fields[0].at(0);
    }
    if (fields.size() > 19) {
        result.startTime = fields[19];
    }
    return result;
}

// Whether the process is still running: it exists and is not a zombie waiting for its parent.
bool isRunning(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
        return false;
    }
    const std::optional<ProcessStat> stat = readStat(pid);
    return stat && stat->state != 'Z' && stat->state != 'X';
}

// Waits until the process has gone, at most `bound`; true when it has.
bool waitForExit(pid_t pid, std::chrono::milliseconds bound) {
    constexpr std::chrono::milliseconds step(50);
    for (std::chrono::milliseconds waited(0);; waited += step) {
        if (!isRunning(pid)) {
            return true;
        }
        if (waited >= bound) {
            return false;
        }
        QThread::msleep(static_cast<unsigned long>(step.count()));
    }
}

} // namespace

QByteArray markFor(qint64 pid) {
    const std::optional<ProcessStat> stat = readStat(pid);
    if (!stat || stat->startTime.isEmpty()) {
        return {};
    }
    return QByteArray::number(pid) + ':' + stat->startTime;
}

void restartApp() {
    QProcess process;
    process.setProgram(QCoreApplication::applicationFilePath());
    process.setArguments(QCoreApplication::arguments().mid(1));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    QByteArray mark = markFor(QCoreApplication::applicationPid());
    if (mark.isEmpty()) {
        mark = QByteArray::number(QCoreApplication::applicationPid());
    }
    environment.insert(QString::fromLatin1(predecessorVariable), QString::fromLatin1(mark));
    process.setProcessEnvironment(environment);
    // A failed launch is not reported: the program quits either way.
    process.startDetached();
    QCoreApplication::quit();
}

bool waitForPredecessor(std::chrono::milliseconds bound, std::chrono::milliseconds grace) {
    const QByteArray value = qgetenv(predecessorVariable);
    if (value.isEmpty()) {
        return false;
    }
    // The copy's own later restarts must not inherit the mark.
    qunsetenv(predecessorVariable);
    const qsizetype colon = value.indexOf(':');
    bool valid = false;
    const qint64 pid = value.left(colon < 0 ? value.size() : colon).toLongLong(&valid);
    if (!valid || pid <= 1 || pid == QCoreApplication::applicationPid() || pid != pid_t(pid)) {
        return false;
    }
    if (waitForExit(pid_t(pid), bound)) {
        return true;
    }
    // Still there: end it, as long as the id still belongs to the process that wrote the mark.
    if (colon < 0 || markFor(pid) != value) {
        return true;
    }
    ::kill(pid_t(pid), SIGTERM);
    if (!waitForExit(pid_t(pid), grace)) {
        ::kill(pid_t(pid), SIGKILL);
        waitForExit(pid_t(pid), grace);
    }
    return true;
}

} // namespace talvex::relaunch
