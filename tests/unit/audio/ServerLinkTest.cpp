// When the audio thread connects to the sound server, and what each request that needs the connection is
// told. Built with the PulseAudio adapter only.
#ifdef TALVEX_HAVE_PULSE_ADAPTER

#include "platform/linux/audio/ServerLink.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

using namespace talvex;
using namespace std::chrono_literals;

namespace {

// One step of a script: a request (which must or must not start a connection attempt), or what happens
// to the attempt or the link. `at` is milliseconds from the start of the script.
struct Step {
    // The kind decides which other fields count: a request uses all of them, a failure or a loss
    // uses the reason and the time, and `up` uses none.
    enum Kind { request, up, failed, lost } kind;
    const char* name = ""; // the requester, or the reason of a failure or a loss
    int at = 0;
    bool connects = false; // requests only
};

Step ask(const char* who, int at, bool connects) {
    return {Step::request, who, at, connects};
}
Step up() {
    return {Step::up};
}
Step fail(const char* reason, int at) {
    return {Step::failed, reason, at};
}
Step lose(const char* reason, int at) {
    return {Step::lost, reason, at};
}

struct Script {
    const char* name;
    // Run in list order; the times are only passed on to the link, so a script has to list them in
    // rising order itself.
    std::vector<Step> steps;
    // What each requester was told at the end ("" = the link is up); absent = still waiting.
    std::map<std::string, std::string> told;
    ServerLink::State end;
};

class ServerLinkScript : public ::testing::TestWithParam<Script> {};

// Plays the steps against one link, collects the answers by requester, then compares both ways:
// nobody was told who should still wait, and nobody who should be told was left out. Requester
// names must differ within a script, since two answers under one name count as being told twice.
TEST_P(ServerLinkScript, ConnectsOnlyWhenNeededAndTellsEveryRequesterOnce) {
    const Script& script = GetParam();
    // How long a failure is kept and handed to new requests. With a failure at 10 ms, a request at
    // 509 is 499 ms later and gets the old reason, while one at 510 is 500 ms later and connects.
    ServerLink link(500ms);
    // Time is a fixed origin plus the step's offset, so the test never sleeps and the edges are
    // exact.
    const ServerLink::Clock::time_point origin{};
    std::map<std::string, std::vector<std::string>> answers;
    for (std::size_t i = 0; i < script.steps.size(); ++i) {
        const Step& step = script.steps[i];
        const auto now = origin + std::chrono::milliseconds(step.at);
        SCOPED_TRACE(testing::Message() << "step " << i << " (" << step.name << ")");
        switch (step.kind) {
        case Step::request: {
            // Captured by value below, because the answer may come in a later step, when this
            // local is gone.
            const std::string who = step.name;
            const bool connects = link.request(
                [&answers, who](const QString& failure) { answers[who].push_back(failure.toStdString()); },
                now);
            EXPECT_EQ(connects, step.connects);
            break;
        }
        case Step::up:
            link.up();
            break;
        case Step::failed:
            link.failed(QString::fromLatin1(step.name), now);
            break;
        case Step::lost:
            link.lost(QString::fromLatin1(step.name), now);
            break;
        }
    }
    for (const auto& [who, told] : answers) {
        ASSERT_EQ(told.size(), 1u) << who << " was told more than once";
        const auto expected = script.told.find(who);
        ASSERT_NE(expected, script.told.end())
            << who << " was told '" << told[0] << "' but should still wait";
        EXPECT_EQ(told[0], expected->second) << who;
    }
    for (const auto& [who, expected] : script.told) {
        EXPECT_TRUE(answers.count(who)) << who << " was never told";
    }
    EXPECT_EQ(link.state(), script.end);
}

// The scripts tell losses apart by when they come. While connecting, a loss at 2 ms is kept like a
// failure, so the request at 3 gets its reason. On an up link, a loss at 1000 is not kept, so the
// request at 1001 connects. A failure reported on an up link at 3000 is kept: the request at 3001
// gets it and the one at 3600 connects.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ServerLinkScript,
    ::testing::Values(
        Script{"firstRequestConnectsTheOthersJoinIt",
               {ask("check", 0, true), ask("start", 1, false), up(), ask("nextCheck", 2, false)},
               {{"check", ""}, {"start", ""}, {"nextCheck", ""}},
               ServerLink::State::up},
        Script{"requestsWaitWhileTheAttemptRuns",
               {ask("check", 0, true), ask("start", 1, false)},
               {},
               ServerLink::State::connecting},
        Script{"aFailedAttemptAnswersTheNextRequestsThenIsTriedAgain",
               {ask("check", 0, true), fail("no server", 10), ask("question", 11, false),
                ask("start", 509, false), ask("nextKeyDown", 510, true)},
               {{"check", "no server"}, {"question", "no server"}, {"start", "no server"}},
               ServerLink::State::connecting},
        Script{"aConnectionClosedWhileConnectingIsTheAttemptsFailure",
               {ask("check", 0, true), ask("start", 1, false), lose("refused", 2), ask("again", 3, false)},
               {{"check", "refused"}, {"start", "refused"}, {"again", "refused"}},
               ServerLink::State::down},
        Script{"aLostLinkConnectsAgainAtTheNextRequestAtOnce",
               {ask("check", 0, true), up(), lose("server stopped", 1000), ask("afterRestart", 1001, true),
                up()},
               {{"check", ""}, {"afterRestart", ""}},
               ServerLink::State::up},
        Script{"aSilentServerOnAnUpLinkIsKeptLikeAFailedAttempt",
               {ask("check", 0, true), up(), fail("no answer", 3000), ask("question", 3001, false),
                ask("later", 3600, true)},
               {{"check", ""}, {"question", "no answer"}},
               ServerLink::State::connecting},
        Script{"aSuccessAfterAFailureForgetsTheFailure",
               {ask("check", 0, true), fail("no server", 0), ask("later", 600, true), up(), lose("gone", 601),
                ask("after", 602, true)},
               {{"check", "no server"}, {"later", ""}},
               ServerLink::State::connecting}),
    [](const auto& info) { return std::string(info.param.name); });

// A start that follows a check asks from inside the check's answer: it sees the link as it now is.
TEST(ServerLink, ARequestMadeWhileWaitersAreToldSeesTheNewState) {
    ServerLink link(500ms);
    const ServerLink::Clock::time_point now{};
    std::vector<std::string> told;
    // Starts as true so that the EXPECT_FALSE below also fails when the nested request never ran.
    bool nestedConnects = true;
    link.request(
        [&](const QString& failure) {
            told.push_back("check:" + failure.toStdString());
            // The same `now` lies inside the 500 ms, so the failure just recorded answers at once.
            // The link must have left the connecting state before it tells its waiters, or this
            // request would wait for an attempt that is over.
            nestedConnects = link.request(
                [&](const QString& again) { told.push_back("start:" + again.toStdString()); }, now);
        },
        now);
    link.failed(QStringLiteral("no server"), now);
    EXPECT_FALSE(nestedConnects);
    EXPECT_EQ(told, (std::vector<std::string>{"check:no server", "start:no server"}));

    told.clear();
    // A second link, because the first one still holds its failure. The nested request must find
    // this one up and get an empty failure, hence the bare "start:".
    ServerLink upLink(500ms);
    upLink.request(
        [&](const QString&) {
            upLink.request([&](const QString& again) { told.push_back("start:" + again.toStdString()); },
                           now);
        },
        now);
    upLink.up();
    EXPECT_EQ(told, (std::vector<std::string>{"start:"}));
}

} // namespace

#endif
