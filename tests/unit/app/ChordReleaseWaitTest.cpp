// Keystrokes after a shortcut the desktop reports wait out the moment a person takes to let go of the
// chord's modifiers, measured from the reported release, within the caller's bound.

#include "app/ChordReleaseWait.h"
#include "support/fakes/FakeInsertionPorts.h"

#include <gtest/gtest.h>

namespace talvex {
namespace {

using namespace std::chrono_literals;

struct SettleCase {
    const char* name;
    bool released;
    std::chrono::milliseconds sinceRelease;
    int timeoutMs;
    int expectedSleepMs; // 0: no sleep
    // What is left of the caller's bound for the poster: timeoutMs less the sleep. With 320 ms of
    // the 500 gone, 180 are slept and 1000 - 180 = 820 go on.
    int expectedInnerBoundMs;
};

class ChordReleaseWaitTest : public ::testing::TestWithParam<SettleCase> {};

TEST_P(ChordReleaseWaitTest, SleepsWhatIsLeftOfTheSettlingTimeThenLetsThePosterReleaseItsOwn) {
    const SettleCase& c = GetParam();
    auto log = std::make_shared<QStringList>();
    // The wait reads this local by reference, so moving it forward makes time pass. The sleep
    // callback only records and leaves the clock still, so the expected inner bound has to come
    // from subtracting the requested sleep, not from reading the clock again.
    auto now = std::chrono::steady_clock::time_point{} + 10s;
    QList<int> sleeps;
    ChordReleaseWait wait(
        std::make_shared<fakes::FakeKeystrokePoster>(log), 500, [&] { return now; },
        [&](int ms) { sleeps << ms; });
    if (c.released) {
        wait.chordReleased();
        now += c.sinceRelease;
    }
    wait.waitForModifiersReleased(c.timeoutMs);
    EXPECT_EQ(sleeps, c.expectedSleepMs == 0 ? QList<int>{} : QList<int>{c.expectedSleepMs});
    // The poster is asked even when nothing is left: 100 ms after the release 400 are still due,
    // the caller's 250 cap the sleep, and the bound passed on is 0.
    EXPECT_EQ(*log, QStringList{QStringLiteral("wait modifiers %1").arg(c.expectedInnerBoundMs)});
}

INSTANTIATE_TEST_SUITE_P(Cases, ChordReleaseWaitTest,
                         ::testing::Values(SettleCase{"NoReleaseReported", false, 0ms, 1000, 0, 1000},
                                           SettleCase{"RightAfterTheRelease", true, 0ms, 1000, 500, 500},
                                           SettleCase{"PartWayThrough", true, 320ms, 1000, 180, 820},
                                           SettleCase{"LongAfter", true, 4000ms, 1000, 0, 1000},
                                           SettleCase{"BoundedByTheCaller", true, 100ms, 250, 250, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace talvex
