#pragma once

#include "ports/KeystrokePoster.h"

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <string>

namespace talvex::wayland {

// Synthesized keystrokes through the virtual keyboard of wlroots compositors (zwp_virtual_keyboard_v1:
// sway, Hyprland, river, ...), on a Wayland connection of its own.
//
// The virtual keyboard carries its own keymap, which the compositor hands to the focused application
// before the keyboard's keys: keys are posted by position on a US keymap (so Ctrl+V pastes whatever the
// user's layout), and text is typed on keymaps made for it, each symbol on a key of its own. Modifiers are
// the keyboard's modifier state, not keys; the focused application sees only this keyboard's modifiers
// while its keys arrive, never the ones the user holds on another keyboard. Every exchange with the
// compositor is bounded by the timeout; a compositor that does not answer in time, or ends the
// connection, makes the call fail and the next one connect again. Main thread only.
class WaylandVirtualKeyboardPoster : public KeystrokePoster {
public:
    // A poster on the compositor of $WAYLAND_DISPLAY when it offers a virtual keyboard; null when the
    // variable is unset, the compositor cannot be reached or has no virtual keyboard to give.
    static std::unique_ptr<WaylandVirtualKeyboardPoster> create(int timeoutMs = defaultTimeoutMs);

    // An empty display name means $WAYLAND_DISPLAY (nothing at all when it is unset); a name may be an
    // absolute socket path. Connects on first use and again after losing the compositor.
    explicit WaylandVirtualKeyboardPoster(QByteArray displayName = {}, int timeoutMs = defaultTimeoutMs);
    ~WaylandVirtualKeyboardPoster() override;

    WaylandVirtualKeyboardPoster(const WaylandVirtualKeyboardPoster&) = delete;
    WaylandVirtualKeyboardPoster& operator=(const WaylandVirtualKeyboardPoster&) = delete;

    // Key codes by position (models/EvdevKeyMap); the modifier flags become the keyboard's modifier state
    // on the key down and are let go with the key up.
    Result<void> postKey(std::uint32_t keyCode, std::uint64_t modifierFlags, bool keyDown) override;
    // Any Unicode text up to maxTypedCharacters (TypingKeymap.h), whatever the user's layout; a text that
    // cannot be typed whole is not typed at all.
    Result<void> typeText(const QString& text) override;
    // Nothing to wait for: the user's modifiers never reach the keys of this keyboard. Lets go of any
    // modifier this poster still holds; false only when the compositor cannot be reached.
    bool waitForModifiersReleased(int timeoutMs) override;
    // The compositor offers the virtual keyboard and gave this program one.
    bool hasPostAccess() override;
    // Nothing to ask for: wlroots compositors give the virtual keyboard to every client.
    void requestPostAccess() override {}

    static constexpr int defaultTimeoutMs = 1000;

private:
    class Connection;
    enum class Keymap { none, positional, typing };

    bool ensureConnected();
    Result<void> useKeymap(const std::string& keymap, Keymap kind);
    void setModifiers(std::uint32_t mask);
    Result<void> finish();
    Error lost();
    Error typingCutShort();

    QByteArray displayName_;
    int timeoutMs_;
    std::unique_ptr<Connection> connection_;
    Keymap keymap_ = Keymap::none;
    std::uint32_t heldModifiers_ = 0;
};

} // namespace talvex::wayland
