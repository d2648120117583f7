#include "main/LinuxComposition.h"

#include "app/BackendChoice.h"
#include "app/ChordReleaseWait.h"
#include "app/InputMonitorAdapters.h"
#include "main/SessionProbe.h"
#include "models/Logging.h"
#include "models/UserSettings.h"
#include "platform/linux/audio/PulseAudioInput.h"
#include "platform/linux/desktop/CanberraSoundPlayer.h"
#include "platform/linux/desktop/TrayHostProbe.h"
#include "platform/linux/desktop/XdgAutostartEntry.h"
#include "platform/linux/evdev/EvdevKeyEventSource.h"
#include "platform/linux/insertion/AtspiAccessibility.h"
#include "platform/linux/insertion/X11Clipboard.h"
#include "platform/linux/insertion/X11Workspace.h"
#include "platform/linux/keyboard/X11KeyEventSource.h"
#include "platform/linux/keyboard/X11KeystrokePoster.h"
#include "platform/linux/keyring/SecretServiceCredentialStore.h"
#include "platform/linux/portal/PortalKeystrokePoster.h"
#include "platform/linux/portal/PortalListenAccess.h"
#include "platform/linux/portal/PortalShortcutSource.h"
#include "platform/linux/uinput/UinputKeystrokePoster.h"
#include "platform/linux/wayland/clipboard/WaylandClipboard.h"
#include "platform/linux/wayland/kwinfakeinput/KWinFakeInputPoster.h"
#include "platform/linux/wayland/virtualkeyboard/WaylandVirtualKeyboardPoster.h"
#include "platform/linux/wayland/workspace/WaylandWorkspace.h"
#include "services/audio/AudioCaptureService.h"
#include "services/cloud/CloudKeyValidator.h"
#include "services/cloud/GroqTranscriptionClient.h"
#include "services/cloud/LLMClient.h"
#include "services/dictation/SpeechDetector.h"
#include "services/insertion/TextInsertionService.h"
#include "ui/island/RecordingIslandController.h"
#include "ui/settings/SettingsView.h"
#include "ui/settings/SettingsWindowManager.h"

#include <QCoreApplication>
#include <QSettings>

namespace talvex {

namespace {

// The text goes in through the session's own ways where the compositor offers them: the wlroots virtual
// keyboard, KWin's fake input (KDE Plasma, permitted by the desktop entry), else the desktop's
// RemoteDesktop portal (GNOME, KDE Plasma; the desktop asks the user once). XTest stays as the last resort
// in a Wayland session, where it reaches only the X11 windows of XWayland. A uinput keyboard, which every
// application sees, is used only when the user turned it on. The order and its reasons come from
// app/BackendChoice; here each candidate is started until one comes up.
struct InsertionBackends {
    std::shared_ptr<KeystrokePoster> poster;
    std::shared_ptr<Clipboard> clipboard;
};

constexpr const char* remoteDesktopTokenKey = "portal.remoteDesktopRestoreToken";

std::shared_ptr<KeystrokePoster> remoteDesktopPoster(const std::shared_ptr<QSettings>& store) {
    auto poster = std::make_shared<PortalKeystrokePoster>();
    const QString key = QString::fromLatin1(remoteDesktopTokenKey);
    // The token is a handle to the user's earlier answer, not a secret: with it the desktop does not ask
    // again (where its portal keeps answers).
    const QString token = store->value(key).toString();
    poster->setRestoreToken(token);
    poster->setRestoreTokenHandler([store, key](const QString& token) {
        if (token.isEmpty()) {
            store->remove(key);
        } else {
            store->setValue(key, token);
        }
    });
    // With the user's earlier answer the session comes back without a dialog. Without one the desktop
    // would ask now, and its dialog would take the focus from the application the user is typing in: the
    // first start's permission requests or the settings window ask instead.
    if (!token.isEmpty()) {
        poster->start();
    }
    return poster;
}

std::shared_ptr<KeystrokePoster> startPoster(PosterBackend backend, const std::shared_ptr<QSettings>& store) {
    switch (backend) {
    case PosterBackend::uinput:
        return uinput::UinputKeystrokePoster::create();
    case PosterBackend::virtualKeyboard:
        return wayland::WaylandVirtualKeyboardPoster::create();
    case PosterBackend::kwinFakeInput:
        return wayland::KWinFakeInputPoster::create();
    case PosterBackend::remoteDesktopPortal:
        return remoteDesktopPoster(store);
    case PosterBackend::xtest:
        return std::make_shared<x11::X11KeystrokePoster>();
    }
    return nullptr;
}

std::shared_ptr<Clipboard> startClipboard(ClipboardBackend backend) {
    switch (backend) {
    case ClipboardBackend::dataControl:
        return wayland::WaylandClipboard::connect();
    case ClipboardBackend::x11:
        return std::make_shared<x11::X11Clipboard>();
    case ClipboardBackend::none:
        return nullptr;
    }
    return nullptr;
}

// One line per decision: what runs and why, what was passed over, and a warning when even the choice
// cannot do its job.
template <typename Backend>
void logChoice(const QLoggingCategory& category, const char* port, const Choice<Backend>& choice,
               const Candidate<Backend>& started, const QString& startedName) {
    if (category.isInfoEnabled()) {
        QMessageLogger().info(category, "%s: %s (%s)", port, qPrintable(startedName),
                              qPrintable(started.reason));
    }
    if (category.isDebugEnabled()) {
        for (const QString& passed : choice.passedOver) {
            QMessageLogger().debug(category, "%s: passed over %s", port, qPrintable(passed));
        }
    }
    for (const QString& trouble : {choice.problem, choice.limitation}) {
        if (!trouble.isEmpty() && category.isWarningEnabled()) {
            QMessageLogger().warning(category, "%s: %s", port, qPrintable(trouble));
        }
    }
}

InsertionBackends startInsertionBackends(const SessionFacts& session, const SessionOffers& offers,
                                         const BackendChoices& choices,
                                         const std::shared_ptr<QSettings>& store) {
    InsertionBackends started;
    const Candidate<PosterBackend>* poster = nullptr;
    for (const Candidate<PosterBackend>& candidate : choices.keyPosting.candidates) {
        if ((started.poster = startPoster(candidate.backend, store))) {
            poster = &candidate;
            break;
        }
        qCWarning(lcKeys, "key posting: %s did not start, trying the next",
                  qPrintable(backends::name(candidate.backend)));
    }
    logChoice(lcKeys(), "key posting", choices.keyPosting, *poster, backends::name(poster->backend));
    const Choice<ClipboardBackend> clipboard = backends::chooseClipboard(session, offers, poster->backend);
    for (const Candidate<ClipboardBackend>& candidate : clipboard.candidates) {
        started.clipboard = startClipboard(candidate.backend);
        if (started.clipboard || candidate.backend == ClipboardBackend::none) {
            logChoice(lcClipboard(), "clipboard", clipboard, candidate, backends::name(candidate.backend));
            break;
        }
        qCWarning(lcClipboard, "clipboard: %s did not start, trying the next",
                  qPrintable(backends::name(candidate.backend)));
    }
    return started;
}

} // namespace

AppModelDependencies makeLinuxDependencies(const CloudEndpoints& endpoints) {
    const QString groqBase =
        endpoints.groqApiBase.isEmpty() ? GroqTranscriptionClient::defaultApiBase() : endpoints.groqApiBase;
    const QString geminiBase =
        endpoints.geminiApiBase.isEmpty() ? LLMClient::defaultGeminiApiBase() : endpoints.geminiApiBase;

    const SessionFacts session = SessionFacts::fromEnvironment();
    AppModelDependencies d;
    d.settingsStore = UserSettings::openStandardStore();
    const BackendSettings settings = sessionprobe::readSettings(*d.settingsStore);
    const SessionOffers offers = sessionprobe::probe(session, settings, {});
    const BackendChoices choices = backends::chooseAll(session, settings, offers);

    auto microphone = std::make_shared<PulseAudioInput>();
    // The frontmost application: foreign-toplevel or the accessibility bus in a Wayland session (an X11
    // window manager there sees only the X11 windows); WaylandWorkspace asks for either at each call.
    std::shared_ptr<Workspace> workspace;
    const Candidate<WorkspaceBackend>& workspaceChoice = choices.workspace.first();
    if (workspaceChoice.backend != WorkspaceBackend::x11) {
        workspace = wayland::WaylandWorkspace::create();
    }
    if (!workspace) {
        workspace = std::make_shared<x11::X11Workspace>();
    }
    logChoice(lcWorkspace(), "frontmost application", choices.workspace, workspaceChoice,
              backends::name(workspaceChoice.backend));

    const InsertionBackends insertion = startInsertionBackends(session, offers, choices, d.settingsStore);
    std::shared_ptr<KeystrokePoster> poster = insertion.poster;
    const KeyBackend backend = choices.shortcut.first().backend;
    logChoice(lcShortcut(), "shortcut", choices.shortcut, choices.shortcut.first(),
              backends::describe(backend));
    if (backend == KeyBackend::portal) {
        auto portal = std::make_shared<PortalShortcutSource>();
        // The desktop reports the chord's end, never its modifiers: keystrokes wait for the hand to leave.
        auto afterRelease = std::make_shared<ChordReleaseWait>(poster);
        portal->setReleaseObserver([afterRelease] { afterRelease->chordReleased(); });
        poster = afterRelease;
        d.keyEventSource = std::make_shared<PortalListenAccess>(portal);
        d.hotKeyMonitor = portal;
        d.escapeKeyMonitor = portal->cancelMonitor();
    } else {
        std::shared_ptr<KeyEventSource> keySource;
        if (backend == KeyBackend::evdev) {
            keySource = std::make_shared<evdev::EvdevKeyEventSource>();
        } else {
            keySource = std::make_shared<x11::X11KeyEventSource>();
        }
        d.keyEventSource = keySource;
        d.hotKeyMonitor = std::make_shared<HotKeyMonitorAdapter>(keySource);
        d.escapeKeyMonitor = std::make_shared<EscapeKeyMonitorAdapter>(keySource);
    }
    d.credentialStore = std::make_shared<SecretServiceCredentialStore>();
    d.pipeline.audioCapture = std::make_shared<AudioCaptureService>(microphone);
    d.pipeline.transcriber = std::make_shared<GroqTranscriptionClient>(groqBase);
    d.pipeline.postProcessor = std::make_shared<LLMClient>(groqBase, geminiBase);
    d.pipeline.insertionService = std::make_shared<TextInsertionService>(TextInsertionService::Ports{
        workspace, std::make_shared<atspi::AtspiAccessibility>(), insertion.clipboard, poster});
    d.pipeline.workspace = workspace;
    d.pipeline.hasSpeech = speech::hasSpeech;
    d.keyValidator = std::make_shared<CloudKeyValidator>(groqBase, geminiBase);
    d.microphone = microphone;
    // The settings' level meter records through a connection of its own, made only while it shows; about
    // ten level updates a second.
    d.makePickerMicrophone = [] {
        PulseAudioInput::Options options;
        options.framesPerBuffer = 4096;
        return std::make_shared<PulseAudioInput>(options);
    };
    d.keystrokePoster = poster;
    d.recordingIsland = std::make_shared<RecordingIslandController>();
    d.soundPlayer = std::make_shared<CanberraSoundPlayer>(
        CanberraSoundPlayer::standardDirectories(QCoreApplication::applicationDirPath()));
    d.loginItem = std::make_shared<XdgAutostartEntry>(XdgAutostartEntry::defaultDirectory(),
                                                      QCoreApplication::applicationFilePath());
    d.makeSettingsWindowPresenter = [](AppModel& model) {
        return std::make_unique<SettingsWindowManager>(
            model, [] { return trayhost::statusNotifierWatcherPresent() || trayhost::xembedTrayPresent(); });
    };
    return d;
}

} // namespace talvex
