// The fault the program cannot live through: its X server goes away. The real program, on an X server
// of its own, must then end by itself with a readable reason and a failure status, never hang; and a
// start on a working display afterwards must work.

#include "ui/tray/SingleInstance.h"

#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <memory>

using namespace talvex;
using talvex::testsupport::waitUntil;

namespace {

// An Xvfb of this test's own, on the first free display (it picks the number itself).
class PrivateDisplay {
public:
    PrivateDisplay() {
        const QString numberFile = folder_.filePath(QStringLiteral("display"));
        server_.start(
            QStringLiteral("sh"),
            {QStringLiteral("-c"),
             QStringLiteral("exec Xvfb -displayfd 3 -noreset -screen 0 640x480x24 -nolisten tcp 3>\"$0\""),
             numberFile});
        QFile file(numberFile);
        waitUntil(
            [&] {
                if (file.open(QIODevice::ReadOnly)) {
                    const QByteArray number = file.readAll().trimmed();
                    file.close();
                    if (!number.isEmpty()) {
                        name_ = QLatin1Char(':') + QString::fromLatin1(number);
                    }
                }
                return !name_.isEmpty() || server_.state() == QProcess::NotRunning;
            },
            10000);
    }
    ~PrivateDisplay() { kill(); }
    // ":N", or empty when the server did not start.
    QString name() const { return name_; }
    void kill() {
        if (server_.state() != QProcess::NotRunning) {
            server_.kill();
            server_.waitForFinished(5000);
        }
    }

private:
    QTemporaryDir folder_;
    QProcess server_;
    QString name_;
};

// The D-Bus process id of the single-instance name's owner; 0 when nobody holds it.
uint instanceOwnerPid() {
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    const QString name = QString::fromLatin1(SingleInstance::serviceName);
    if (!bus->isServiceRegistered(name).value()) {
        return 0;
    }
    return bus->servicePid(name).value();
}

void startOn(QProcess& program, const QString& display) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::SeparateChannels);
    program.start(QString::fromUtf8(TALVEX_PROGRAM), {});
}

void stop(QProcess& program) {
    if (program.state() == QProcess::NotRunning) {
        return;
    }
    program.terminate();
    if (!program.waitForFinished(5000)) {
        program.kill();
        program.waitForFinished(2000);
    }
}

TEST(DisplayGone, TheProgramEndsWithAReasonAndAFailureStatusAndStartsAgainOnAWorkingDisplay) {
    QString reason;
    {
        PrivateDisplay display;
        ASSERT_FALSE(display.name().isEmpty()) << "no private Xvfb";
        QProcess program;
        startOn(program, display.name());
        ASSERT_TRUE(waitUntil([&] { return instanceOwnerPid() == uint(program.processId()); }, 15000))
            << "the program did not come up: " << program.readAllStandardError().toStdString();

        QElapsedTimer sinceLoss;
        sinceLoss.start();
        display.kill();
        const bool ended = waitUntil([&] { return program.state() == QProcess::NotRunning; }, 10000);
        const qint64 endMs = sinceLoss.elapsed();
        reason = QString::fromLocal8Bit(program.readAllStandardError());
        stop(program);
        ASSERT_TRUE(ended) << "still running 10 s after its X server went away";
        std::printf("[ fault    ] X server gone: ended after %lld ms, status %d, saying: %s\n",
                    static_cast<long long>(endMs), program.exitCode(), qPrintable(reason.trimmed()));
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << "it crashed";
        EXPECT_NE(program.exitCode(), 0);
        EXPECT_TRUE(reason.contains(QStringLiteral("X11 connection broke")) ||
                    reason.contains(QStringLiteral("X server")))
            << reason.toStdString();
    }

    // The next start, on a display that works, comes up.
    PrivateDisplay display;
    ASSERT_FALSE(display.name().isEmpty());
    QProcess program;
    startOn(program, display.name());
    EXPECT_TRUE(waitUntil([&] { return instanceOwnerPid() == uint(program.processId()); }, 15000))
        << program.readAllStandardError().toStdString();
    stop(program);
}

} // namespace
