/*
 * Starts a mock portal as a child process, lets a test play the user through blocking D-Bus calls,
 * and reads back the calls the mock has recorded. MockPortalTest is the fixture to derive from: it
 * checks the interpreter once per suite and the bus name before each test. A test then creates a
 * MockPortal, checks ready(), and sets the bind answer before the code under test binds its
 * shortcuts.
 */
#pragma once

// The stand-in GlobalShortcuts portal (mock_portal.py) on the test session's bus, driven through its own
// control interface.

#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

namespace talvex {

inline const QString portalName = QStringLiteral("org.freedesktop.portal.Desktop");

inline bool portalOwned() {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(portalName);
}

// The stand-in portal, a process of the test's own.
class MockPortal {
public:
    explicit MockPortal(const QStringList& options = {}) {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(TALVEX_SYSTEM_PYTHON),
                       QStringList{QStringLiteral(TALVEX_PORTAL_MOCK)} + options);
        // Stops waiting early if the process ends. Ownership is checked by name alone, not by
        // process, so the name has to be free beforehand, which MockPortalTest::SetUp asserts.
        ready_ = testsupport::waitUntil(
                     [this] { return portalOwned() || process_.state() == QProcess::NotRunning; }, 10000) &&
                 portalOwned();
    }
    ~MockPortal() { stop(); }

    MockPortal(const MockPortal&) = delete;
    MockPortal& operator=(const MockPortal&) = delete;

    bool ready() const { return ready_; }

    // May be called in mid-test to make the portal vanish; the destructor's later call then
    // returns at once. It waits for the name to be released, so a new portal can be started
    // straight afterwards.
    void stop() {
        if (process_.state() == QProcess::NotRunning) {
            return;
        }
        process_.terminate();
        if (!process_.waitForFinished(3000)) {
            process_.kill();
            process_.waitForFinished(3000);
        }
        testsupport::waitUntil([] { return !portalOwned(); });
    }

    // Calls the mock's control interface; the reply's first argument, if any.
    QVariant control(const QString& method, const QVariantList& arguments = {}) {
        auto call = QDBusMessage::createMethodCall(portalName, QStringLiteral("/org/talvex/test/PortalMock"),
                                                   QStringLiteral("org.talvex.test.PortalMock"), method);
        call.setArguments(arguments);
        const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 3000);
        // Only records the failure and goes on, so the caller gets an invalid QVariant and calls()
        // an empty array.
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage)
            << method.toStdString() << ": " << reply.errorMessage().toStdString();
        return reply.arguments().value(0);
    }

    void press(const QString& id, const QString& session = {}) {
        control(QStringLiteral("Press"), {id, session});
    }
    void release(const QString& id) { control(QStringLiteral("Release"), {id, QString()}); }
    void changeTrigger(const QString& id, const QString& trigger) {
        control(QStringLiteral("ChangeTrigger"), {id, trigger});
    }
    // Applies to later bind requests: a test can have the dialog refused with "cancel", then set
    // "accept" and ask again.
    void setBindAnswer(const QString& answer) { control(QStringLiteral("SetBindAnswer"), {answer}); }

    QJsonArray calls() {
        return QJsonDocument::fromJson(control(QStringLiteral("Calls")).toString().toUtf8()).array();
    }

    QList<QJsonObject> calls(const QString& method) {
        QList<QJsonObject> found;
        for (const auto& entry : calls()) {
            if (entry.toObject().value(QLatin1String("method")).toString() == method) {
                found.append(entry.toObject());
            }
        }
        return found;
    }

private:
    QProcess process_;
    bool ready_ = false;
};

// Whether Debian's interpreter has what the stand-in needs.
inline bool mockPortalCanRun() {
    // A missing interpreter or a crash gives a negative code and a failed import a positive one,
    // so only a clean exit counts as able to run.
    return QProcess::execute(QStringLiteral(TALVEX_SYSTEM_PYTHON),
                             {QStringLiteral("-c"), QStringLiteral("import dbus, gi.repository.GLib")}) == 0;
}

// Tests against the stand-in: skipped where the interpreter cannot run it, and never beside another owner
// of the portal's name.
class MockPortalTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pythonReady_ = mockPortalCanRun(); }

    // A fixture that overrides this must call it, or it loses both checks. The skip comes first,
    // and either outcome keeps the test body from running.
    void SetUp() override {
        if (!pythonReady_) {
            GTEST_SKIP() << "the stand-in portal needs " TALVEX_SYSTEM_PYTHON " with the dbus and gi modules "
                            "(python3-dbus, python3-gi)";
        }
        ASSERT_FALSE(portalOwned()) << "another program owns " << portalName.toStdString();
    }

private:
    // Static because SetUpTestSuite has no fixture object to write to; it stays false, and tests
    // skip, until the check has succeeded.
    static inline bool pythonReady_ = false;
};

} // namespace talvex
