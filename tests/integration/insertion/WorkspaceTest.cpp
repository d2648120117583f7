#include "InsertionSession.h"

#include <gtest/gtest.h>

#include "platform/linux/insertion/X11Workspace.h"
#include "services/insertion/InsertionRoute.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <xcb/xcb.h>

#include <atomic>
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
    entry.write("[Desktop Entry]\nType=Application\nName=Talvex Probe\nName[de]=Talvex Sonde\n"
                "Exec=/nonexistent/probe %U\nStartupWMClass=talvex-gtk-target\n"
                "Categories=System;TerminalEmulator;\n");
    entry.close();

    TargetProgram target(QStringLiteral(TALVEX_GTK_TARGET));
    ASSERT_TRUE(target.isReady());
    ASSERT_TRUE(target.activate());
    const auto app = x11::X11Workspace().frontmostApplication();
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
    ASSERT_TRUE(activateWindow(id.trimmed().split('\n').value(0).toULongLong(), xterm.processId()));
    const auto app = x11::X11Workspace().frontmostApplication();
    xterm.terminate();
    xterm.waitForFinished(3000);
    ASSERT_TRUE(app);
    EXPECT_TRUE(app->identifiers.contains(QStringLiteral("xterm")));
    EXPECT_TRUE(app->identifiers.contains(QStringLiteral("XTerm")));
    EXPECT_EQ(routeFor(*app).chord, PasteChord::shiftInsert());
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
    std::atomic<int> matches{0};
    QList<QThread*> threads;
    for (int t = 0; t < 4; ++t) {
        threads.append(QThread::create([&]() {
            for (int i = 0; i < 25; ++i) {
                const auto app = workspace->frontmostApplication();
                if (app && app->pid == target.pid()) {
                    ++matches;
                }
            }
        }));
        threads.last()->start();
    }
    for (QThread* thread : threads) {
        thread->wait();
        delete thread;
    }
    EXPECT_EQ(matches.load(), 100);
}

} // namespace
