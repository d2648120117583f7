/*
 * Checks what the workspace reports about the active window, with real programs as subjects: the
 * two targets, xterm, a Tk script and a window id that has no window. The usual order is to start
 * the program, activate its window and ask for the frontmost application. Tests that start outside
 * programs or write a desktop entry keep the answer in a variable, clean up, and only then assert
 * on it, because a failing ASSERT leaves the test at once.
 */
#include "InsertionSession.h"
#include "support/OnThreads.h"

#include <gtest/gtest.h>

#include "platform/linux/insertion/X11Workspace.h"
#include "services/insertion/InsertionRoute.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <xcb/xcb.h>

#include <cstdlib>

using namespace talvex;
using namespace talvex::testing;

namespace {

TEST(X11Workspace, NamesTheActiveQtWindow) {
    TargetProgram target(QStringLiteral(TALVEX_QT_TARGET));
    ASSERT_TRUE(target.isReady());
    ASSERT_TRUE(target.activate());
    const auto app = x11::X11Workspace().frontmostApplication();
    ASSERT_TRUE(app);
    // activate has already waited for this pid to be in front, so the answer is about the target
    // and not about a window that was active before.
    EXPECT_EQ(app->pid, target.pid());
    EXPECT_TRUE(app->identifiers.contains(QStringLiteral("talvex-qt-target")))
        << app->identifiers.join(QLatin1Char(' ')).toStdString();
    EXPECT_FALSE(app->localizedName.isEmpty());
    EXPECT_FALSE(app->isTerminal);
}

TEST(X11Workspace, DesktopEntryGivesNameAndIdAndTerminalCategory) {
    // The session's data home is private to the test session.
    const QString applications = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/applications");
    ASSERT_TRUE(QDir().mkpath(applications));
    QFile entry(applications + QStringLiteral("/org.example.TalvexProbe.desktop"));
    ASSERT_TRUE(entry.open(QIODevice::WriteOnly));
    // Exec names a program that does not exist, so the entry can be tied to the window only
    // through StartupWMClass, which is the program name the GTK target gives itself. The plain
    // Name is expected below, so the session's language must not be German.
    entry.write("[Desktop Entry]\nType=Application\nName=Talvex Probe\nName[de]=Talvex Sonde\n"
                "Exec=/nonexistent/probe %U\nStartupWMClass=talvex-gtk-target\n"
                "Categories=System;TerminalEmulator;\n");
    // Closing writes out what QFile still buffers; before that, a reader could find the entry
    // empty.
    entry.close();

    TargetProgram target(QStringLiteral(TALVEX_GTK_TARGET));
    ASSERT_TRUE(target.isReady());
    ASSERT_TRUE(target.activate());
    const auto app = x11::X11Workspace().frontmostApplication();
    // Removed before the checks, because an entry left behind would go on declaring the GTK target
    // a terminal in later tests.
    QFile::remove(entry.fileName());
    ASSERT_TRUE(app);
    EXPECT_EQ(app->localizedName, QStringLiteral("Talvex Probe"));
    EXPECT_TRUE(app->identifiers.contains(QStringLiteral("org.example.TalvexProbe")));
    EXPECT_TRUE(app->isTerminal);
}

TEST(X11Workspace, XtermIsATerminalWithItsClass) {
    QProcess xterm;
    xterm.start(QStringLiteral("xterm"), {QStringLiteral("-T"), QStringLiteral("talvex-xterm-probe")});
    ASSERT_TRUE(xterm.waitForStarted(5000));
    QByteArray id;
    runTool(QStringLiteral("xdotool"),
            {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--name"),
             QStringLiteral("talvex-xterm-probe")},
            10000, &id);
    // Passing the pid makes the wait hold out for xterm itself. Without it, any application in
    // front would do.
    ASSERT_TRUE(activateWindow(id.trimmed().split('\n').value(0).toULongLong(), xterm.processId()));
    const auto app = x11::X11Workspace().frontmostApplication();
    xterm.terminate();
    xterm.waitForFinished(3000);
    ASSERT_TRUE(app);
    // The window class property of X holds two strings, an instance name and a class name. For
    // xterm they differ in case, and both must be reported.
    EXPECT_TRUE(app->identifiers.contains(QStringLiteral("xterm")));
    EXPECT_TRUE(app->identifiers.contains(QStringLiteral("XTerm")));
    EXPECT_EQ(routeFor(*app).chord, PasteChord::shiftInsert());
}

// A program an interpreter runs is named by its window class: the interpreter's own desktop entry
// (python3.11.desktop, "Python (v3.11)") starts the very executable that owns the window.
TEST(X11Workspace, InterpretedProgramIsNamedByItsClassNotTheInterpreter) {
    // The system's Python, whatever else comes first on PATH.
    const QString python = QFileInfo(QStringLiteral("/usr/bin/python3")).canonicalFilePath();
    // The canonical path is empty if the file is missing and has its symbolic links resolved
    // otherwise, for example to python3.11. That file name is used again below as the id of the
    // desktop entry. A failed import and a timeout (-1) both lead to the skip.
    if (python.isEmpty() || runTool(python, {QStringLiteral("-c"), QStringLiteral("import tkinter")}) != 0) {
        GTEST_SKIP() << "needs python3 with tkinter (package python3-tk)";
    }
    // The session's data home is private to the test session; an entry of the interpreter's own id there
    // hides (or stands in for) the system's.
    const QString applications = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/applications");
    ASSERT_TRUE(QDir().mkpath(applications));
    QFile interpreterEntry(applications + QLatin1Char('/') + QFileInfo(python).fileName() +
                           QStringLiteral(".desktop"));
    ASSERT_TRUE(interpreterEntry.open(QIODevice::WriteOnly));
    // Exec is the very path the tool is started with, so a lookup by executable would find this
    // entry and return the wrong name.
    interpreterEntry.write("[Desktop Entry]\nType=Application\nName=Python (v3.11)\nExec=" + python.toUtf8() +
                           "\nTerminal=true\n");
    interpreterEntry.close();
    QTemporaryDir dir;
    QFile script(dir.filePath(QStringLiteral("mytool.py")));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // className sets the window class, which is the name expected at the end. The title serves to
    // find the window.
    script.write("import tkinter\nroot = tkinter.Tk(className='Mytool')\nroot.title('talvex-python-probe')\n"
                 "root.mainloop()\n");
    script.close();

    QProcess tool;
    tool.start(python, {script.fileName()});
    ASSERT_TRUE(tool.waitForStarted(5000));
    // Stored now because QProcess reports 0 once the process has ended, and the pid is compared
    // after the tool has been killed.
    const qint64 pid = tool.processId();
    QByteArray id;
    // --onlyvisible leaves out windows that are not mapped.
    runTool(QStringLiteral("xdotool"),
            {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
             QStringLiteral("--name"), QStringLiteral("talvex-python-probe")},
            10000, &id);
    const xcb_window_t window = id.trimmed().split('\n').value(0).toUInt();
    ASSERT_NE(window, 0u);
    // Tk leaves out _NET_WM_PID, which GTK and Qt programs set: set it as they would.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    // xcb takes the length of the name separately, without the final zero: _NET_WM_PID has 11
    // characters.
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 11, "_NET_WM_PID"), nullptr);
    const uint32_t pidValue = uint32_t(pid);
    xcb_generic_error_t* error =
        xcb_request_check(c, xcb_change_property_checked(c, XCB_PROP_MODE_REPLACE, window, reply->atom,
                                                         XCB_ATOM_CARDINAL, 32, 1, &pidValue));
    std::free(reply);
    const bool pidSet = error == nullptr;
    std::free(error);
    xcb_disconnect(c);
    ASSERT_TRUE(pidSet);
    const bool active = activateWindow(window, pid);
    const auto app = x11::X11Workspace().frontmostApplication();
    tool.kill();
    tool.waitForFinished(3000);
    QFile::remove(interpreterEntry.fileName());
    ASSERT_TRUE(active);
    ASSERT_TRUE(app);
    EXPECT_EQ(app->pid, pid);
    EXPECT_EQ(app->localizedName.toStdString(), "Mytool");
    // The interpreter's file name is the id of the entry written above, so finding it here would
    // mean that the entry had been matched.
    EXPECT_FALSE(app->identifiers.contains(QFileInfo(python).fileName()));
}

// _NET_ACTIVE_WINDOW may name a window that has just closed; asking about it must not end the program.
TEST(X11Workspace, VanishedActiveWindowIsNoApplication) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 18, "_NET_ACTIVE_WINDOW"), nullptr);
    const xcb_atom_t active = reply->atom;
    std::free(reply);
    // A window id of this very connection that was never created.
    const xcb_window_t ghost = xcb_generate_id(c);
    // Writes the root window's property in place of the window manager, which normally maintains
    // it.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, active, XCB_ATOM_WINDOW, 32, 1, &ghost);
    xcb_flush(c);
    const auto app = x11::X11Workspace().frontmostApplication();
    const xcb_window_t none = XCB_WINDOW_NONE;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, active, XCB_ATOM_WINDOW, 32, 1, &none);
    xcb_disconnect(c);
    EXPECT_FALSE(app);
}

TEST(X11Workspace, AnyThreadMayAsk) {
    TargetProgram target(QStringLiteral(TALVEX_QT_TARGET));
    ASSERT_TRUE(target.isReady());
    ASSERT_TRUE(target.activate());
    auto workspace = std::make_shared<x11::X11Workspace>();
    // Four threads with 25 calls each make 100, so a single wrong or empty answer fails the test.
    // They share one workspace object. The lambda just returns a result, and the check itself
    // stays on the main thread.
    EXPECT_EQ(testsupport::countTrueOnThreads(4, 25,
                                              [&] {
                                                  const auto app = workspace->frontmostApplication();
                                                  return app && app->pid == target.pid();
                                              }),
              100);
}

} // namespace
