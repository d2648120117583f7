/*
 * Runs the notifier against a mock notification server, a child process on the session bus, and
 * judges it by the calls that the mock has recorded. Each test starts a MockServer, waits for it
 * to own the bus name, and then drives the notifier. Requests are seen by polling the recorded
 * calls as JSON, while clicks and dismissals are triggered through the mock's control interface.
 * The bus name is shared by the tests, so one server must have given it up before the next starts.
 */
#include "platform/linux/desktop/DesktopNotifier.h"

#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

using namespace talvex;
using testsupport::settle;
using testsupport::waitUntil;

namespace {

const QString serverName = QStringLiteral("org.freedesktop.Notifications");

// Asks the bus on each call and caches nothing, so it can be polled while a server comes up or
// goes away.
bool serverOwned() {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(serverName);
}

// The stand-in notification server, a process of the test's own.
class MockServer {
public:
    // Returns once the bus name is owned, the process has ended or the time is up, so callers must
    // check ready() before using the server.
    explicit MockServer(const QStringList& options = {}) {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(TALVEX_SYSTEM_PYTHON),
                       QStringList{QStringLiteral(TALVEX_NOTIFICATIONS_MOCK)} + options);
        // The wait also ends when the process stops, so an interpreter that fails at once doesn't
        // cost the full 10 seconds. The second serverOwned() then tells a started server from a
        // dead one.
        ready_ =
            waitUntil([this] { return serverOwned() || process_.state() == QProcess::NotRunning; }, 10000) &&
            serverOwned();
    }
    // Asks the process to end, kills it if it is still running after 3 seconds, then waits for the
    // bus to drop the name. Without that last wait the next MockServer could take the old owner's
    // name for its own and report ready too early.
    ~MockServer() {
        process_.terminate();
        if (!process_.waitForFinished(3000)) {
            process_.kill();
            process_.waitForFinished(3000);
        }
        waitUntil([] { return !serverOwned(); });
    }
    MockServer(const MockServer&) = delete;
    MockServer& operator=(const MockServer&) = delete;

    bool ready() const { return ready_; }

    // Blocks for up to 3 seconds. A failed call marks the test as failed but doesn't stop it: the
    // result is then an invalid QVariant, which calls() turns into an empty list.
    QVariant control(const QString& method, const QVariantList& arguments = {}) {
        auto call =
            QDBusMessage::createMethodCall(serverName, QStringLiteral("/org/talvex/test/NotificationsMock"),
                                           QStringLiteral("org.talvex.test.NotificationsMock"), method);
        call.setArguments(arguments);
        const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 3000);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
        return reply.arguments().value(0);
    }

    // Fetches the full record anew and keeps the entries for one method in their recorded order,
    // so at(1) is the second such call since this server started.
    QList<QJsonObject> calls(const QString& method) {
        QList<QJsonObject> found;
        const QJsonArray all =
            QJsonDocument::fromJson(control(QStringLiteral("Calls")).toString().toUtf8()).array();
        for (const QJsonValue& call : all) {
            if (call.toObject().value(QLatin1String("method")).toString() == method) {
                found.append(call.toObject());
            }
        }
        return found;
    }

private:
    QProcess process_;
    bool ready_ = false;
};

const QString notify = QStringLiteral("Notify");
const QString closeCall = QStringLiteral("CloseNotification");

} // namespace

// One notification per key: shown again it replaces itself, withdrawn it goes, and a click on its button
// comes back under its key. The server is told who sends (the desktop entry) and gets the buttons as
// id/label pairs.
TEST(DesktopNotifier, ShowsReplacesWithdrawsAndHearsButtons) {
    MockServer server;
    ASSERT_TRUE(server.ready());
    DesktopNotifier notifier(QDBusConnection::sessionBus(), DesktopNotifier::Route::notificationServer);
    QStringList clicks;
    notifier.setActionHandler(
        [&](const QString& key, const QString& action) { clicks << key + QLatin1Char(':') + action; });

    notifier.show(QStringLiteral("dictation"), QStringLiteral("Dictation failed"),
                  QStringLiteral("No network."), {{QStringLiteral("retry"), QStringLiteral("Retry")}});
    ASSERT_TRUE(waitUntil([&] { return server.calls(notify).size() == 1; }));
    const QJsonObject first = server.calls(notify).constFirst();
    EXPECT_EQ(first.value(QLatin1String("summary")).toString(), QStringLiteral("Dictation failed"));
    EXPECT_EQ(first.value(QLatin1String("body")).toString(), QStringLiteral("No network."));
    // The pairs arrive as one flat array: a single button gives two entries, its id and then its
    // label.
    EXPECT_EQ(first.value(QLatin1String("actions")).toArray(),
              (QJsonArray{QStringLiteral("retry"), QStringLiteral("Retry")}));
    EXPECT_EQ(first.value(QLatin1String("hints")).toObject().value(QLatin1String("desktop-entry")).toString(),
              QStringLiteral("org.talvexvoice.TalvexVoice"));
    const int id = first.value(QLatin1String("id")).toInt();
    // The mock can list the call before the notifier has handled the reply that carries the id.
    // The pause leaves time for that, since the next show needs the id to replace this
    // notification.
    settle();

    notifier.show(QStringLiteral("dictation"), QStringLiteral("Dictation failed"),
                  QStringLiteral("Timed out."), {});
    ASSERT_TRUE(waitUntil([&] { return server.calls(notify).size() == 2; }));
    // The same key was shown twice, so the second request has to carry the id of the first.
    EXPECT_EQ(server.calls(notify).at(1).value(QLatin1String("replaces_id")).toInt(), id);

    server.control(QStringLiteral("Invoke"), {uint(id), QStringLiteral("retry")});
    // An id this notifier was never given: if the first was 1, this is 101. It must not reach the
    // handler.
    server.control(QStringLiteral("Invoke"), {uint(id + 100), QStringLiteral("retry")}); // another program's
    ASSERT_TRUE(waitUntil([&] { return !clicks.isEmpty(); }));
    // The wait above ends at the first click, so this leaves time for a wrongly accepted second
    // one to show up before the lists are compared.
    settle();
    EXPECT_EQ(clicks, QStringList{QStringLiteral("dictation:retry")});

    notifier.withdraw(QStringLiteral("dictation"));
    ASSERT_TRUE(waitUntil([&] { return server.calls(closeCall).size() == 1; }));
    // Neither the replacement nor the click has made the notifier lose the id, so withdrawing by
    // key still closes the first one.
    EXPECT_EQ(server.calls(closeCall).constFirst().value(QLatin1String("id")).toInt(), id);

    // Dismissed by the user: the next show is a new notification, not a replacement of a gone one.
    notifier.show(QStringLiteral("shortcut"), QStringLiteral("a"), QStringLiteral("b"), {});
    ASSERT_TRUE(waitUntil([&] { return server.calls(notify).size() == 3; }));
    // The id has to be known to the notifier before the dismissal, or it could not match the
    // closing to its key.
    settle();
    server.control(QStringLiteral("Dismiss"),
                   {uint(server.calls(notify).at(2).value(QLatin1String("id")).toInt())});
    // Leaves time for news of the closing to arrive before the same key is shown again.
    settle();
    notifier.show(QStringLiteral("shortcut"), QStringLiteral("a"), QStringLiteral("c"), {});
    ASSERT_TRUE(waitUntil([&] { return server.calls(notify).size() == 4; }));
    // In the notification protocol a replaces_id of 0 means that nothing is replaced.
    EXPECT_EQ(server.calls(notify).at(3).value(QLatin1String("replaces_id")).toInt(), 0);
}

// Buttons only where the server lists "actions"; asked once.
TEST(DesktopNotifier, NoButtonsForAServerWithoutActions) {
    MockServer server({QStringLiteral("--without-actions")});
    ASSERT_TRUE(server.ready());
    DesktopNotifier notifier(QDBusConnection::sessionBus(), DesktopNotifier::Route::notificationServer);
    EXPECT_FALSE(notifier.supportsActions());
    notifier.show(QStringLiteral("dictation"), QStringLiteral("t"), QStringLiteral("b"),
                  {{QStringLiteral("retry"), QStringLiteral("Retry")}});
    ASSERT_TRUE(waitUntil([&] { return server.calls(notify).size() == 1; }));
    EXPECT_TRUE(server.calls(notify).constFirst().value(QLatin1String("actions")).toArray().isEmpty());
    // Both the direct question and the show come before this count, so the one answer has served
    // for both.
    EXPECT_EQ(server.calls(QStringLiteral("GetCapabilities")).size(), 1);
}

// A server that hangs, or none at all: showing costs at most the capabilities' bound and never fails.
TEST(DesktopNotifier, AServerThatDoesNotAnswerHoldsNothingUp) {
    {
        // The inner scope ends this server, and waits for its name to go, before the part that
        // needs no server at all.
        MockServer server({QStringLiteral("--silent-capabilities")});
        ASSERT_TRUE(server.ready());
        DesktopNotifier notifier(QDBusConnection::sessionBus(), DesktopNotifier::Route::notificationServer);
        QElapsedTimer took;
        took.start();
        notifier.show(QStringLiteral("k"), QStringLiteral("t"), QStringLiteral("b"), {});
        // The extra 1000 ms is slack for a slow machine on top of the notifier's own bound.
        EXPECT_LT(took.elapsed(), DesktopNotifier::capabilitiesTimeoutMs + 1000);
        // The notification is still sent although the capabilities were never answered.
        ASSERT_TRUE(waitUntil([&] { return server.calls(notify).size() == 1; }));
    }
    ASSERT_FALSE(serverOwned());
    DesktopNotifier notifier(QDBusConnection::sessionBus(), DesktopNotifier::Route::notificationServer);
    notifier.show(QStringLiteral("k"), QStringLiteral("t"), QStringLiteral("b"), {});
    // No server ever gave this key an id, so this covers withdrawing something that was never
    // displayed.
    notifier.withdraw(QStringLiteral("k"));
    settle();
}
