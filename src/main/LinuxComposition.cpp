#include "main/LinuxComposition.h"

#include "app/ChordReleaseWait.h"
#include "app/InputMonitorAdapters.h"
#include "app/KeyBackendChoice.h"
#include "models/UserSettings.h"
#include "platform/linux/audio/PulseAudioInput.h"
#include "platform/linux/desktop/CanberraSoundPlayer.h"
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
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QSettings>

namespace talvex {

namespace {

// The text goes in through the session's own ways where the compositor offers them: the wlroots virtual
// keyboard, KWin's fake input (KDE Plasma, permitted by the desktop entry), else the desktop's
// RemoteDesktop portal (GNOME, KDE Plasma; the desktop asks the user once). XTest stays as the last resort
// in a Wayland session, where it reaches only the X11 windows of XWayland. A uinput keyboard, which every
// application sees, is used only when the user turned it on.
struct InsertionBackends {
    std::shared_ptr<KeystrokePoster> poster;
    std::shared_ptr<Clipboard> clipboard;
    QString posterName;
    QString clipboardName;
};

constexpr const char* remoteDesktopTokenKey = "portal.remoteDesktopRestoreToken";

bool portalMayRun() {
    const QString portal = QStringLiteral("org.freedesktop.portal.Desktop");
    const QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    if (!bus) {
        return false;
    }
    return bus->isServiceRegistered(portal) || bus->activatableServiceNames().value().contains(portal);
}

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

InsertionBackends chooseInsertionBackends(const SessionFacts& session,
                                          const std::shared_ptr<QSettings>& store) {
    InsertionBackends chosen;
    if (UserSettings::postsKeysThroughUinput(*store) && uinput::UinputKeystrokePoster::isWritable()) {
        if (auto device = uinput::UinputKeystrokePoster::create()) {
            chosen.poster = std::move(device);
            chosen.posterName = QStringLiteral("uinput keyboard");
        }
    }
    if (session.isWayland() && !chosen.poster) {
        if (auto keyboard = wayland::WaylandVirtualKeyboardPoster::create()) {
            chosen.poster = std::move(keyboard);
            chosen.posterName = QStringLiteral("Wayland virtual keyboard");
        } else if (auto kwin = wayland::KWinFakeInputPoster::create()) {
            chosen.poster = std::move(kwin);
            chosen.posterName = QStringLiteral("KWin fake input");
        } else if (portalMayRun()) {
            chosen.poster = remoteDesktopPoster(store);
            chosen.posterName = QStringLiteral("RemoteDesktop portal");
        }
    }
    if (session.isWayland()) {
        // Without data-control (GNOME) the text is typed instead of pasted.
        if (auto clipboard = wayland::WaylandClipboard::connect()) {
            chosen.clipboard = std::move(clipboard);
            chosen.clipboardName = QStringLiteral("Wayland data-control");
        }
    }
    const bool xtest = !chosen.poster;
    if (xtest) {
        chosen.poster = std::make_shared<x11::X11KeystrokePoster>();
        chosen.posterName =
            session.isWayland() ? QStringLiteral("XTest (X11 windows only)") : QStringLiteral("XTest");
    }
    if (!chosen.clipboard && (!session.isWayland() || xtest)) {
        chosen.clipboard = std::make_shared<x11::X11Clipboard>();
        chosen.clipboardName = QStringLiteral("X11");
    }
    qInfo("talvexvoice: key posting: %s; clipboard: %s", qPrintable(chosen.posterName),
          chosen.clipboard ? qPrintable(chosen.clipboardName) : "none (the text is typed)");
    return chosen;
}

} // namespace

AppModelDependencies makeLinuxDependencies(const CloudEndpoints& endpoints) {
    const QString groqBase =
        endpoints.groqApiBase.isEmpty() ? GroqTranscriptionClient::defaultApiBase() : endpoints.groqApiBase;
    const QString geminiBase =
        endpoints.geminiApiBase.isEmpty() ? LLMClient::defaultGeminiApiBase() : endpoints.geminiApiBase;

    const SessionFacts session = SessionFacts::fromEnvironment();
    auto microphone = std::make_shared<PulseAudioInput>();
    // The frontmost application: foreign-toplevel or the accessibility bus in a Wayland session (an X11
    // window manager there sees only the X11 windows).
    std::shared_ptr<Workspace> workspace;
    if (session.isWayland()) {
        workspace = wayland::WaylandWorkspace::create();
    }
    if (!workspace) {
        workspace = std::make_shared<x11::X11Workspace>();
    }

    AppModelDependencies d;
    d.settingsStore = UserSettings::openStandardStore();
    const InsertionBackends insertion = chooseInsertionBackends(session, d.settingsStore);
    std::shared_ptr<KeystrokePoster> poster = insertion.poster;
    const KeyBackend backend =
        chooseKeyBackend(session, keybackends::fromName(UserSettings::keyBackendOverride(*d.settingsStore)),
                         UserSettings::readsKeyboardsDirectly(*d.settingsStore));
    qInfo("talvexvoice: shortcut backend: %s", qPrintable(keybackends::name(backend)));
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
        return std::make_unique<SettingsWindowManager>(model);
    };
    return d;
}

} // namespace talvex
