/*
 * Drives the Escape monitor through a fake event source and counts how often its callback runs.
 * start() attaches a tap to the source, events delivered to the source reach the monitor through
 * that tap, and stop() detaches it. The tests read the count right after each delivery without
 * running an event loop, so the callback has to run inside the delivery. The fake also keeps its
 * taps in a list, where the tests look up their mask and whether they are enabled.
 */
#include "input/GlobalEscapeKeyMonitor.h"
#include "models/HotKey.h"
#include "support/fakes/FakeKeyEventSource.h"

#include <gtest/gtest.h>

#include <vector>

namespace talvex {
namespace {

using fakes::FakeKeyEventSource;

// Code 0 is a real key, the letter A, and not a mark for "no key".
constexpr std::uint32_t kEscape = 53, kA = 0, kCommand = 55;

// The events are delivered in order to one started monitor; calls is the total after the last of
// them.
struct EscapeCase {
    const char* name;
    std::vector<KeyEvent> events;
    int calls;
};

class EscapeScriptTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeScriptTest, CallsOncePerEscapeKeyDown) {
    auto source = std::make_shared<FakeKeyEventSource>();
    GlobalEscapeKeyMonitor monitor(source);
    int calls = 0;
    monitor.onEscapePressed = [&] { ++calls; };
    monitor.start();
    for (const KeyEvent& event : GetParam().events) {
        source->deliver(event);
    }
    EXPECT_EQ(calls, GetParam().calls);
}

INSTANTIATE_TEST_SUITE_P(
    Events, EscapeScriptTest,
    ::testing::Values(
        EscapeCase{"Plain", {{KeyEvent::keyDown, kEscape, 0}, {KeyEvent::keyUp, kEscape, 0}}, 1},
        EscapeCase{"RepeatsEachCount",
                   {{KeyEvent::keyDown, kEscape, 0},
                    {KeyEvent::keyDown, kEscape, 0},
                    {KeyEvent::keyDown, kEscape, 0}},
                   3},
        EscapeCase{"WithCommandHeld",
                   {{KeyEvent::flagsChanged, kCommand, eventflags::command},
                    {KeyEvent::keyDown, kEscape, eventflags::command}},
                   1},
        EscapeCase{"WithEveryModifierHeld",
                   {{KeyEvent::keyDown, kEscape,
                     eventflags::command | eventflags::shift | eventflags::option | eventflags::control}},
                   1},
        EscapeCase{"OtherKeys", {{KeyEvent::keyDown, kA, 0}, {KeyEvent::keyDown, keycodes::fn, 0}}, 0},
        EscapeCase{"KeyUpAndFlagsIgnored",
                   {{KeyEvent::keyUp, kEscape, 0}, {KeyEvent::flagsChanged, kEscape, eventflags::control}},
                   0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EscapeMonitorTest, ObservesKeyDownOnly) {
    auto source = std::make_shared<FakeKeyEventSource>();
    GlobalEscapeKeyMonitor monitor(source);
    monitor.start();
    ASSERT_EQ(source->taps.size(), 1u);
    // 0x400 is the single bit 1 << 10, so key-up and modifier events are not even asked for.
    EXPECT_EQ(source->taps[0]->mask, 0x400u);
    EXPECT_TRUE(source->taps[0]->enabled);
    EXPECT_TRUE(monitor.isActive());
}

TEST(EscapeMonitorTest, StaysSilentlyInactiveWithoutAccess) {
    auto source = std::make_shared<FakeKeyEventSource>();
    // Has to be refused before start(), which is when the monitor tries to make its tap.
    source->listenAccess = false;
    GlobalEscapeKeyMonitor monitor(source);
    int calls = 0;
    monitor.onEscapePressed = [&] { ++calls; };
    monitor.start();
    EXPECT_FALSE(monitor.isActive());
    source->listenAccess = true; // granted later: nothing starts it again by itself
    source->keyDown(kEscape);
    EXPECT_EQ(calls, 0);
}

TEST(EscapeMonitorTest, StartTwiceKeepsOneTapAndStopKeepsTheCallback) {
    auto source = std::make_shared<FakeKeyEventSource>();
    GlobalEscapeKeyMonitor monitor(source);
    int calls = 0;
    monitor.onEscapePressed = [&] { ++calls; };
    monitor.stop(); // safe before start
    monitor.start();
    monitor.start();
    // The second start() must neither add a tap nor replace the callback, or one Escape would
    // count twice or not at all.
    EXPECT_EQ(source->liveTaps(), 1);
    source->keyDown(kEscape);
    EXPECT_EQ(calls, 1);

    monitor.stop();
    EXPECT_EQ(source->liveTaps(), 0);
    source->keyDown(kEscape);
    EXPECT_EQ(calls, 1);
    // The callback is not set again here: it has to survive stop().
    monitor.start();
    source->keyDown(kEscape);
    EXPECT_EQ(calls, 2);
}

TEST(EscapeMonitorTest, TakesTheObservationBackWhenSwitchedOff) {
    auto source = std::make_shared<FakeKeyEventSource>();
    GlobalEscapeKeyMonitor monitor(source);
    int calls = 0;
    monitor.onEscapePressed = [&] { ++calls; };
    monitor.start();
    source->switchOff();
    // It is the same tap, enabled again while the switch-off notice is handled, with no timer or
    // second start().
    EXPECT_TRUE(source->taps[0]->enabled);
    source->keyDown(kEscape);
    EXPECT_EQ(calls, 1);
}

TEST(EscapeMonitorTest, CallbackMayStopTheMonitor) {
    auto source = std::make_shared<FakeKeyEventSource>();
    GlobalEscapeKeyMonitor monitor(source);
    int calls = 0;
    monitor.onEscapePressed = [&] {
        ++calls;
        // Detaches the tap while its own event is still being handled. The second Escape then
        // finds no tap, so the count stays at 1.
        monitor.stop();
    };
    monitor.start();
    source->keyDown(kEscape);
    source->keyDown(kEscape);
    EXPECT_EQ(calls, 1);
}

} // namespace
} // namespace talvex
