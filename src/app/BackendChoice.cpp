/*
 * Turns the facts of a session, the user's settings and the probe results into ordered backend
 * lists, one per port, each with a reason text. The functions are pure: they read their arguments
 * and return a Choice, so the same inputs give the same lists. Within a list the order of the
 * add() calls is the order of preference, and each function adds at least one candidate on every
 * path, which Choice::first() relies on. The choices are independent except for the clipboard,
 * which needs a key-posting backend as input and so comes after it in chooseAll(). The name() and
 * describe() functions turn the results into display text.
 */
#include "app/BackendChoice.h"

#include "app/WindowPlatformChoice.h"

namespace talvex {

// Matches the whole interface name, case included; the version the compositor advertises plays no
// part.
bool SessionOffers::offersGlobal(const char* name) const {
    return waylandGlobals.contains(QLatin1String(name));
}

bool SessionOffers::portalOffers(const char* interfaceName) const {
    if (!portalReachable) {
        return false;
    }
    // An unset list and an empty one differ: with a reachable portal, unset answers true for every
    // name, while a list that was fetched and came back empty answers false.
    return !portalInterfaces || portalInterfaces->contains(QLatin1String(interfaceName));
}

namespace backends {

namespace {

// Appends at the end, so callers must add the best candidate first.
template <typename Backend> void add(Choice<Backend>& choice, Backend backend, QString reason) {
    choice.candidates.push_back({backend, std::move(reason)});
}

// Looks only at the display name and opens no connection, so true does not prove that the server
// answers. A name made of blanks counts as none.
bool hasXServer(const SessionFacts& session) {
    return !session.x11Display.trimmed().isEmpty();
}

} // namespace

// Yields exactly one candidate, so there is no fallback to a second shortcut backend. A problem is
// reported beside the candidate and does not remove it.
Choice<KeyBackend> chooseShortcut(const SessionFacts& session, const BackendSettings& settings,
                                  const SessionOffers& offers) {
    Choice<KeyBackend> choice;
    const KeyBackend backend =
        chooseKeyBackend(session, settings.keyBackendOverride, settings.readKeyboardsDirectly);
    // Tested before the backend's value, so that a forced evdev or portal is explained by the
    // settings file and not by the reasons below.
    if (settings.keyBackendOverride) {
        add(choice, backend, QStringLiteral("set in the settings file (input.keyBackend)"));
    } else if (backend == KeyBackend::evdev) {
        add(choice, backend, QStringLiteral("the user turned on reading the keyboards directly"));
    } else if (backend == KeyBackend::portal) {
        add(choice, backend, QStringLiteral("a Wayland session: only the desktop can bind a shortcut there"));
        if (hasXServer(session)) {
            choice.passedOver.append(
                QStringLiteral("x11: through XWayland it would see only the keys typed into X11 windows"));
        }
    } else {
        add(choice, backend, QStringLiteral("an X11 session"));
    }
    // When the portal is reachable but its interfaces were not asked for, portalOffers() answers
    // true and no problem is set here; a missing GlobalShortcuts then shows only when the adapter
    // starts.
    if (backend == KeyBackend::portal && !offers.portalOffers(globalShortcutsPortal)) {
        choice.problem =
            offers.portalReachable
                ? QStringLiteral("The desktop's portal cannot bind shortcuts (no GlobalShortcuts). "
                                 "Turn on \"Read the keyboards directly\" in the settings window.")
                : QStringLiteral("No desktop portal (xdg-desktop-portal) to bind the shortcut. "
                                 "Install xdg-desktop-portal with your desktop's backend, or "
                                 "turn on \"Read the keyboards directly\" in the settings window.");
    } else if (backend == KeyBackend::x11 && !hasXServer(session)) {
        choice.problem = QStringLiteral("No X display (DISPLAY is unset): keys cannot be read.");
    }
    return choice;
}

// Collects every usable way to post keys, best first. For example, a Wayland session with uinput
// off, a virtual keyboard global, no KWin global and a reachable portal of unknown interfaces
// gives virtualKeyboard, remoteDesktopPortal, xtest, with nothing passed over.
Choice<PosterBackend> chooseKeyPosting(const SessionFacts& session, const BackendSettings& settings,
                                       const SessionOffers& offers) {
    Choice<PosterBackend> choice;
    // Comes before the session test because uinput applies to X11 and Wayland alike, and an
    // explicit user setting outranks what the session offers.
    if (settings.postKeysThroughUinput) {
        if (offers.uinputWritable) {
            add(choice, PosterBackend::uinput,
                QStringLiteral("the user turned on the uinput keyboard, which every application sees"));
        } else {
            choice.passedOver.append(QStringLiteral("uinput: turned on, but /dev/uinput is not writable"));
        }
    }
    if (session.isWayland()) {
        if (offers.offersGlobal(virtualKeyboardGlobal)) {
            add(choice, PosterBackend::virtualKeyboard,
                QStringLiteral("the compositor offers a virtual keyboard"));
        } else {
            choice.passedOver.append(
                QStringLiteral("Wayland virtual keyboard: not offered by the compositor"));
        }
        if (offers.offersGlobal(kwinFakeInputGlobal)) {
            add(choice, PosterBackend::kwinFakeInput,
                QStringLiteral("KWin offers fake input (granted through the desktop entry)"));
        }
        if (offers.portalOffers(remoteDesktopPortal)) {
            add(choice, PosterBackend::remoteDesktopPortal,
                QStringLiteral("the desktop's RemoteDesktop portal (it asks the user once)"));
        } else {
            choice.passedOver.append(QStringLiteral("RemoteDesktop portal: not offered"));
        }
        // Added even without an X display: together with the X11 branch this keeps the list from
        // being empty, which the first() call below depends on.
        add(choice, PosterBackend::xtest,
            hasXServer(session)
                ? QStringLiteral("last resort: XTest through XWayland reaches X11 windows only")
                : QStringLiteral("last resort, but there is no X display either"));
    } else {
        add(choice, PosterBackend::xtest, QStringLiteral("an X11 session"));
    }
    // XTest comes first only when nothing better was added, so these messages describe the whole
    // list. A portal that merely counts as offered already keeps both texts empty.
    const PosterBackend best = choice.first().backend;
    if (best == PosterBackend::xtest && !hasXServer(session)) {
        choice.problem = QStringLiteral("No way to post keystrokes in this session: the compositor offers no "
                                        "virtual keyboard and no RemoteDesktop portal, and there is no X "
                                        "display.");
    } else if (best == PosterBackend::xtest && session.isWayland()) {
        choice.limitation =
            QStringLiteral("Text reaches only X11 (XWayland) windows: the compositor offers no "
                           "virtual keyboard and no RemoteDesktop portal.");
    }
    return choice;
}

// In a Wayland session the list can hold up to three entries: with data-control offered and XTest
// posting it is dataControl, x11, none; with neither it is just none.
Choice<ClipboardBackend> chooseClipboard(const SessionFacts& session, const SessionOffers& offers,
                                         PosterBackend startedPoster) {
    Choice<ClipboardBackend> choice;
    if (session.isWayland()) {
        // Either protocol is enough, and both lead to the same backend value; which of the two
        // gets used is not recorded here.
        if (offers.offersGlobal(extDataControlGlobal) || offers.offersGlobal(wlrDataControlGlobal)) {
            add(choice, ClipboardBackend::dataControl,
                QStringLiteral("the compositor offers data-control: the clipboard without focus"));
        } else {
            choice.passedOver.append(QStringLiteral("Wayland data-control: not offered by the compositor"));
        }
        if (startedPoster == PosterBackend::xtest) {
            add(choice, ClipboardBackend::x11,
                QStringLiteral("keys go through XTest, so the X11 windows paste from the X11 clipboard"));
        }
        // Closes every Wayland list, so a caller that runs out of real clipboards still ends on a
        // defined candidate.
        add(choice, ClipboardBackend::none,
            QStringLiteral("no clipboard reachable: the text is typed instead"));
    } else {
        add(choice, ClipboardBackend::x11, QStringLiteral("an X11 session"));
    }
    return choice;
}

Choice<WorkspaceBackend> chooseWorkspace(const SessionFacts& session, const SessionOffers& offers) {
    Choice<WorkspaceBackend> choice;
    // Both Wayland backends are considered only with a display name to go with the session type; a
    // Wayland session whose name is blank falls to the X11 branch, with a reason of its own.
    if (session.isWayland() && !session.waylandDisplay.trimmed().isEmpty()) {
        if (offers.offersGlobal(foreignToplevelGlobal)) {
            add(choice, WorkspaceBackend::foreignToplevel,
                QStringLiteral("the compositor names the active window (foreign-toplevel)"));
        } else {
            choice.passedOver.append(QStringLiteral("foreign-toplevel: not offered by the compositor"));
        }
        // Added whether or not foreign-toplevel was, as its fallback or as the sole candidate. No
        // probe result is consulted for it.
        add(choice, WorkspaceBackend::accessibilityBus,
            QStringLiteral("the active frame on the accessibility bus names the application"));
    } else {
        add(choice, WorkspaceBackend::x11,
            session.isWayland() ? QStringLiteral("no Wayland display: the X11 window manager's active window")
                                : QStringLiteral("an X11 session: the window manager's active window"));
    }
    return choice;
}

// Yields one candidate. The order of the tests matters: the xcb result is handled first, then any
// other platform the user requested, and only then the session type.
Choice<WindowBackend> chooseWindows(const SessionFacts& session, const BackendSettings& settings) {
    Choice<WindowBackend> choice;
    const std::optional<QString> platform = windowPlatformFor(session, settings.requestedQtPlatform);
    // An empty optional compares unequal to the string, so having no platform to set simply moves
    // on to the next tests.
    if (platform == QStringLiteral("xcb")) {
        add(choice, WindowBackend::xcb,
            QStringLiteral(
                "through XWayland: the recording island keeps its place and never takes the focus"));
    } else if (!settings.requestedQtPlatform.trimmed().isEmpty()) {
        add(choice, WindowBackend::qtDefault,
            QStringLiteral("QT_QPA_PLATFORM=%1, as the user asked")
                .arg(settings.requestedQtPlatform.trimmed()));
    } else if (session.isWayland()) {
        add(choice, WindowBackend::wayland,
            QStringLiteral("no XWayland: native Wayland windows, the recording island is not shown"));
    } else {
        add(choice, WindowBackend::xcb, QStringLiteral("an X11 session"));
    }
    return choice;
}

BackendChoices chooseAll(const SessionFacts& session, const BackendSettings& settings,
                         const SessionOffers& offers) {
    BackendChoices all;
    all.shortcut = chooseShortcut(session, settings, offers);
    all.keyPosting = chooseKeyPosting(session, settings, offers);
    // Uses the planned poster, not one that has started. If a later candidate ends up posting the
    // keys, call chooseClipboard() again with it: a list made for virtualKeyboard lacks the x11
    // entry that XTest needs.
    all.clipboard = chooseClipboard(session, offers, all.keyPosting.first().backend);
    all.workspace = chooseWorkspace(session, offers);
    all.windows = chooseWindows(session, settings);
    return all;
}

QString name(PosterBackend backend) {
    switch (backend) {
    case PosterBackend::uinput:
        return QStringLiteral("uinput keyboard");
    case PosterBackend::virtualKeyboard:
        return QStringLiteral("Wayland virtual keyboard");
    case PosterBackend::kwinFakeInput:
        return QStringLiteral("KWin fake input");
    case PosterBackend::remoteDesktopPortal:
        return QStringLiteral("RemoteDesktop portal");
    case PosterBackend::xtest:
        return QStringLiteral("XTest");
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers
    // that check enum switches can point out a newly added backend; the same holds for the
    // functions below.
    return {};
}

QString name(ClipboardBackend backend) {
    switch (backend) {
    case ClipboardBackend::dataControl:
        return QStringLiteral("Wayland data-control");
    case ClipboardBackend::x11:
        return QStringLiteral("X11 selections");
    case ClipboardBackend::none:
        return QStringLiteral("none");
    }
    return {};
}

QString name(WorkspaceBackend backend) {
    switch (backend) {
    case WorkspaceBackend::foreignToplevel:
        return QStringLiteral("Wayland foreign-toplevel");
    case WorkspaceBackend::accessibilityBus:
        return QStringLiteral("accessibility bus (active frame)");
    case WorkspaceBackend::x11:
        return QStringLiteral("X11 window manager (EWMH)");
    }
    return {};
}

QString name(WindowBackend backend) {
    switch (backend) {
    case WindowBackend::xcb:
        return QStringLiteral("xcb");
    case WindowBackend::wayland:
        return QStringLiteral("wayland");
    case WindowBackend::qtDefault:
        return QStringLiteral("as requested");
    }
    return {};
}

// Adds the mechanism in brackets to the short name, unlike the name() overloads, where most texts
// stand alone.
QString describe(KeyBackend backend) {
    switch (backend) {
    case KeyBackend::x11:
        return QStringLiteral("x11 (XInput2 raw key events)");
    case KeyBackend::evdev:
        return QStringLiteral("evdev (the keyboards under /dev/input)");
    case KeyBackend::portal:
        return QStringLiteral("portal (GlobalShortcuts)");
    }
    return {};
}

} // namespace backends

} // namespace talvex
