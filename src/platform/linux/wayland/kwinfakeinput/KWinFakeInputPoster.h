#pragma once

#include "models/EvdevKeyStrokes.h"
#include "ports/KeystrokePoster.h"

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <vector>

namespace talvex::wayland {

// Synthesized keystrokes through KWin's fake input (org_kde_kwin_fake_input, KDE Plasma), on a Wayland
// connection of its own. KWin offers the interface only to programs whose desktop entry names it in
// X-KDE-Wayland-Interfaces.
//
// Keys are evdev key codes by position, and modifiers are keys too (models/EvdevKeyStrokes.h): the
// compositor runs them through the user's layout and adds them to the seat's keyboard state, so the
// modifiers the user holds mix in. Every exchange is bounded by the timeout; a compositor that does not
// answer in time, or ends the connection, makes the call fail and the next one connect again. Main
// thread only.
class KWinFakeInputPoster : public KeystrokePoster {
public:
    // A poster on the compositor of $WAYLAND_DISPLAY when it offers fake input to this program; null when
    // the variable is unset, the compositor cannot be reached, does not answer or keeps the interface
    // from this program.
    static std::unique_ptr<KWinFakeInputPoster> create(int timeoutMs = defaultTimeoutMs);

    // An empty display name means $WAYLAND_DISPLAY (nothing at all when it is unset); a name may be an
    // absolute socket path. Connects on first use and again after losing the compositor.
    explicit KWinFakeInputPoster(QByteArray displayName = {}, int timeoutMs = defaultTimeoutMs);
    ~KWinFakeInputPoster() override;

    KWinFakeInputPoster(const KWinFakeInputPoster&) = delete;
    KWinFakeInputPoster& operator=(const KWinFakeInputPoster&) = delete;

    // The key down presses the wanted modifier keys first; the key up lets go of them after the key. Done
    // when the compositor has taken the keys.
    Result<void> postKey(std::uint32_t keyCode, std::uint64_t modifierFlags, bool keyDown) override;
    // Refused: keys go through the user's layout, so only what its keys type could be typed, and the
    // interface has no way to ask what that is.
    Result<void> typeText(const QString& text) override;
    // The user's keys cannot be seen, so nothing is known of their modifiers: lets go of the modifier keys
    // this poster holds and returns false.
    bool waitForModifiersReleased(int timeoutMs) override;
    // The compositor offers fake input to this program.
    bool hasPostAccess() override;
    // Nothing to ask for: KWin decides from the desktop entry alone.
    void requestPostAccess() override {}

    static constexpr int defaultTimeoutMs = 1000;
    // What authenticate tells the compositor.
    static constexpr const char* applicationName = "TalvexVoice";
    static constexpr const char* reason = "Pastes dictated text into the focused application";

private:
    class Connection;

    bool ensureConnected();
    Result<void> send(const std::vector<EvdevKeyEvent>& events);
    Error lost();

    QByteArray displayName_;
    int timeoutMs_;
    std::unique_ptr<Connection> connection_;
    EvdevKeyStrokes strokes_;
};

} // namespace talvex::wayland
