#include "models/HotKey.h"
#include "models/UserSettings.h"
#include "support/AppModelRig.h"
#include "support/LoopbackListener.h"
#include "support/WaitUntil.h"
#include "support/dbus/FakeTrayHost.h"
#include "ui/settings/AppRelaunch.h"
#include "ui/tray/AppDelegate.h"
#include "ui/tray/SingleInstance.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSystemTrayIcon>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

// Last: the X11 headers define macros (Status, None, Bool) that clash with names above.
#include "integration/keyboard/XTestKeyboards.h"
#undef Status
#undef None
#undef Bool

using namespace talvex;
using namespace talvex::fakes;
using talvex::testing::PhysicalKeyboard;
using talvex::testsupport::FakeTrayHost;
using talvex::testsupport::settle;
using talvex::testsupport::waitUntil;
namespace xkey = talvex::testing::xkey;

namespace {

// The icon images the host would show. Asked without blocking: this process's own main thread serves them.
QByteArray iconPixmaps(QDBusConnection& connection, const QString& item) {
    QDBusMessage get = QDBusMessage::createMethodCall(item, QStringLiteral("/StatusNotifierItem"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("IconPixmap");
    QDBusPendingCall pending = connection.asyncCall(get, 5000);
    if (!waitUntil([&] { return pending.isFinished(); }, 6000) || pending.isError()) {
        return {};
    }
    const QDBusMessage reply = pending.reply();
    if (reply.arguments().isEmpty()) {
        return {};
    }
    // a(iiay): every size with its ARGB bytes, joined.
    const QDBusArgument pixmaps =
        qvariant_cast<QDBusVariant>(reply.arguments().first()).variant().value<QDBusArgument>();
    QByteArray all;
    pixmaps.beginArray();
    while (!pixmaps.atEnd()) {
        int width = 0;
        int height = 0;
        QByteArray bytes;
        pixmaps.beginStructure();
        pixmaps >> width >> height >> bytes;
        pixmaps.endStructure();
        all += QByteArray::number(width) + 'x' + QByteArray::number(height) + ':' + bytes;
    }
    pixmaps.endArray();
    return all;
}

TEST(TraySession, TheIconWaitsForAHostThenSpeaksStatusNotifierItem) {
    Rig rig;
    rig.seedApiKey(QStringLiteral("gsk_good"));
    AppDelegate delegate(rig.dependencies());
    delegate.applicationDidFinishLaunching();
    settle(300);
    EXPECT_EQ(delegate.trayIcon(), nullptr) << "created before any tray host existed";

    FakeTrayHost host;
    ASSERT_TRUE(host.appear());
    ASSERT_TRUE(waitUntil([&] { return delegate.trayIcon() != nullptr; }, 5000));
    ASSERT_TRUE(waitUntil([&] { return !host.watcher().items().isEmpty(); }, 5000))
        << "the icon never registered with the host";
    const QString item = host.watcher().items().first().section(QLatin1Char('/'), 0, 0);
    const QByteArray still = iconPixmaps(host.connection(), item);
    EXPECT_FALSE(still.isEmpty());

    rig.hotKeys->keyDown();
    ASSERT_TRUE(waitUntil([&] { return delegate.model()->isDictating(); }));
    ASSERT_TRUE(waitUntil([&] { return iconPixmaps(host.connection(), item) != still; }, 3000))
        << "the icon did not change while recording";
    rig.escape->escape();
    ASSERT_TRUE(waitUntil([&] { return !delegate.model()->isDictating(); }));
    EXPECT_TRUE(waitUntil([&] { return iconPixmaps(host.connection(), item) == still; }, 3000));
}

// Start-up of the real program to its icon at the host; printed as a figure, bounded as a check.
TEST(TraySession, TheProgramRegistersItsIconSoonAfterStart) {
    FakeTrayHost host;
    ASSERT_TRUE(host.appear());
    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const qint64 startedAt = host.watcher().clock.elapsed();
    program.start(QString::fromUtf8(TALVEX_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted(5000));
    const bool registered = waitUntil([&] { return host.watcher().firstRegistrationAt() >= 0; }, 15000);
    program.terminate();
    if (!program.waitForFinished(5000)) {
        program.kill();
        program.waitForFinished(2000);
    }
    ASSERT_TRUE(registered);
    const qint64 startUpMs = host.watcher().firstRegistrationAt() - startedAt;
    std::printf("[ figure   ] start-up to tray icon registered: %lld ms\n",
                static_cast<long long>(startUpMs));
    EXPECT_LT(startUpMs, 10000);
}

// Whether a top-level window with this title is on screen.
bool windowShown(const QString& title) {
    QProcess xwininfo;
    xwininfo.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
    if (!xwininfo.waitForFinished(5000)) {
        return false;
    }
    return QString::fromUtf8(xwininfo.readAllStandardOutput())
        .contains(QLatin1Char('"') + title + QLatin1Char('"'));
}

void stop(QProcess& program) {
    program.terminate();
    if (!program.waitForFinished(5000)) {
        program.kill();
        program.waitForFinished(2000);
    }
}

TEST(TraySession, ASecondLaunchShowsTheFirstOnesSettingsAndEnds) {
    // With a key stored, the first launch opens no window.
    const auto store = UserSettings::openStandardStore();
    store->setValue(QString::fromLatin1(settingskeys::groqApiKey), QStringLiteral("gsk_second_launch"));
    store->sync();
    FakeTrayHost host;
    ASSERT_TRUE(host.appear());
    QProcess first;
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    first.start(QString::fromUtf8(TALVEX_PROGRAM), {});
    ASSERT_TRUE(waitUntil([&] { return host.watcher().firstRegistrationAt() >= 0; }, 15000));
    EXPECT_FALSE(windowShown(QStringLiteral("TalvexVoice Settings")));

    QProcess second;
    second.start(QString::fromUtf8(TALVEX_PROGRAM), {});
    const bool ended = waitUntil([&] { return second.state() == QProcess::NotRunning; }, 10000);
    EXPECT_TRUE(ended);
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(waitUntil([&] { return windowShown(QStringLiteral("TalvexVoice Settings")); }, 5000));
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_EQ(host.watcher().items().size(), 1) << "the second launch showed an icon of its own";
    if (!ended) {
        stop(second);
    }
    stop(first);
}

// A web proxy that takes the program's connection and its request but never answers: with `https_proxy`
// naming it, the upload stays in flight as long as the client waits, whatever host the program talks to.
class UnansweringServer {
public:
    UnansweringServer() : thread_([this] { acceptLoop(); }) {}
    ~UnansweringServer() {
        listener_.wakeAll();
        thread_.join();
        for (const int fd : accepted_) {
            ::close(fd);
        }
    }
    int connections() const { return connections_.load(); }
    QString proxyAddress() const { return QStringLiteral("http://127.0.0.1:%1").arg(listener_.port()); }

private:
    void acceptLoop() {
        for (;;) {
            pollfd ready[2] = {{listener_.fd(), POLLIN, 0}, {listener_.wakeFd(), POLLIN, 0}};
            if (::poll(ready, 2, -1) < 0 && errno != EINTR) {
                return;
            }
            if (ready[1].revents != 0) {
                return;
            }
            if ((ready[0].revents & POLLIN) != 0) {
                const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    accepted_.push_back(fd);
                    ++connections_;
                }
            }
        }
    }

    testsupport::LoopbackListener listener_; // throws when no port can be had, which fails the test
    std::atomic<int> connections_{0};
    std::vector<int> accepted_; // the accept thread's until it is joined
    std::thread thread_;        // last: it starts once the rest is built
};

// Clicks an entry of a tray icon's menu the way a panel does: through the item's com.canonical.dbusmenu
// object. False when the menu has no entry with that label.
bool clickTrayMenuEntry(QDBusConnection& connection, const QString& item, const QString& label) {
    QDBusMessage get = QDBusMessage::createMethodCall(item, QStringLiteral("/StatusNotifierItem"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu");
    QDBusPendingCall pendingMenu = connection.asyncCall(get, 5000);
    if (!waitUntil([&] { return pendingMenu.isFinished(); }, 6000) || pendingMenu.isError() ||
        pendingMenu.reply().arguments().isEmpty()) {
        return false;
    }
    const QDBusObjectPath menuPath = qvariant_cast<QDBusVariant>(pendingMenu.reply().arguments().first())
                                         .variant()
                                         .value<QDBusObjectPath>();
    QDBusMessage layoutCall = QDBusMessage::createMethodCall(
        item, menuPath.path(), QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("GetLayout"));
    layoutCall << 0 << -1 << QStringList{QStringLiteral("label")};
    QDBusPendingCall pendingLayout = connection.asyncCall(layoutCall, 5000);
    if (!waitUntil([&] { return pendingLayout.isFinished(); }, 6000) || pendingLayout.isError() ||
        pendingLayout.reply().arguments().size() < 2) {
        return false;
    }
    // (ia{sv}av): id, properties, children that are the same structure in variants.
    int found = -1;
    std::function<void(const QDBusArgument&)> walk = [&](const QDBusArgument& node) {
        int id = 0;
        QVariantMap properties;
        QVariantList children;
        node.beginStructure();
        node >> id >> properties;
        node.beginArray();
        while (!node.atEnd()) {
            QDBusVariant child;
            node >> child;
            children.append(child.variant());
        }
        node.endArray();
        node.endStructure();
        if (properties.value(QStringLiteral("label")).toString().remove(QLatin1Char('&')) == label) {
            found = id;
        }
        for (const QVariant& child : children) {
            walk(child.value<QDBusArgument>());
        }
    };
    walk(pendingLayout.reply().arguments().at(1).value<QDBusArgument>());
    if (found < 0) {
        return false;
    }
    QDBusMessage event = QDBusMessage::createMethodCall(
        item, menuPath.path(), QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"));
    event << found << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
    return connection.send(event);
}

// Seeds a key and a modifier-only shortcut (Control+Option), as a user who has set the program up.
void seedReadySettings() {
    const auto store = UserSettings::openStandardStore();
    store->clear();
    store->setValue(QString::fromLatin1(settingskeys::groqApiKey), QStringLiteral("gsk_quit_during_upload"));
    store->setValue(QString::fromLatin1(settingskeys::hotKey),
                    HotKey{0, carbon::control | carbon::option, false, true}.toJson());
    store->sync();
}

// Whether the process has a library whose file name starts with `name` mapped.
bool hasLoaded(qint64 pid, const QByteArray& name) {
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("/" + name);
}

TEST(TraySession, QuitFromTheTrayMenuDuringAnUploadEndsTheProgramAtOnce) {
    UnansweringServer server;
    PhysicalKeyboard keyboard;
    ASSERT_TRUE(keyboard.isReady());
    seedReadySettings();
    FakeTrayHost host;
    ASSERT_TRUE(host.appear());
    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) {
        environment.remove(QString::fromLatin1(name));
    }
    environment.insert(QStringLiteral("https_proxy"), server.proxyAddress());
    environment.insert(QStringLiteral("http_proxy"), server.proxyAddress());
    program.setProcessEnvironment(environment);
    program.start(QString::fromUtf8(TALVEX_PROGRAM), {});
    ASSERT_TRUE(waitUntil([&] { return host.watcher().firstRegistrationAt() >= 0; }, 15000));
    const QString item = host.watcher().items().first().section(QLatin1Char('/'), 0, 0);
    settle(500); // the shortcut is registered after the icon
    // The network library and its TLS stack come with the first exchange, not with the program.
    EXPECT_FALSE(hasLoaded(program.processId(), "libcurl"));

    // A short dictation: its upload goes to the server that never answers.
    keyboard.press(xkey::controlL);
    keyboard.press(xkey::altL);
    settle(1000);
    keyboard.release(xkey::altL);
    keyboard.release(xkey::controlL);
    ASSERT_TRUE(waitUntil([&] { return server.connections() > 0; }, 10000)) << "no upload started";
    EXPECT_TRUE(hasLoaded(program.processId(), "libcurl"));
    settle(500);

    QElapsedTimer sinceQuit;
    sinceQuit.start();
    ASSERT_TRUE(clickTrayMenuEntry(host.connection(), item, QStringLiteral("Quit")));
    // Without an abort the upload would hold the exit for the whole idle time-out (60 s).
    const bool ended = waitUntil([&] { return program.state() == QProcess::NotRunning; }, 15000);
    const qint64 quitMs = sinceQuit.elapsed();
    if (!ended) {
        stop(program);
    }
    ASSERT_TRUE(ended) << "still running 15 s after Quit";
    std::printf("[ figure   ] Quit during an upload to process exit: %lld ms\n",
                static_cast<long long>(quitMs));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
}

// The D-Bus process id of the single-instance name's owner; 0 when nobody holds it.
uint instanceOwnerPid() {
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    const QString name = QString::fromLatin1(SingleInstance::serviceName);
    if (!bus->isServiceRegistered(name).value()) {
        return 0;
    }
    return bus->servicePid(name).value();
}

// A restart whose predecessor does not go away (here: stopped, so it cannot even act on SIGTERM) still
// ends with the new copy running alone, instead of the copy handing over to the predecessor and ending.
TEST(TraySession, ARestartWhosePredecessorIsSlowToExitEndsWithTheNewCopyAlone) {
    seedReadySettings();
    FakeTrayHost host;
    ASSERT_TRUE(host.appear());
    QProcess old;
    old.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    old.start(QString::fromUtf8(TALVEX_PROGRAM), {});
    ASSERT_TRUE(waitUntil([&] { return instanceOwnerPid() == uint(old.processId()); }, 15000));
    ::kill(pid_t(old.processId()), SIGSTOP);

    QProcess copy;
    copy.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(relaunch::predecessorVariable),
                       QString::fromLatin1(relaunch::markFor(old.processId())));
    copy.setProcessEnvironment(environment);
    copy.start(QString::fromUtf8(TALVEX_PROGRAM), {});
    ASSERT_TRUE(copy.waitForStarted(5000));
    const bool copyHolds = waitUntil(
        [&] { return copy.state() != QProcess::Running || instanceOwnerPid() == uint(copy.processId()); },
        40000);
    EXPECT_TRUE(copyHolds);
    EXPECT_EQ(copy.state(), QProcess::Running)
        << "the new copy ended: no instance left once the old one goes";
    EXPECT_EQ(instanceOwnerPid(), uint(copy.processId()));
    EXPECT_TRUE(waitUntil([&] { return old.state() == QProcess::NotRunning; }, 5000))
        << "the old instance is still there";
    ::kill(pid_t(old.processId()), SIGCONT);
    stop(old);
    stop(copy);
}

} // namespace
