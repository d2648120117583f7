#pragma once

// What the insertion tests need of the test session: the small target programs they type into, window
// activation, and waits that keep this process's event loop running (this process serves the
// clipboard it writes, so a test that blocked its main thread would block the very paste it waits for).

#include "platform/linux/insertion/X11Workspace.h"
#include "support/WaitUntil.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStringList>
#include <QThread>

#include <csignal>
#include <functional>
#include <memory>

namespace talvex::testing {

inline QByteArray encodeField(const QByteArray& bytes) {
    return bytes.toPercentEncoding();
}
inline QByteArray encodeField(const QString& text) {
    return text.toUtf8().toPercentEncoding();
}

// Runs a program to completion, at most `timeoutMs`, without serving events meanwhile.
inline int runTool(const QString& program, const QStringList& arguments, int timeoutMs = 5000,
                   QByteArray* output = nullptr) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(1000);
        return -1;
    }
    if (output) {
        *output = process.readAllStandardOutput();
    }
    return process.exitCode();
}

// Makes a window the active one and waits until the window manager says so.
inline bool activateWindow(quint64 windowId, qint64 pid = 0) {
    x11::X11Workspace workspace;
    for (int attempt = 0; attempt < 3; ++attempt) {
        runTool(QStringLiteral("xdotool"),
                {QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(windowId)});
        if (testsupport::waitUntil(
                [&]() {
                    const auto app = workspace.frontmostApplication();
                    return app && (pid == 0 || app->pid == pid);
                },
                2000)) {
            return true;
        }
    }
    return false;
}

// One of the target programs, driven over stdin/stdout with tab-separated, percent-encoded fields.
class TargetProgram {
public:
    TargetProgram(const QString& program, const QStringList& arguments = {}) {
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.start(program, arguments);
        if (!process_.waitForStarted(5000)) {
            return;
        }
        const QList<QByteArray> ready = readLine(10000).split('\t');
        if (ready.value(0) == "ready") {
            windowId_ = ready.value(1).toULongLong();
        }
    }
    ~TargetProgram() {
        if (process_.state() != QProcess::NotRunning) {
            resume();
            process_.write("quit\n");
            if (!process_.waitForFinished(2000)) {
                process_.kill();
                process_.waitForFinished(2000);
            }
        }
    }
    TargetProgram(const TargetProgram&) = delete;
    TargetProgram& operator=(const TargetProgram&) = delete;

    bool isReady() const { return windowId_ != 0; }
    quint64 windowId() const { return windowId_; }
    qint64 pid() const { return process_.processId(); }

    // Sends one command and returns the answer's fields.
    QList<QByteArray> command(const QList<QByteArray>& fields, int timeoutMs = 5000) {
        QByteArray line;
        for (const QByteArray& field : fields) {
            if (!line.isEmpty()) {
                line += '\t';
            }
            line += field;
        }
        process_.write(line + '\n');
        return readLine(timeoutMs).split('\t');
    }

    // The text of a widget, as the target itself sees it.
    QString text(const QByteArray& widget) {
        const QList<QByteArray> answer = command({"text", widget});
        return QString::fromUtf8(QByteArray::fromPercentEncoding(answer.value(1)));
    }
    void set(const QByteArray& widget, const QString& text) { command({"set", widget, encodeField(text)}); }
    void focus(const QByteArray& widget) { command({"focus", widget}); }

    bool activate() { return activateWindow(windowId_, pid()); }

    void freeze() { ::kill(pid_t(pid()), SIGSTOP); }
    void resume() { ::kill(pid_t(pid()), SIGCONT); }

private:
    // Keeps this process's events flowing while it waits for the answer.
    QByteArray readLine(int timeoutMs) {
        const bool answered = testsupport::waitUntil(
            [&] { return process_.canReadLine() || process_.state() == QProcess::NotRunning; }, timeoutMs);
        if (!answered || !process_.canReadLine()) {
            return {};
        }
        return process_.readLine().trimmed();
    }

    QProcess process_;
    quint64 windowId_ = 0;
};

} // namespace talvex::testing
