#include "models/UserSettings.h"
#include "ui/tray/AppDelegate.h"
#include "unit/app/AppFakes.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusInterface>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QElapsedTimer>
#include <QMutex>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QThread>

using namespace talvex;
using namespace talvex::appfakes;

namespace {

// A StatusNotifierItem host as a panel provides it, on a bus connection and a thread of its own, so this
// process's blocking calls to it are answered.
class FakeWatcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isHostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

public:
    bool isHostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const {
        QMutexLocker lock(&mutex_);
        return items_;
    }
    qint64 firstRegistrationAt() const {
        QMutexLocker lock(&mutex_);
        return firstRegistrationAt_;
    }
    QElapsedTimer clock;

public slots:
    void RegisterStatusNotifierItem(const QString& service) {
        QMutexLocker lock(&mutex_);
        items_.append(service);
        if (firstRegistrationAt_ < 0) {
            firstRegistrationAt_ = clock.elapsed();
        }
    }
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierItemUnregistered(const QString& service);
    void StatusNotifierHostRegistered();

private:
    mutable QMutex mutex_;
    QStringList items_;
    qint64 firstRegistrationAt_ = -1;
};

class WatcherThread {
public:
    WatcherThread() {
        watcher_.clock.start();
        thread_.start();
        watcher_.moveToThread(&thread_);
    }
    ~WatcherThread() {
        QThread* here = QThread::currentThread();
        QMetaObject::invokeMethod(
            &watcher_,
            [&] {
                if (connection_) {
                    connection_->unregisterObject(QStringLiteral("/StatusNotifierWatcher"));
                }
                watcher_.moveToThread(here); // it is destroyed on this thread
            },
            Qt::BlockingQueuedConnection);
        if (connection_) {
            connection_->unregisterService(QStringLiteral("org.kde.StatusNotifierWatcher"));
            QDBusConnection::disconnectFromBus(QStringLiteral("fake-watcher"));
        }
        thread_.quit();
        thread_.wait();
    }
    bool appear() {
        connection_.emplace(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-watcher")));
        // Exported from the watcher's own thread, where its calls are served.
        bool exported = false;
        QMetaObject::invokeMethod(
            &watcher_,
            [&] {
                exported = connection_->registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher_,
                                                       QDBusConnection::ExportAllSlots |
                                                           QDBusConnection::ExportAllSignals |
                                                           QDBusConnection::ExportAllProperties);
            },
            Qt::BlockingQueuedConnection);
        return exported && connection_->registerService(QStringLiteral("org.kde.StatusNotifierWatcher"));
    }
    FakeWatcher& watcher() { return watcher_; }
    QDBusConnection& connection() { return *connection_; }

private:
    QThread thread_;
    FakeWatcher watcher_;
    std::optional<QDBusConnection> connection_;
};

// The icon images the host would show. Asked without blocking: this process's own main thread serves them.
QByteArray iconPixmaps(QDBusConnection& connection, const QString& item) {
    QDBusMessage get = QDBusMessage::createMethodCall(item, QStringLiteral("/StatusNotifierItem"),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("IconPixmap");
    QDBusPendingCall pending = connection.asyncCall(get, 5000);
    if (!waitFor([&] { return pending.isFinished(); }, 6000) || pending.isError()) {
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

    WatcherThread host;
    ASSERT_TRUE(host.appear());
    ASSERT_TRUE(waitFor([&] { return delegate.trayIcon() != nullptr; }, 5000));
    ASSERT_TRUE(waitFor([&] { return !host.watcher().items().isEmpty(); }, 5000))
        << "the icon never registered with the host";
    const QString item = host.watcher().items().first().section(QLatin1Char('/'), 0, 0);
    const QByteArray still = iconPixmaps(host.connection(), item);
    EXPECT_FALSE(still.isEmpty());

    rig.hotKeys->keyDown();
    ASSERT_TRUE(waitFor([&] { return delegate.model()->isDictating(); }));
    ASSERT_TRUE(waitFor([&] { return iconPixmaps(host.connection(), item) != still; }, 3000))
        << "the icon did not change while recording";
    rig.escape->escape();
    ASSERT_TRUE(waitFor([&] { return !delegate.model()->isDictating(); }));
    EXPECT_TRUE(waitFor([&] { return iconPixmaps(host.connection(), item) == still; }, 3000));
}

// Start-up of the real program to its icon at the host; printed as a figure, bounded as a check.
TEST(TraySession, TheProgramRegistersItsIconSoonAfterStart) {
    WatcherThread host;
    ASSERT_TRUE(host.appear());
    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const qint64 startedAt = host.watcher().clock.elapsed();
    program.start(QString::fromUtf8(TALVEX_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted(5000));
    const bool registered = waitFor([&] { return host.watcher().firstRegistrationAt() >= 0; }, 15000);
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
    WatcherThread host;
    ASSERT_TRUE(host.appear());
    QProcess first;
    first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    first.start(QString::fromUtf8(TALVEX_PROGRAM), {});
    ASSERT_TRUE(waitFor([&] { return host.watcher().firstRegistrationAt() >= 0; }, 15000));
    EXPECT_FALSE(windowShown(QStringLiteral("TalvexVoice Settings")));

    QProcess second;
    second.start(QString::fromUtf8(TALVEX_PROGRAM), {});
    const bool ended = waitFor([&] { return second.state() == QProcess::NotRunning; }, 10000);
    EXPECT_TRUE(ended);
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(waitFor([&] { return windowShown(QStringLiteral("TalvexVoice Settings")); }, 5000));
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_EQ(host.watcher().items().size(), 1) << "the second launch showed an icon of its own";
    if (!ended) {
        stop(second);
    }
    stop(first);
}

} // namespace

#include "TraySessionTest.moc"
