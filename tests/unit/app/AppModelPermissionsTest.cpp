#include "support/AppModelRig.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QTimer>
#include <QTimerEvent>

using namespace talvex;
using namespace talvex::fakes;
using talvex::testsupport::settle;
using talvex::testsupport::waitUntil;

namespace {

class PermissionsTest : public ::testing::Test {
protected:
    Rig rig;
    std::unique_ptr<AppModel> model;

    void build() {
        rig.seedApiKey(QStringLiteral("gsk_good"));
        model = std::make_unique<AppModel>(rig.dependencies());
        rig.journal.entries.clear();
    }
    qint64 step() const { return rig.timings.permissionStep.count(); }
};

TEST_F(PermissionsTest, WithEverythingGrantedTheSequenceAsksNothingAndRefreshesNothing) {
    build();
    QSignalSpy microphone(model.get(), &AppModel::hasMicrophonePermissionChanged);
    model->requestPermissions();
    settle(step() * 3);
    EXPECT_EQ(rig.journal.entries, (QStringList{QStringLiteral("mic?"), QStringLiteral("accessibility?"),
                                                QStringLiteral("input monitoring?")}));
    EXPECT_EQ(microphone.size(), 0);
}

TEST_F(PermissionsTest, AMissingMicrophoneIsAskedThenRefreshedThenTheNextStepWaits) {
    rig.microphone->available = false;
    build();
    QElapsedTimer clock;
    clock.start();
    // Taken when the refresh is announced, not when the wait below notices it, which can be later.
    qint64 refreshedAt = -1;
    QObject::connect(model.get(), &AppModel::hasMicrophonePermissionChanged, model.get(),
                     [&] { refreshedAt = clock.elapsed(); });
    model->requestPermissions();
    ASSERT_TRUE(waitUntil([&] { return refreshedAt >= 0; }));
    // The accessibility step comes one pause after the refresh.
    const int checksBefore = rig.journal.count(QStringLiteral("accessibility?"));
    ASSERT_TRUE(
        waitUntil([&] { return rig.journal.count(QStringLiteral("accessibility?")) > checksBefore; }));
    EXPECT_GE(clock.elapsed() - refreshedAt, step() * 95 / 100);
}

TEST_F(PermissionsTest, AccessibilityIsCheckedEveryPauseUntilGrantedThenInputMonitoringIsRequested) {
    rig.poster->access = false;
    rig.poster->grantAtCheckAfterPrompt = 4; // like a grant 1.2 s after a prompt with 0.5 s pauses
    rig.keySource->access = false;
    rig.keySource->grantOnRequest = true;
    build();
    QSignalSpy inputMonitoring(model.get(), &AppModel::hasInputMonitoringPermissionChanged);
    model->requestPermissions();
    ASSERT_TRUE(
        waitUntil([&] { return rig.journal.count(QStringLiteral("request input monitoring")) == 1; }));

    const QList<qint64>& checks = rig.poster->checkTimesAfterPrompt;
    ASSERT_GE(checks.size(), 4);
    EXPECT_LT(checks.at(0), step() / 2); // the first check follows the prompt at once
    for (int i = 1; i < 4; ++i) {
        EXPECT_GE(checks.at(i) - checks.at(i - 1), step() * 95 / 100) << i;
    }
    EXPECT_TRUE(model->hasAccessibilityPermission());
    ASSERT_FALSE(inputMonitoring.isEmpty());
    EXPECT_TRUE(inputMonitoring.last().at(0).toBool());

    // Order: prompt, checks, refresh, then the input-monitoring request (after its own pause).
    const QStringList& log = rig.journal.entries;
    EXPECT_LT(log.indexOf(QStringLiteral("prompt accessibility")),
              log.indexOf(QStringLiteral("request input monitoring")));
}

TEST_F(PermissionsTest, AccessibilityNeverGrantedMeansInputMonitoringIsNeverRequested) {
    rig.poster->access = false;
    rig.keySource->access = false;
    build();
    model->requestPermissions();
    settle(step() * 6);
    EXPECT_EQ(rig.journal.count(QStringLiteral("prompt accessibility")), 1);
    EXPECT_GE(rig.poster->checkTimesAfterPrompt.size(), 3);
    EXPECT_EQ(rig.journal.count(QStringLiteral("request input monitoring")), 0);
    model.reset(); // the endless checking ends with the model
    settle(step() * 2);
}

TEST_F(PermissionsTest, PollWithEverythingGrantedRefreshesOnceRegistersNothingAndStops) {
    build();
    QSignalSpy microphone(model.get(), &AppModel::hasMicrophonePermissionChanged);
    model->startPermissionPolling();
    EXPECT_TRUE(model->isPermissionPollRunning());
    ASSERT_TRUE(waitUntil([&] { return !model->isPermissionPollRunning(); }));
    settle(rig.timings.permissionPoll.count() * 2);
    EXPECT_EQ(microphone.size(), 1);
    EXPECT_EQ(rig.journal.count(QStringLiteral("register")), 0);
}

// The timers of the poll as they fire: every repeating QTimer of this thread with the poll's period. The
// model's timers are its members, so they are found through their events.
class PollTimerWatch : public QObject {
public:
    explicit PollTimerWatch(std::chrono::milliseconds period) : period_(period) {
        QCoreApplication::instance()->installEventFilter(this);
    }
    const QList<QPointer<QTimer>>& timers() const { return timers_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Timer) {
            auto* timer = qobject_cast<QTimer*>(watched);
            if (timer && !timer->isSingleShot() && timer->intervalAsDuration() == period_ &&
                !timers_.contains(timer)) {
                timers_.append(timer);
            }
        }
        return false;
    }

private:
    std::chrono::milliseconds period_;
    QList<QPointer<QTimer>> timers_;
};

TEST_F(PermissionsTest, RestartingThePollLeavesOnlyOneRunning) {
    rig.keySource->access = false; // the poll never ends by itself
    build();
    PollTimerWatch watch(rig.timings.permissionPoll);
    model->startPermissionPolling();
    model->startPermissionPolling();
    // A poll left over from the first start would be due no later than the one of the second, so by the
    // first tick seen (and a little after, whatever the load) both would have fired.
    ASSERT_TRUE(waitUntil([&] { return !watch.timers().isEmpty(); }));
    const auto period = rig.timings.permissionPoll.count();
    settle(int(period) * 2);
    ASSERT_EQ(watch.timers().size(), 1) << "more than one timer polls";
    const QPointer<QTimer> poll = watch.timers().first();
    ASSERT_TRUE(poll && poll->isActive());

    // One tick, delivered here rather than waited for, checks the grants once: a tick connected twice would
    // check them twice.
    const int checksBefore = rig.journal.count(QStringLiteral("mic?"));
    QTimerEvent tick(poll->timerId());
    QCoreApplication::sendEvent(poll, &tick);
    EXPECT_EQ(rig.journal.count(QStringLiteral("mic?")) - checksBefore, 1);

    model->cancelPermissionPolling();
    EXPECT_FALSE(poll->isActive());
    const int checksAtCancel = rig.journal.count(QStringLiteral("mic?"));
    settle(int(period) * 3);
    EXPECT_EQ(rig.journal.count(QStringLiteral("mic?")), checksAtCancel);
}

// Which grant seen by the poll re-registers the shortcut.
struct GrantCase {
    const char* name;
    bool grantMicrophone;
    bool grantAccessibility;
    bool grantInputMonitoring;
    bool expectReregistration;
};

class PollGrantTest : public PermissionsTest, public ::testing::WithParamInterface<GrantCase> {};

TEST_P(PollGrantTest, ReregistersOnlyForAccessibilityOrInputMonitoring) {
    const GrantCase& c = GetParam();
    rig.microphone->available = !c.grantMicrophone;
    rig.poster->access = !c.grantAccessibility;
    rig.keySource->access = !c.grantInputMonitoring;
    build();
    model->startPermissionPolling();
    settle(rig.timings.permissionPoll.count() * 2);
    EXPECT_EQ(rig.journal.count(QStringLiteral("register")), 0);
    rig.microphone->available = true;
    rig.poster->access = true;
    rig.keySource->access = true;
    ASSERT_TRUE(waitUntil([&] { return !model->isPermissionPollRunning(); }));
    EXPECT_EQ(rig.journal.count(QStringLiteral("register")), c.expectReregistration ? 1 : 0);
    if (c.expectReregistration) {
        EXPECT_TRUE(rig.hotKeys->registered.has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(Grants, PollGrantTest,
                         ::testing::Values(GrantCase{"microphoneAlone", true, false, false, false},
                                           GrantCase{"accessibility", false, true, false, true},
                                           GrantCase{"inputMonitoring", false, false, true, true},
                                           GrantCase{"all", true, true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PermissionsTest, AGrantAlreadyWrittenByAnotherRefreshIsNoChangeForThePoll) {
    rig.keySource->access = false;
    build();
    model->startPermissionPolling();
    rig.keySource->access = true;
    model->refreshPermissions(); // for example the last step of a request sequence
    ASSERT_TRUE(waitUntil([&] { return !model->isPermissionPollRunning(); }));
    EXPECT_EQ(rig.journal.count(QStringLiteral("register")), 0);
}

TEST_F(PermissionsTest, OpenSettingsShowsTheWindowAndRestartsThePoll) {
    rig.keySource->access = false;
    build();
    model->openSettings();
    EXPECT_EQ(rig.journal.count(QStringLiteral("settings window")), 1);
    EXPECT_TRUE(model->isPermissionPollRunning());
    model->cancelPermissionPolling();
    EXPECT_FALSE(model->isPermissionPollRunning());
    // The window's owner is built once and kept.
    EXPECT_EQ(model->settingsWindowManager(), model->settingsWindowManager());
}

} // namespace
