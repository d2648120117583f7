/*
 * Runs WaylandWorkspace against a live sway session and checks which application it calls
 * frontmost. Three of the tests open Qt windows in this process and the last starts a separate
 * program; where a test needs a certain window in front, swaymsg moves the focus there. Answers
 * are then polled, because a focus change reaches the workspace some time after the command
 * returns. The fixture points the XDG data variables at its own desktop entries, so they have to
 * be in place before a test builds its workspace.
 */
#include "platform/linux/wayland/workspace/WaylandWorkspace.h"

#include "support/OnThreads.h"
#include "support/WaitUntil.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

using namespace talvex;
using namespace talvex::wayland;
using talvex::testsupport::waitUntil;

namespace {

// Runs a sway command, again until it succeeds: a window's criteria match only once sway has mapped it.
bool swaymsg(const QString& command) {
    // Outlives the tries, so the failure message shows what the last one printed.
    QByteArray output;
    const bool done = waitUntil(
        [&] {
            QProcess process;
            process.setProcessChannelMode(QProcess::MergedChannels);
            process.start(QStringLiteral("swaymsg"), {command});
            // A timeout, a crash and a non-zero exit all count as a failed try. A swaymsg still
            // running after the five seconds is killed by the QProcess destructor.
            const bool ok = process.waitForFinished(5000) && process.exitStatus() == QProcess::NormalExit &&
                            process.exitCode() == 0;
            output = process.readAll();
            return ok;
        },
        5000);
    if (!done) {
        ADD_FAILURE() << "swaymsg " << command.toStdString() << ": " << output.toStdString();
    }
    return done;
}

// Desktop entries in a data directory of their own, seen through XDG_DATA_DIRS as an installed
// application's would be.
class WaylandWorkspaceTest : public ::testing::Test {
protected:
    QTemporaryDir data;
    // Read when the fixture is constructed, before SetUp changes anything. GoogleTest calls
    // TearDown even after a skip, so these must hold the real values by then. An unset variable is
    // saved as empty, which the XDG rules treat alike.
    QByteArray savedDataDirs = qgetenv("XDG_DATA_DIRS");
    QByteArray savedDataHome = qgetenv("XDG_DATA_HOME");

    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("SWAYSOCK")) {
            GTEST_SKIP() << "no sway IPC socket to move the focus with";
        }
        ASSERT_TRUE(data.isValid());
        ASSERT_TRUE(QDir().mkpath(data.filePath(QStringLiteral("applications"))));
        ASSERT_TRUE(QDir().mkpath(data.filePath(QStringLiteral("home"))));
        entry(QStringLiteral("org.example.TalvexAlpha"), "Name=Talvex Alpha\nName[de]=Talvex Alfa\n");
        // The file name differs from the app_id here, so only StartupWMClass links the window to
        // this entry. The TerminalEmulator category is what the isTerminal check relies on.
        entry(QStringLiteral("talvex-beta"), "Name=Talvex Beta\nStartupWMClass=org.example.TalvexBeta\n"
                                             "Categories=System;TerminalEmulator;\n");
        entry(QStringLiteral("org.example.TalvexGamma"), "Name=Talvex Gamma\n");
        entry(QStringLiteral("talvex-qt-target"), "Name=Talvex Qt Target\n");
        qputenv("XDG_DATA_DIRS", QFile::encodeName(data.path()));
        // An empty directory, so entries in the user's own data home cannot answer in place of
        // these.
        qputenv("XDG_DATA_HOME", QFile::encodeName(data.filePath(QStringLiteral("home"))));
    }
    void TearDown() override {
        // Lets the windows the test closed go before the next test looks at the focus.
        testsupport::settle(200);
        qputenv("XDG_DATA_DIRS", savedDataDirs);
        qputenv("XDG_DATA_HOME", savedDataHome);
    }
    // For the id talvex-beta this writes applications/talvex-beta.desktop with
    // Exec=/nonexistent/talvex-beta, followed by the given lines. It returns void because
    // ASSERT_TRUE needs that, and the file is flushed when it goes out of scope.
    void entry(const QString& id, const QByteArray& lines) {
        QFile file(data.filePath(QStringLiteral("applications/%1.desktop").arg(id)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[Desktop Entry]\nType=Application\nExec=/nonexistent/" + id.toUtf8() + "\n" + lines);
    }

    // A window of this process whose app_id is `appId` (Qt sends the desktop file name as the app_id
    // when the window is first shown).
    static std::unique_ptr<QWidget> window(const QString& appId) {
        // The name is global to the process, so it has to be set before this window is shown and
        // stays until the next call replaces it.
        QGuiApplication::setDesktopFileName(appId);
        auto widget = std::make_unique<QWidget>();
        widget->setWindowTitle(appId);
        widget->resize(200, 120);
        widget->show();
        return widget;
    }

    // No frontmost application gives an empty name, so a polling caller simply tries again.
    static QString frontmostName(Workspace& workspace) {
        const auto app = workspace.frontmostApplication();
        return app ? app->localizedName : QString();
    }
};

TEST_F(WaylandWorkspaceTest, NameFollowsTheFocus) {
    // Created before the windows, so it has to learn of both while it is running.
    auto workspace = WaylandWorkspace::create();
    ASSERT_TRUE(workspace);
    const auto alpha = window(QStringLiteral("org.example.TalvexAlpha"));
    const auto beta = window(QStringLiteral("org.example.TalvexBeta"));

    // The return to Alpha in the third step shows that a change back to a known window is noticed,
    // not just the first focus of a new one. Beta's entryId differs from its appId, and both must
    // be among the identifiers.
    const struct {
        const char* appId;
        const char* name;
        const char* entryId;
        bool terminal;
    } steps[] = {
        {"org.example.TalvexAlpha", "Talvex Alpha", "org.example.TalvexAlpha", false},
        {"org.example.TalvexBeta", "Talvex Beta", "talvex-beta", true},
        {"org.example.TalvexAlpha", "Talvex Alpha", "org.example.TalvexAlpha", false},
    };
    for (const auto& step : steps) {
        const QString appId = QString::fromUtf8(step.appId);
        ASSERT_TRUE(swaymsg(QStringLiteral("[app_id=\"%1\"] focus").arg(appId))) << step.appId;
        EXPECT_TRUE(
            waitUntil([&] { return frontmostName(*workspace) == QString::fromUtf8(step.name); }, 5000))
            << step.appId << ": " << frontmostName(*workspace).toStdString();
        const auto app = workspace->frontmostApplication();
        ASSERT_TRUE(app) << step.appId;
        EXPECT_TRUE(app->identifiers.contains(appId)) << step.appId;
        EXPECT_TRUE(app->identifiers.contains(QString::fromUtf8(step.entryId))) << step.appId;
        EXPECT_EQ(app->isTerminal, step.terminal) << step.appId;
        EXPECT_EQ(app->pid, 0) << "foreign-toplevel names no process";
    }
}

TEST_F(WaylandWorkspaceTest, AnyThreadMayAsk) {
    // An app_id of its own: the windows of other tests may still be closing.
    const auto gamma = window(QStringLiteral("org.example.TalvexGamma"));
    // The focus is moved before the workspace exists, so it must find the window already active.
    ASSERT_TRUE(swaymsg(QStringLiteral("[app_id=\"org.example.TalvexGamma\"] focus")));
    auto workspace = std::make_shared<WaylandWorkspace>();
    // Waiting for the first right answer keeps start-up out of the threaded count below, where one
    // wrong answer fails the test.
    ASSERT_TRUE(waitUntil([&] { return frontmostName(*workspace) == QStringLiteral("Talvex Gamma"); }, 5000));
    // Four threads asking 25 times each make 100 answers.
    EXPECT_EQ(testsupport::countTrueOnThreads(
                  4, 25, [&] { return frontmostName(*workspace) == QStringLiteral("Talvex Gamma"); }),
              100);
}

TEST_F(WaylandWorkspaceTest, NoCompositorIsNoApplication) {
    QTemporaryDir empty;
    // The path lies in a fresh temporary directory, so no socket can exist there.
    WaylandWorkspace workspace(QFile::encodeName(empty.filePath(QStringLiteral("no-such-socket"))));
    // Without a compositor the accessibility bus is asked; it must not name this process's own windows.
    const auto alpha = window(QStringLiteral("org.example.TalvexAlpha"));
    const auto app = workspace.frontmostApplication();
    // No answer is fine, and so is another program's window.
    if (app) {
        EXPECT_NE(app->pid, QCoreApplication::applicationPid());
    }
}

// Where the compositor tells nothing, the frame the accessibility bus calls active names the application,
// with its process.
TEST_F(WaylandWorkspaceTest, AccessibilityBusNamesTheActiveFramesOwner) {
    // A process of its own, since this one's windows must not be named through the accessibility
    // bus.
    QProcess target;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    target.setProcessEnvironment(environment);
    target.start(QStringLiteral(TALVEX_QT_TARGET));
    ASSERT_TRUE(target.waitForStarted(5000));
    // Waits in slices of 100 ms for a whole line, ten seconds in all. If none comes, readLine
    // returns nothing and the assertion below fails.
    QDeadlineTimer started(10000);
    while (!target.canReadLine() && !started.hasExpired()) {
        target.waitForReadyRead(100);
    }
    ASSERT_TRUE(target.readLine().startsWith("ready"));
    ASSERT_TRUE(swaymsg(QStringLiteral("[pid=%1] focus").arg(target.processId())));

    // The index is built here, after SetUp has set the data directories.
    WaylandWorkspace workspace({}, std::make_shared<xdg::DesktopEntryIndex>(),
                               WaylandWorkspace::Source::accessibilityOnly);
    // Declared outside the wait so the last answer can still be checked once the target is gone.
    std::optional<FrontmostApplication> app;
    // An EXPECT, not an ASSERT: a timeout must still reach the lines that stop the target.
    EXPECT_TRUE(waitUntil(
        [&] {
            app = workspace.frontmostApplication();
            return app && app->pid == target.processId();
        },
        10000));
    target.closeWriteChannel();
    target.kill();
    target.waitForFinished(3000);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->localizedName, QStringLiteral("Talvex Qt Target"));
    EXPECT_TRUE(app->identifiers.contains(QStringLiteral("talvex-qt-target")));
}

} // namespace
