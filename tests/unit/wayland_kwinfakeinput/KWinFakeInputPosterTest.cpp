#include "platform/linux/wayland/kwinfakeinput/KWinFakeInputPoster.h"
#include "StandInCompositor.h"
#include "models/HotKey.h"
#include "support/ScopedEnv.h"

#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace talvex::wayland {
namespace {

using testsupport::ScopedEnv;
using testsupport::StandInCompositor;
using Kind = StandInCompositor::Request::Kind;

// A short bound keeps the silent-compositor cases quick; a compositor that answers does so in far less.
constexpr int timeoutMs = 300;

using Keys = std::vector<std::pair<std::uint32_t, bool>>;

Keys keysOf(const std::vector<StandInCompositor::Request>& requests) {
    Keys keys;
    for (const auto& request : requests) {
        if (request.kind == Kind::key) {
            keys.emplace_back(request.code, request.pressed);
        }
    }
    return keys;
}

struct Chord {
    const char* name;
    std::uint32_t keyCode;
    std::uint64_t flags;
    Keys expected;
};

// The paste chords arrive as evdev keys by position, each modifier key pressed before the key and let go
// after it, and the compositor is told who asks before the first key.
TEST(KWinFakeInputPosterTest, PasteChordsArriveAsEvdevKeysAfterAuthenticating) {
    StandInCompositor compositor;
    ASSERT_TRUE(compositor.ok());
    KWinFakeInputPoster poster(compositor.socketPath(), timeoutMs);

    const std::vector<Chord> chords = {
        {"Ctrl+V",
         keycodes::v,
         eventflags::control,
         {{KEY_LEFTCTRL, true}, {KEY_V, true}, {KEY_V, false}, {KEY_LEFTCTRL, false}}},
        {"Ctrl+Shift+V",
         keycodes::v,
         eventflags::control | eventflags::shift,
         {{KEY_LEFTCTRL, true},
          {KEY_LEFTSHIFT, true},
          {KEY_V, true},
          {KEY_V, false},
          {KEY_LEFTSHIFT, false},
          {KEY_LEFTCTRL, false}}},
        {"Shift+Insert (the Mac Help key)",
         114,
         eventflags::shift,
         {{KEY_LEFTSHIFT, true}, {KEY_INSERT, true}, {KEY_INSERT, false}, {KEY_LEFTSHIFT, false}}},
    };
    Keys expected;
    for (const Chord& chord : chords) {
        SCOPED_TRACE(chord.name);
        // Each call returns once the compositor has the keys.
        ASSERT_TRUE(poster.postKey(chord.keyCode, chord.flags, true).ok());
        ASSERT_TRUE(poster.postKey(chord.keyCode, chord.flags, false).ok());
        expected.insert(expected.end(), chord.expected.begin(), chord.expected.end());
        EXPECT_EQ(keysOf(compositor.requests()), expected);
    }

    const auto requests = compositor.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().kind, Kind::authenticate);
    EXPECT_EQ(requests.front().application, "TalvexVoice");
    EXPECT_FALSE(requests.front().reason.isEmpty());
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const auto& r) { return r.kind == Kind::authenticate; }),
              1);

    // Typing would go through the user's layout: refused, with nothing sent.
    EXPECT_FALSE(poster.typeText(QStringLiteral("hello")).ok());
    EXPECT_EQ(compositor.requests().size(), requests.size());
}

// Modifier keys pressed for a key whose release never came are let go, so the seat is not left with
// Control held down.
TEST(KWinFakeInputPosterTest, HeldModifierKeysAreLetGo) {
    for (const bool byDestruction : {false, true}) {
        SCOPED_TRACE(byDestruction ? "poster destroyed" : "waitForModifiersReleased");
        StandInCompositor compositor;
        ASSERT_TRUE(compositor.ok());
        {
            KWinFakeInputPoster poster(compositor.socketPath(), timeoutMs);
            ASSERT_TRUE(poster.postKey(keycodes::v, eventflags::control | eventflags::shift, true).ok());
            if (!byDestruction) {
                // Nothing is known of the user's own modifiers.
                EXPECT_FALSE(poster.waitForModifiersReleased(50));
            }
        }
        const Keys expected = {{KEY_LEFTCTRL, true},
                               {KEY_LEFTSHIFT, true},
                               {KEY_V, true},
                               {KEY_LEFTSHIFT, false},
                               {KEY_LEFTCTRL, false}};
        EXPECT_EQ(keysOf(compositor.requests()), expected);
    }
}

// create() gives a poster only where the compositor offers fake input to this program.
TEST(KWinFakeInputPosterTest, CreateNeedsTheGlobal) {
    StandInCompositor withFakeInput(true);
    StandInCompositor without(false);
    ASSERT_TRUE(withFakeInput.ok() && without.ok());
    {
        ScopedEnv display("WAYLAND_DISPLAY", withFakeInput.socketPath());
        EXPECT_NE(KWinFakeInputPoster::create(timeoutMs), nullptr);
    }
    {
        ScopedEnv display("WAYLAND_DISPLAY", without.socketPath());
        EXPECT_EQ(KWinFakeInputPoster::create(timeoutMs), nullptr);
        KWinFakeInputPoster poster(without.socketPath(), timeoutMs);
        EXPECT_FALSE(poster.hasPostAccess());
        EXPECT_FALSE(poster.postKey(keycodes::v, eventflags::control, true).ok());
    }
    {
        ScopedEnv display("WAYLAND_DISPLAY", std::nullopt);
        EXPECT_EQ(KWinFakeInputPoster::create(timeoutMs), nullptr);
    }
}

// A compositor that stops answering makes the call fail within the bound (a hang here would run into the
// test's timeout), whether it was silent from the start or fell silent later.
TEST(KWinFakeInputPosterTest, SilentCompositorFailsWithinTheBound) {
    {
        StandInCompositor compositor;
        ASSERT_TRUE(compositor.ok());
        compositor.setSilent(true);
        ScopedEnv display("WAYLAND_DISPLAY", compositor.socketPath());
        EXPECT_EQ(KWinFakeInputPoster::create(timeoutMs), nullptr);
    }
    {
        StandInCompositor compositor;
        ASSERT_TRUE(compositor.ok());
        KWinFakeInputPoster poster(compositor.socketPath(), timeoutMs);
        ASSERT_TRUE(poster.hasPostAccess());
        compositor.setSilent(true);
        const Result<void> down = poster.postKey(keycodes::v, eventflags::control, true);
        ASSERT_FALSE(down.ok());
        EXPECT_TRUE(down.error().message().contains("in time")) << down.error().message().toStdString();
    }
}

} // namespace
} // namespace talvex::wayland
