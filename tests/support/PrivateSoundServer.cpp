/*
 * Runs command-line tools with a time limit and, beside them, a pulseaudio child process whose
 * socket and state live in a temporary folder. `start` launches the daemon and then asks it
 * through `pactl` until it answers; `pactl` and `play` find it by the socket path that `address`
 * derives from the folder. That path stays the same for the life of the object, so clients can
 * keep their address across `kill` and another `start`.
 */
#include "support/PrivateSoundServer.h"

#include <QProcessEnvironment>
#include <QThread>

#include <csignal>

namespace talvex::testsupport {

ToolResult runTool(const QString& program, const QStringList& arguments, int timeoutMs) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    ToolResult result;
    if (!process.waitForStarted(5000)) {
        result.output = program + QStringLiteral(" did not start");
        return result;
    }
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        // The second wait lets the killed process be collected before `process` is destroyed.
        process.waitForFinished(2000);
        result.output = program + QStringLiteral(" timed out");
        return result;
    }
    // QProcess gives a meaningful exit code only after a normal exit, so a crash is reported as
    // -1.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.output = QString::fromLocal8Bit(process.readAll()).trimmed();
    return result;
}

PrivateSoundServer::PrivateSoundServer() : folder_(QStringLiteral("/tmp/talvex-pulse.XXXXXX")) {}

PrivateSoundServer::~PrivateSoundServer() {
    resume();
    kill();
}

QString PrivateSoundServer::address() const {
    return QStringLiteral("unix:") + folder_.filePath(QStringLiteral("native"));
}

bool PrivateSoundServer::start() {
    if (!folder_.isValid()) {
        return false;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PULSE_RUNTIME_PATH"), folder_.filePath(QStringLiteral("runtime")));
    environment.insert(QStringLiteral("PULSE_STATE_PATH"), folder_.filePath(QStringLiteral("state")));
    environment.insert(QStringLiteral("HOME"), folder_.path());
    environment.insert(QStringLiteral("PULSE_SERVER"), address());
    // Off the session bus: the session's own server holds PulseAudio's name there, and a second one
    // refuses to start.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("disabled:"));
    environment.remove(QStringLiteral("DISPLAY"));
    process_.setProcessEnvironment(environment);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Sound travels from pmic_sink through its monitor to pmic, so what is played into the sink is
    // what a client records. `-n` skips the default startup script, leaving the modules to the
    // ones loaded here.
    process_.start(
        QStringLiteral("pulseaudio"),
        {QStringLiteral("--daemonize=no"), QStringLiteral("-n"), QStringLiteral("--exit-idle-time=-1"),
         QStringLiteral("--use-pid-file=no"), QStringLiteral("--log-target=stderr"),
         QStringLiteral("--log-level=error"),
         QStringLiteral("--load=module-native-protocol-unix auth-anonymous=1 socket=") +
             folder_.filePath(QStringLiteral("native")),
         QStringLiteral("--load=module-null-sink sink_name=pmic_sink rate=48000 channels=2"),
         QStringLiteral("--load=module-remap-source master=pmic_sink.monitor source_name=pmic"),
         QStringLiteral("--load=module-null-sink sink_name=pkeepalive"),
         // An idle null sink renders in 2 s blocks: the loopback keeps it in small ones.
         QStringLiteral("--load=module-loopback source=pmic_sink.monitor sink=pkeepalive latency_msec=10")});
    if (!process_.waitForStarted(5000)) {
        return false;
    }
    // A started process may not have opened its socket yet, so it is asked up to 100 times, 100 ms
    // apart. The count covers the pauses alone; each `pactl` call has its own limit of 5 s on top.
    for (int waited = 0; waited < 10000; waited += 100) {
        if (pactl({QStringLiteral("info")}).exitCode == 0) {
            return pactl({QStringLiteral("set-default-source"), QStringLiteral("pmic")}).exitCode == 0;
        }
        QThread::msleep(100);
    }
    return false;
}

void PrivateSoundServer::kill() {
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        // QProcess refuses to start while its process is still running, so a later `start` depends
        // on this wait.
        process_.waitForFinished(5000);
    }
}

void PrivateSoundServer::pause() {
    if (process_.state() != QProcess::NotRunning && !paused_) {
        ::kill(static_cast<pid_t>(process_.processId()), SIGSTOP);
        paused_ = true;
    }
}

void PrivateSoundServer::resume() {
    if (paused_) {
        ::kill(static_cast<pid_t>(process_.processId()), SIGCONT);
        paused_ = false;
    }
}

ToolResult PrivateSoundServer::pactl(const QStringList& arguments) const {
    return runTool(QStringLiteral("pactl"), QStringList{QStringLiteral("-s"), address()} + arguments, 5000);
}

bool PrivateSoundServer::play(const QString& file) const {
    // `start` chooses a default source but no default sink, so the sink is named: sound sent to
    // pkeepalive would not reach the microphone. The default limit of `runTool` applies, so a file
    // that plays for over 30 s counts as failed.
    return runTool(QStringLiteral("paplay"),
                   {QStringLiteral("-s"), address(), QStringLiteral("-d"), QStringLiteral("pmic_sink"), file})
               .exitCode == 0;
}

} // namespace talvex::testsupport
