// The GlobalShortcuts portal client against a stand-in portal (mock_portal.py) on the session's private
// bus: binding, presses, the user's changes in the desktop, refusals, a missing or silent portal, and
// sessions that end under the client.

#include "platform/linux/portal/PortalShortcutSource.h"
#include "MockPortal.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <memory>

namespace talvex {
namespace {

using testsupport::waitUntil;

// Both refusals in the last test must quote this text in lastError(), so a rewording in the source
// has to be repeated here.
const QString choices = QStringLiteral("a shortcut with a key and modifiers, or the evdev backend");

// Carbon's option modifier is expected on the portal's side as ALT, which makes this hot key the
// preferred trigger CTRL+ALT+space.
const HotKey ctrlAltSpace{keycodes::space, carbon::control | carbon::option, false, false};
// Differs from ctrlAltSpace so that registering it cannot reuse the bound session; it is expected
// as CTRL+SHIFT+v.
const HotKey ctrlShiftV{keycodes::v, carbon::control | carbon::shift, false, false};

class PortalShortcutSourceTest : public MockPortalTest {
protected:
    // The source goes first, while its connection and the portal are still there to take its last
    // calls; only then is the named connection dropped. The name is empty when a test ended or was
    // skipped before makeSource().
    void TearDown() override {
        source_.reset();
        portal_.reset();
        if (!busName_.isEmpty()) {
            QDBusConnection::disconnectFromBus(busName_);
        }
    }

    void startPortal(const QStringList& options = {}) {
        portal_ = std::make_unique<MockPortal>(options);
        ASSERT_TRUE(portal_->ready()) << "the stand-in portal did not start";
    }

    // A connection of the source's own: the portal tells callers apart by connection.
    PortalShortcutSource& makeSource(PortalBounds bounds = {1000, 5000}) {
        // Qt hands back the existing connection when a name is already in use, so the counter
        // gives each source a name of its own across all tests of the process.
        static int connections = 0;
        busName_ = QStringLiteral("portal-test-%1").arg(++connections);
        source_ = std::make_unique<PortalShortcutSource>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, busName_), bounds);
        // The handlers are in place before any registration, so the counts include the very first
        // report. They capture the fixture, which outlives the source because TearDown() destroys
        // the source first.
        source_->setHandlers([this] { ++downs_; }, [this] { ++ups_; });
        source_->setStatusHandler([this] { ++statusReports_; });
        // Setting the handler does not start the monitor: cancels_ stays 0 until a test calls
        // start() on it.
        source_->cancelMonitor()->setHandler([this] { ++cancels_; });
        return *source_;
    }

    // Polls until the status matches and gives false after limitMs. A status that already holds
    // passes at once, so a wait proves a change only if another status came before it.
    // makeSource() must have run.
    bool waitForStatus(PortalShortcutSource::Status status, int limitMs = 5000) {
        return waitUntil([&] { return source_->status() == status; }, limitMs);
    }

    // A source bound to ctrlAltSpace.
    void bindSource() {
        ASSERT_NO_FATAL_FAILURE(startPortal());
        auto& source = makeSource();
        // True means only that the request is on its way; the shortcut works once the portal's
        // answer has turned the status to Bound.
        ASSERT_TRUE(source.registerHotKey(ctrlAltSpace)) << source.lastError().toStdString();
        ASSERT_TRUE(waitForStatus(PortalShortcutSource::Status::Bound)) << source.lastError().toStdString();
    }

    // Signals of one sender arrive in order, so once a later change shows, an earlier press that was
    // going to be delivered has been.
    void flushSignals() {
        // Each mark is new, so a description left by an earlier flush cannot end the wait too
        // soon.
        static int marks = 0;
        const QString mark = QStringLiteral("mark %1").arg(++marks);
        // The mark goes on the cancel shortcut, which leaves the dictate trigger and its status as
        // the test set them.
        portal_->changeTrigger(QStringLiteral("cancel"), mark);
        ASSERT_TRUE(waitUntil([&] { return source_->cancelTriggerDescription() == mark; }));
    }

    QString sessionPath() { return portal_->control(QStringLiteral("Sessions")).toStringList().value(0); }

    // Declared before source_, so that even without TearDown() the source would be destroyed ahead
    // of the portal.
    std::unique_ptr<MockPortal> portal_;
    std::unique_ptr<PortalShortcutSource> source_;
    QString busName_;
    int downs_ = 0;
    int ups_ = 0;
    int cancels_ = 0;
    int statusReports_ = 0;
};

// Covers the whole sequence of calls for one registration: the application's id first, then one
// bind that carries both shortcuts.
TEST_F(PortalShortcutSourceTest, RegistersTheApplicationThenBindsDictateAndCancelWithTheirPreferredTriggers) {
    ASSERT_NO_FATAL_FAILURE(startPortal());
    auto& source = makeSource();
    ASSERT_TRUE(source.registerHotKey(ctrlAltSpace)) << source.lastError().toStdString();
    // Read straight after the call, before the portal's answer to the bind has been handled.
    EXPECT_EQ(source.status(), PortalShortcutSource::Status::Binding);
    ASSERT_TRUE(waitForStatus(PortalShortcutSource::Status::Bound)) << source.lastError().toStdString();
    EXPECT_TRUE(source.lastError().isEmpty());
    // At least one report each for Binding and Bound; more are allowed, as the handler carries no
    // value to compare.
    EXPECT_GE(statusReports_, 2);

    const QJsonArray calls = portal_->calls();
    ASSERT_FALSE(calls.isEmpty());
    // The registry ties the id to the calling connection and has to be called before that
    // connection uses any other portal interface, so the position in the log matters and not just
    // the presence of the call.
    const QJsonObject first = calls.first().toObject();
    EXPECT_EQ(first.value(QLatin1String("method")).toString(), QStringLiteral("Registry.Register"));
    EXPECT_EQ(first.value(QLatin1String("app_id")).toString(), QStringLiteral("org.talvexvoice.TalvexVoice"));

    const auto binds = portal_->calls(QStringLiteral("BindShortcuts"));
    ASSERT_EQ(binds.size(), 1);
    // Compared as a whole, so the order of the two shortcuts counts and an additional option would
    // fail the test. Cancel takes the modifiers of the dictate keys, with BackSpace as its key for
    // Ctrl+Alt.
    const QJsonArray expected = QJsonDocument::fromJson(R"([
        ["dictate", {"description": "Hold to dictate", "preferred_trigger": "CTRL+ALT+space"}],
        ["cancel", {"description": "Cancel dictation", "preferred_trigger": "CTRL+ALT+BackSpace"}]])")
                                    .array();
    EXPECT_EQ(binds.first().value(QLatin1String("shortcuts")).toArray(), expected)
        << QJsonDocument(binds.first()).toJson().toStdString();
    // The stand-in describes a trigger by the preferred one.
    EXPECT_EQ(source.triggerDescription(), QStringLiteral("CTRL+ALT+space"));
    EXPECT_EQ(source.cancelTriggerDescription(), QStringLiteral("CTRL+ALT+BackSpace"));
    EXPECT_EQ(source.keysDescription(), QStringLiteral("CTRL+ALT+space"));
}

// Registering the application is an optional step: when the portal lacks that interface, the
// source must go on to bind instead of failing.
TEST_F(PortalShortcutSourceTest, APortalWithoutTheRegistryStillBinds) {
    ASSERT_NO_FATAL_FAILURE(startPortal({QStringLiteral("--without-registry")}));
    auto& source = makeSource();
    ASSERT_TRUE(source.registerHotKey(ctrlAltSpace)) << source.lastError().toStdString();
    EXPECT_TRUE(waitForStatus(PortalShortcutSource::Status::Bound)) << source.lastError().toStdString();
}

TEST_F(PortalShortcutSourceTest, PressAndReleaseReachTheHandlersOncePerPressOfThisSessionOnly) {
    ASSERT_NO_FATAL_FAILURE(bindSource());
    portal_->press(QStringLiteral("dictate"));
    portal_->press(QStringLiteral("dictate")); // a desktop repeating Activated while the keys are held
    // This wait ends with the first press. Whether the repeated one was wrongly counted shows only
    // after the flush, where downs_ must still be 1.
    ASSERT_TRUE(waitUntil([&] { return downs_ == 1; }));
    portal_->release(QStringLiteral("dictate"));
    ASSERT_TRUE(waitUntil([&] { return ups_ == 1; }));
    // A second release with nothing held, which must not give a second key-up.
    portal_->release(QStringLiteral("dictate"));

    // Another program's session.
    portal_->press(QStringLiteral("dictate"),
                   QStringLiteral("/org/freedesktop/portal/desktop/session/1_1/other"));
    // Cancel is delivered only once the Escape port was started.
    portal_->press(QStringLiteral("cancel"));
    // None of the three signals above may have an effect, so there is nothing of their own to wait
    // for; the mark sent after them shows that they have been handled.
    flushSignals();
    EXPECT_EQ(downs_, 1);
    EXPECT_EQ(ups_, 1);
    EXPECT_EQ(cancels_, 0);

    // From here on the same press that was ignored above is delivered, taking cancels_ from 0 to
    // 1, and it does not count as a dictate press.
    source_->cancelMonitor()->start();
    portal_->press(QStringLiteral("cancel"));
    EXPECT_TRUE(waitUntil([&] { return cancels_ == 1; }));
    EXPECT_EQ(downs_, 1);
}

TEST_F(PortalShortcutSourceTest, ACancelReportedJustAfterTheReleaseCancelsBeforeTheKeyUp) {
    ASSERT_NO_FATAL_FAILURE(bindSource());
    QStringList order;
    int released = 0;
    // Replaces the fixture's counting handlers, so downs_, ups_ and cancels_ stay 0 in this test
    // and the order list holds the evidence.
    source_->setHandlers([&] { order << QStringLiteral("down"); }, [&] { order << QStringLiteral("up"); });
    source_->cancelMonitor()->setHandler([&] { order << QStringLiteral("cancel"); });
    source_->cancelMonitor()->start();
    // The observer is counted apart from the key-up handler: one call for the cancelled press, and
    // a second for the plain one below.
    source_->setReleaseObserver([&] { ++released; });

    // KWin: Escape pressed over the held chord ends the chord 1 ms before the cancel chord comes.
    portal_->press(QStringLiteral("dictate"));
    portal_->release(QStringLiteral("dictate"));
    portal_->press(QStringLiteral("cancel"));
    ASSERT_TRUE(waitUntil([&] { return order.size() == 3; })) << order.join(u' ').toStdString();
    // The portal sent press, release, cancel, yet the key-up is delivered last. The source holds
    // it back for a moment so that a cancel right behind the release is heard first; otherwise the
    // owner would act on the release before learning of the cancel.
    EXPECT_EQ(order, (QStringList{"down", "cancel", "up"}));
    EXPECT_EQ(released, 1);

    // A release with no cancel behind it still ends the press, a moment later.
    order.clear();
    portal_->press(QStringLiteral("dictate"));
    portal_->release(QStringLiteral("dictate"));
    ASSERT_TRUE(waitUntil([&] { return order.size() == 2; })) << order.join(u' ').toStdString();
    EXPECT_EQ(order, (QStringList{"down", "up"}));
    EXPECT_EQ(released, 2);
}

TEST_F(PortalShortcutSourceTest, KeysChangedInTheDesktopKeepWorkingAndUnassignedKeysAreReported) {
    ASSERT_NO_FATAL_FAILURE(bindSource());
    auto& source = *source_;
    QStringList failures;
    // Called with a message when the shortcut stops working and with an empty one when it works
    // again.
    source.setFailureHandler([&](const QString& message) { failures << message; });
    portal_->changeTrigger(QStringLiteral("dictate"), QStringLiteral("Meta+D"));
    // The new keys arrive by signal alone: the test does not register again, and the status must
    // stay Bound.
    ASSERT_TRUE(waitUntil([&] { return source.triggerDescription() == QStringLiteral("Meta+D"); }));
    EXPECT_EQ(source.status(), PortalShortcutSource::Status::Bound);
    portal_->press(QStringLiteral("dictate"));
    ASSERT_TRUE(waitUntil([&] { return downs_ == 1; }));

    // Unassigned while held: the press ends with the shortcut.
    portal_->changeTrigger(QStringLiteral("dictate"), QString());
    ASSERT_TRUE(waitForStatus(PortalShortcutSource::Status::Failed));
    // Read without a wait, so the key-up must have been delivered by the time Failed shows.
    EXPECT_EQ(ups_, 1);
    EXPECT_TRUE(source.lastError().contains(QLatin1String("no keys"))) << source.lastError().toStdString();

    portal_->changeTrigger(QStringLiteral("dictate"), QStringLiteral("Ctrl+F9"));
    // Assigning keys again is enough to recover. No registerHotKey() is called, so the session
    // must have outlived the failure.
    ASSERT_TRUE(waitForStatus(PortalShortcutSource::Status::Bound));
    EXPECT_TRUE(source.lastError().isEmpty());
    EXPECT_EQ(source.triggerDescription(), QStringLiteral("Ctrl+F9"));
    EXPECT_EQ(source.keysDescription(), QStringLiteral("Ctrl+F9"));
    // The owner hears of the failure, then that the shortcut works again.
    ASSERT_EQ(failures.size(), 2);
    EXPECT_TRUE(failures.at(1).isEmpty());
    portal_->press(QStringLiteral("dictate"));
    // Reaches 2 only because the earlier press was ended along with its keys; a press still taken
    // as held would swallow this one as a repeat.
    EXPECT_TRUE(waitUntil([&] { return downs_ == 2; }));
}

TEST_F(PortalShortcutSourceTest, TheSameShortcutReusesItsSessionAndANewOneReplacesIt) {
    ASSERT_NO_FATAL_FAILURE(bindSource());
    auto& source = *source_;
    // Kept to check later that exactly this session was closed and that presses on it are ignored.
    const QString firstSession = sessionPath();
    // Unregistering stops delivery but keeps the session. The flush below relies on that, as it
    // needs the cancel trigger's change to come through while nothing is registered.
    source.unregister();
    portal_->press(QStringLiteral("dictate"));
    flushSignals();
    EXPECT_EQ(downs_, 0) << "a press while unregistered";
    // Lets go of the keys, so that the press after the next registration starts from a released
    // shortcut.
    portal_->release(QStringLiteral("dictate"));

    ASSERT_TRUE(source.registerHotKey(ctrlAltSpace));
    // Bound at once, with no wait: the same keys find the kept session still bound, and
    // CreateSession stays at one call.
    EXPECT_EQ(source.status(), PortalShortcutSource::Status::Bound);
    EXPECT_EQ(portal_->calls(QStringLiteral("CreateSession")).size(), 1);
    portal_->press(QStringLiteral("dictate"));
    ASSERT_TRUE(waitUntil([&] { return downs_ == 1; }));
    portal_->release(QStringLiteral("dictate"));
    ASSERT_TRUE(waitUntil([&] { return ups_ == 1; }));

    // A session binds once, so other keys need a new one; the old one is closed.
    source.unregister();
    ASSERT_TRUE(source.registerHotKey(ctrlShiftV)) << source.lastError().toStdString();
    ASSERT_TRUE(waitForStatus(PortalShortcutSource::Status::Bound)) << source.lastError().toStdString();
    const auto binds = portal_->calls(QStringLiteral("BindShortcuts"));
    ASSERT_EQ(binds.size(), 2);
    const QJsonArray shortcuts = binds.last().value(QLatin1String("shortcuts")).toArray();
    // Each entry is a pair of id and options, so at(1) of an entry is its options; entry 0 is
    // dictate and entry 1 is cancel.
    EXPECT_EQ(shortcuts.at(0).toArray().at(1).toObject().value(QLatin1String("preferred_trigger")).toString(),
              QStringLiteral("CTRL+SHIFT+v"));
    // The cancel key depends on the modifiers: Escape goes with Ctrl+Shift, while Ctrl+Alt got
    // BackSpace in the first test.
    EXPECT_EQ(shortcuts.at(1).toArray().at(1).toObject().value(QLatin1String("preferred_trigger")).toString(),
              QStringLiteral("CTRL+SHIFT+Escape"));
    ASSERT_TRUE(waitUntil([&] { return !portal_->calls(QStringLiteral("Session.Close")).isEmpty(); }));
    EXPECT_EQ(portal_->calls(QStringLiteral("Session.Close")).first().value(QLatin1String("path")).toString(),
              firstSession);
    EXPECT_NE(sessionPath(), firstSession);

    // Presses reported on the closed session no longer count.
    portal_->press(QStringLiteral("dictate"), firstSession);
    flushSignals();
    // Still the one press from before the change of keys. If the source matched signals by
    // shortcut id alone, the old session's press would make it 2.
    EXPECT_EQ(downs_, 1);
    portal_->press(QStringLiteral("dictate"));
    EXPECT_TRUE(waitUntil([&] { return downs_ == 2; }));
}

// Pairs a scripted end of the bind dialog with the part of lastError() that must name it.
struct RefusalCase {
    const char* answer;
    const char* message;
};

class PortalRefusalTest : public PortalShortcutSourceTest,
                          public ::testing::WithParamInterface<RefusalCase> {};

// The refusal comes with the dialog's answer, so registerHotKey() still returns true and the
// failure shows only in the status.
TEST_P(PortalRefusalTest, ADialogEndedWithoutBindingIsAFailureAndTheNextRegistrationAsksAgain) {
    ASSERT_NO_FATAL_FAILURE(startPortal());
    portal_->setBindAnswer(QString::fromLatin1(GetParam().answer));
    auto& source = makeSource();
    ASSERT_TRUE(source.registerHotKey(ctrlAltSpace));
    ASSERT_TRUE(waitForStatus(PortalShortcutSource::Status::Failed));
    EXPECT_TRUE(source.lastError().contains(QLatin1String(GetParam().message)))
        << source.lastError().toStdString();
    // A session binds once, so one whose bind was refused is of no more use and has to be closed.
    EXPECT_FALSE(portal_->calls(QStringLiteral("Session.Close")).isEmpty());

    portal_->setBindAnswer(QStringLiteral("accept"));
    // The same keys as before: after a failure they must lead to a new dialog and not be taken for
    // an existing binding.
    ASSERT_TRUE(source.registerHotKey(ctrlAltSpace));
    EXPECT_TRUE(waitForStatus(PortalShortcutSource::Status::Bound)) << source.lastError().toStdString();
}

TEST_F(PortalShortcutSourceTest, AnAnswerThatListsTheBoundShortcutsCountsAsBoundWhateverItsCode) {
    ASSERT_NO_FATAL_FAILURE(startPortal());
    portal_->setBindAnswer(QStringLiteral("other-bound"));
    auto& source = makeSource();
    ASSERT_TRUE(source.registerHotKey(ctrlAltSpace));
    ASSERT_TRUE(waitForStatus(PortalShortcutSource::Status::Bound)) << source.lastError().toStdString();
    EXPECT_EQ(source.triggerDescription(), QStringLiteral("CTRL+ALT+space"));
    EXPECT_TRUE(portal_->calls(QStringLiteral("Session.Close")).isEmpty());
    portal_->press(QStringLiteral("dictate"));
    EXPECT_TRUE(waitUntil([&] { return downs_ == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Answers, PortalRefusalTest,
                         ::testing::Values(RefusalCase{"cancel", "dialog was cancelled"},
                                           RefusalCase{"other", "without binding"}));

TEST_F(PortalShortcutSourceTest, ADialogThatNeverAnswersFailsAtItsBoundAndIsDismissed) {
    ASSERT_NO_FATAL_FAILURE(startPortal());
    portal_->setBindAnswer(QStringLiteral("silent"));
    // The first bound, in milliseconds, is for the portal's replies and the second for the user's
    // answer to the dialog. Here only the dialog stays silent, so the failure comes after 300 ms,
    // well within the 5000 ms that waitForStatus() allows.
    auto& source = makeSource({1000, 300});
    ASSERT_TRUE(source.registerHotKey(ctrlAltSpace));
    ASSERT_TRUE(waitForStatus(PortalShortcutSource::Status::Failed));
    EXPECT_TRUE(source.lastError().contains(QLatin1String("did not answer")))
        << source.lastError().toStdString();
    // Closing the request takes the unanswered dialog off the screen; otherwise the user could
    // still answer it after the source had given up.
    EXPECT_TRUE(waitUntil([&] { return !portal_->calls(QStringLiteral("Request.Close")).isEmpty(); }));
}

// One way for a portal to be of no use, with the part of lastError() that must name it. The name
// becomes part of the test's name, where GoogleTest takes only letters, digits and underscores.
struct UnreachableCase {
    const char* name;
    const char* mockOption; // nullptr: no portal at all
    const char* message;
};

class PortalUnreachableTest : public PortalShortcutSourceTest,
                              public ::testing::WithParamInterface<UnreachableCase> {};

// Each of these returns within its bound (a hang ends the test at ctest's time-out).
TEST_P(PortalUnreachableTest, RegistrationIsRefusedAtOnceWithTheReason) {
    const UnreachableCase& c = GetParam();
    if (c.mockOption == nullptr) {
        // The bus starts an activatable service on the first call to it. If a real portal is among
        // them, the source would reach that one and the expected message could not come.
        const QStringList activatable =
            QDBusConnection::sessionBus().interface()->activatableServiceNames().value();
        if (activatable.contains(portalName)) {
            GTEST_SKIP() << "a desktop portal is installed here and would be started on demand";
        }
    } else {
        ASSERT_NO_FATAL_FAILURE(startPortal({QString::fromLatin1(c.mockOption)}));
    }
    // Only the reply bound is short: 400 ms is what the silent case must report as "0.4 s". The
    // dialog bound plays no part, since no dialog is reached.
    auto& source = makeSource({400, 5000});
    EXPECT_FALSE(source.registerHotKey(ctrlAltSpace));
    EXPECT_EQ(source.status(), PortalShortcutSource::Status::Failed);
    EXPECT_TRUE(source.lastError().contains(QLatin1String(c.message))) << source.lastError().toStdString();
    // One report, for Failed: the source never announced Binding, because it had found out that
    // the portal is of no use before asking for a session.
    EXPECT_EQ(statusReports_, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Portals, PortalUnreachableTest,
    ::testing::Values(UnreachableCase{"NoPortal", nullptr, "No desktop portal is running"},
                      UnreachableCase{"NoGlobalShortcuts", "--without-shortcuts",
                                      "does not offer global shortcuts"},
                      UnreachableCase{"Silent", "--silent", "did not answer within 0.4 s"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortalShortcutSourceTest, ASessionClosedUnderTheSourceIsReportedAndOpenedAgainOnTheNextRegistration) {
    ASSERT_NO_FATAL_FAILURE(bindSource());
    auto& source = *source_;
    portal_->press(QStringLiteral("dictate"));
    ASSERT_TRUE(waitUntil([&] { return downs_ == 1; }));

    // The portal ends the session by itself, as opposed to the source closing it after a change of
    // keys.
    portal_->control(QStringLiteral("CloseSession"));
    ASSERT_TRUE(waitForStatus(PortalShortcutSource::Status::Failed));
    // As with unassigned keys, the key-up must be there by the time Failed shows; the release
    // would never come from a closed session.
    EXPECT_EQ(ups_, 1) << "the held shortcut ends with its session";
    EXPECT_TRUE(source.lastError().contains(QLatin1String("closed"))) << source.lastError().toStdString();

    ASSERT_TRUE(source.registerHotKey(ctrlAltSpace)) << source.lastError().toStdString();
    ASSERT_TRUE(waitForStatus(PortalShortcutSource::Status::Bound)) << source.lastError().toStdString();
    // The keys are the same, but their session is gone, so it cannot be reused as after
    // unregister(): a second one is created.
    EXPECT_EQ(portal_->calls(QStringLiteral("CreateSession")).size(), 2);
    portal_->press(QStringLiteral("dictate"));
    EXPECT_TRUE(waitUntil([&] { return downs_ == 2; }));
}

TEST_F(PortalShortcutSourceTest, APortalThatStopsIsReportedAndEndsAHeldShortcut) {
    ASSERT_NO_FATAL_FAILURE(bindSource());
    auto& source = *source_;
    portal_->press(QStringLiteral("dictate"));
    ASSERT_TRUE(waitUntil([&] { return downs_ == 1; }));
    // The portal's whole process goes, not just a session. The test asks nothing of the source
    // afterwards, so it has to notice the loss by itself.
    portal_->stop();
    ASSERT_TRUE(waitForStatus(PortalShortcutSource::Status::Failed));
    EXPECT_EQ(ups_, 1);
    EXPECT_TRUE(source.lastError().contains(QLatin1String("stopped"))) << source.lastError().toStdString();
}

TEST_F(PortalShortcutSourceTest, ShortcutsThePortalCannotBindAreRefusedWithTheChoicesAndCloseTheOldSession) {
    ASSERT_NO_FATAL_FAILURE(bindSource());
    auto& source = *source_;
    // Taken with the first shortcut bound, as the baseline for what the two refusals may add to
    // the log.
    const auto callsBefore = portal_->calls().size();
    // Both are refused inside registerHotKey(), without asking the portal. The first refusal gives
    // up the bound session and closes it; the second finds none to close, so the log grows by one
    // call and not two.
    for (const HotKey& hotKey : {HotKey::fnKey(), HotKey{55, carbon::command | carbon::shift, false, true}}) {
        EXPECT_FALSE(source.registerHotKey(hotKey));
        EXPECT_EQ(source.status(), PortalShortcutSource::Status::Failed);
        EXPECT_TRUE(source.lastError().contains(choices)) << source.lastError().toStdString();
    }
    // Nothing was asked of the portal but closing the session of the shortcut given up.
    ASSERT_TRUE(waitUntil([&] { return portal_->calls().size() == callsBefore + 1; }));
    EXPECT_EQ(portal_->calls().last().toObject().value(QLatin1String("method")).toString(),
              QStringLiteral("Session.Close"));
}

} // namespace
} // namespace talvex
