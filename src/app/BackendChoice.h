#pragma once

// Which adapter stands behind each port, decided from what the session is, what the user set and what the
// probes found; nothing here touches the system. Each choice is an ordered list: the composition root
// starts the first candidate that comes up, and the log and --diagnose show the reasons.

#include "app/KeyBackendChoice.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace talvex {

enum class PosterBackend { uinput, virtualKeyboard, kwinFakeInput, remoteDesktopPortal, xtest };
enum class ClipboardBackend { dataControl, x11, none };
enum class WorkspaceBackend { foreignToplevel, accessibilityBus, x11 };
enum class WindowBackend { xcb, wayland, qtDefault };

// What the probes found in the running session. A probe that was not made leaves its answer empty.
struct SessionOffers {
    // The Wayland globals the compositor advertises; empty when there is no Wayland connection.
    QStringList waylandGlobals;
    bool portalReachable = false; // org.freedesktop.portal.Desktop runs or can be started
    // The portal's interfaces, when they were asked for (--diagnose); unknown at a normal start, where
    // asking would wait for the portal to come up.
    std::optional<QStringList> portalInterfaces;
    bool uinputWritable = false;

    bool offersGlobal(const char* name) const;
    // Unknown interfaces count as offered: the adapter finds out when it starts.
    bool portalOffers(const char* interfaceName) const;
};

// What the settings file asks for.
struct BackendSettings {
    std::optional<KeyBackend> keyBackendOverride;
    bool readKeyboardsDirectly = false;
    bool postKeysThroughUinput = false;
    QString requestedQtPlatform; // QT_QPA_PLATFORM
};

template <typename Backend> struct Candidate {
    Backend backend;
    QString reason; // why it is in this place, for the log and --diagnose

    bool operator==(const Candidate&) const = default;
};

template <typename Backend> struct Choice {
    std::vector<Candidate<Backend>> candidates; // best first; never empty
    QStringList passedOver;                     // what was left out and why
    // Set when even the first candidate cannot do the port's job in this session: what the user can do.
    QString problem;
    // Set when the first candidate works, but less well than the port's best backends would.
    QString limitation;

    const Candidate<Backend>& first() const { return candidates.front(); }
};

struct BackendChoices {
    Choice<KeyBackend> shortcut;
    Choice<PosterBackend> keyPosting;
    Choice<ClipboardBackend> clipboard;
    Choice<WorkspaceBackend> workspace;
    Choice<WindowBackend> windows;
};

namespace backends {

Choice<KeyBackend> chooseShortcut(const SessionFacts& session, const BackendSettings& settings,
                                  const SessionOffers& offers);
Choice<PosterBackend> chooseKeyPosting(const SessionFacts& session, const BackendSettings& settings,
                                       const SessionOffers& offers);
// The clipboard depends on the poster that actually started: XTest in a Wayland session pastes only into
// X11 windows, which take the text from the X11 clipboard.
Choice<ClipboardBackend> chooseClipboard(const SessionFacts& session, const SessionOffers& offers,
                                         PosterBackend startedPoster);
Choice<WorkspaceBackend> chooseWorkspace(const SessionFacts& session, const SessionOffers& offers);
Choice<WindowBackend> chooseWindows(const SessionFacts& session, const BackendSettings& settings);

// All five, the clipboard for the first key-posting candidate.
BackendChoices chooseAll(const SessionFacts& session, const BackendSettings& settings,
                         const SessionOffers& offers);

QString name(PosterBackend backend);
QString name(ClipboardBackend backend);
QString name(WorkspaceBackend backend);
QString name(WindowBackend backend);
// "x11 (XInput2)" and the like: the shortcut backend as the log and --diagnose show it.
QString describe(KeyBackend backend);

// Wayland global names the choices look for.
inline constexpr const char* virtualKeyboardGlobal = "zwp_virtual_keyboard_manager_v1";
inline constexpr const char* kwinFakeInputGlobal = "org_kde_kwin_fake_input";
inline constexpr const char* wlrDataControlGlobal = "zwlr_data_control_manager_v1";
inline constexpr const char* extDataControlGlobal = "ext_data_control_manager_v1";
inline constexpr const char* foreignToplevelGlobal = "zwlr_foreign_toplevel_manager_v1";
inline constexpr const char* globalShortcutsPortal = "org.freedesktop.portal.GlobalShortcuts";
inline constexpr const char* remoteDesktopPortal = "org.freedesktop.portal.RemoteDesktop";

} // namespace backends

} // namespace talvex
