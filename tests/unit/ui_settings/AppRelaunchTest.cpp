#include "ui/settings/AppRelaunch.h"

#include <gtest/gtest.h>

#include <QProcess>

#include <cerrno>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace talvex;

namespace {

// Whether a child of this process has ended (collected or not), asked without collecting it.
bool childHasEnded(qint64 pid) {
    siginfo_t info{};
    const int result = waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    return (result == -1 && errno == ECHILD) || (result == 0 && info.si_pid == pid);
}

class WaitForPredecessor : public ::testing::Test {
protected:
    void TearDown() override { qunsetenv(relaunch::predecessorVariable); }
    void markPredecessor(const QByteArray& value) { qputenv(relaunch::predecessorVariable, value); }
};

TEST_F(WaitForPredecessor, WithoutTheMarkReturnsAtOnce) {
    QProcess other;
    other.start(QStringLiteral("sleep"), {QStringLiteral("5")});
    ASSERT_TRUE(other.waitForStarted());
    relaunch::waitForPredecessor(std::chrono::seconds(5));
    EXPECT_EQ(other.state(), QProcess::Running);
    other.kill();
    other.waitForFinished();
}

TEST_F(WaitForPredecessor, WaitsUntilThePredecessorHasExitedAndForgetsTheMark) {
    QProcess predecessor;
    predecessor.start(QStringLiteral("sleep"), {QStringLiteral("0.3")});
    ASSERT_TRUE(predecessor.waitForStarted());
    markPredecessor(QByteArray::number(predecessor.processId()));
    relaunch::waitForPredecessor(std::chrono::seconds(10));
    EXPECT_TRUE(childHasEnded(predecessor.processId()));
    EXPECT_FALSE(qEnvironmentVariableIsSet(relaunch::predecessorVariable));
}

// A predecessor slow to exit would otherwise keep the name, and the copy would hand over to it and end:
// none left once it has gone. So past the bound it is ended, whatever it does with SIGTERM.
TEST_F(WaitForPredecessor, EndsAPredecessorThatOutstaysTheBound) {
    struct Case {
        const char* name;
        QStringList command;
        bool stopped; // SIGSTOP: a SIGTERM stays pending
    };
    const Case cases[] = {
        {"running", {QStringLiteral("sleep"), QStringLiteral("30")}, false},
        {"ignores SIGTERM",
         {QStringLiteral("sh"), QStringLiteral("-c"), QStringLiteral("trap '' TERM; sleep 30")},
         false},
        {"stopped", {QStringLiteral("sleep"), QStringLiteral("30")}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess predecessor;
        predecessor.start(c.command.first(), c.command.mid(1));
        ASSERT_TRUE(predecessor.waitForStarted());
        usleep(100 * 1000); // the shell sets its trap
        if (c.stopped) {
            ::kill(pid_t(predecessor.processId()), SIGSTOP);
        }
        const QByteArray mark = relaunch::markFor(predecessor.processId());
        ASSERT_FALSE(mark.isEmpty());
        markPredecessor(mark);
        EXPECT_TRUE(
            relaunch::waitForPredecessor(std::chrono::milliseconds(200), std::chrono::milliseconds(300)));
        EXPECT_TRUE(childHasEnded(predecessor.processId()));
        predecessor.kill();
        predecessor.waitForFinished();
    }
}

// Only the very process that wrote the mark is ended: not one that merely has its id.
TEST_F(WaitForPredecessor, LeavesAProcessAloneThatTheMarkDoesNotName) {
    QProcess other;
    other.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(other.waitForStarted());
    const QByteArray pid = QByteArray::number(other.processId());
    for (const QByteArray& mark :
         {pid, pid + ":1", pid + ":" + relaunch::markFor(other.processId()).split(':').last() + "0"}) {
        markPredecessor(mark);
        EXPECT_TRUE(
            relaunch::waitForPredecessor(std::chrono::milliseconds(200), std::chrono::milliseconds(200)));
        EXPECT_FALSE(childHasEnded(other.processId())) << mark.constData();
    }
    other.kill();
    other.waitForFinished();
}

TEST_F(WaitForPredecessor, AnExitedPredecessorNotYetCollectedCountsAsGone) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        _exit(0);
    }
    // Let the child end; it stays a zombie until waitpid below.
    usleep(100 * 1000);
    markPredecessor(QByteArray::number(child));
    relaunch::waitForPredecessor(std::chrono::seconds(30)); // would hang the test if the zombie counted
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
}

TEST_F(WaitForPredecessor, NonsenseMarksAreIgnored) {
    for (const QByteArray& mark : {QByteArray("abc"), QByteArray("-5"), QByteArray("1"), QByteArray("0"),
                                   QByteArray::number(qint64(getpid())), QByteArray("99999999999999")}) {
        markPredecessor(mark);
        relaunch::waitForPredecessor(std::chrono::seconds(30));
        EXPECT_FALSE(qEnvironmentVariableIsSet(relaunch::predecessorVariable)) << mark.constData();
    }
}

} // namespace
