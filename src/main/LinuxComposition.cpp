#include "main/LinuxComposition.h"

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
#include "platform/linux/portal/PortalListenAccess.h"
#include "platform/linux/portal/PortalShortcutSource.h"
#include "platform/linux/wayland/clipboard/WaylandClipboard.h"
#include "platform/linux/wayland/virtualkeyboard/WaylandVirtualKeyboardPoster.h"
#include "services/audio/AudioCaptureService.h"
#include "services/cloud/CloudKeyValidator.h"
#include "services/cloud/GroqTranscriptionClient.h"
#include "services/cloud/LLMClient.h"
#include "services/insertion/TextInsertionService.h"
#include "ui/island/RecordingIslandController.h"
#include "ui/settings/SettingsView.h"
#include "ui/settings/SettingsWindowManager.h"

#include <QCoreApplication>
#include <QSettings>

namespace talvex {

namespace {

// The text goes in through the session's own ways where the compositor offers them; the X11 adapters
// (through XWayland in a Wayland session) stay as the fallback, and there they reach X11 windows only.
struct InsertionBackends {
    std::shared_ptr<KeystrokePoster> poster;
    std::shared_ptr<Clipboard> clipboard;
    QString posterName;
    QString clipboardName;
};

InsertionBackends chooseInsertionBackends(const SessionFacts& session) {
    InsertionBackends chosen;
    const bool hasX11 = !session.x11Display.trimmed().isEmpty();
    if (session.isWayland()) {
        if (auto keyboard = wayland::WaylandVirtualKeyboardPoster::create()) {
            chosen.poster = std::move(keyboard);
            chosen.posterName = QStringLiteral("Wayland virtual keyboard");
        }
        if (auto clipboard = wayland::WaylandClipboard::connect()) {
            chosen.clipboard = std::move(clipboard);
            chosen.clipboardName = QStringLiteral("Wayland data-control");
        }
    }
    if (!chosen.poster) {
        chosen.poster = std::make_shared<x11::X11KeystrokePoster>();
        chosen.posterName =
            session.isWayland() ? QStringLiteral("XTest (X11 windows only)") : QStringLiteral("XTest");
    }
    // Without any clipboard the text is typed instead of pasted (where the poster can type).
    if (!chosen.clipboard && (hasX11 || !session.isWayland())) {
        chosen.clipboard = std::make_shared<x11::X11Clipboard>();
        chosen.clipboardName =
            session.isWayland() ? QStringLiteral("X11 (through XWayland)") : QStringLiteral("X11");
    }
    qInfo("talvexvoice: key posting: %s; clipboard: %s", qPrintable(chosen.posterName),
          chosen.clipboard ? qPrintable(chosen.clipboardName) : "none (text is typed)");
    return chosen;
}

} // namespace

AppModelDependencies makeLinuxDependencies(const CloudEndpoints& endpoints) {
    const QString groqBase =
        endpoints.groqApiBase.isEmpty() ? GroqTranscriptionClient::defaultApiBase() : endpoints.groqApiBase;
    const QString geminiBase =
        endpoints.geminiApiBase.isEmpty() ? LLMClient::defaultGeminiApiBase() : endpoints.geminiApiBase;

    const SessionFacts session = SessionFacts::fromEnvironment();
    const InsertionBackends insertion = chooseInsertionBackends(session);
    const std::shared_ptr<KeystrokePoster> poster = insertion.poster;
    auto microphone = std::make_shared<PulseAudioInput>();
    auto workspace = std::make_shared<x11::X11Workspace>();

    AppModelDependencies d;
    d.settingsStore = UserSettings::openStandardStore();
    const KeyBackend backend =
        chooseKeyBackend(session, keybackends::fromName(UserSettings::keyBackendOverride(*d.settingsStore)),
                         UserSettings::readsKeyboardsDirectly(*d.settingsStore));
    qInfo("talvexvoice: shortcut backend: %s", qPrintable(keybackends::name(backend)));
    if (backend == KeyBackend::portal) {
        auto portal = std::make_shared<PortalShortcutSource>();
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
    d.keyValidator = std::make_shared<CloudKeyValidator>(groqBase, geminiBase);
    d.microphone = microphone;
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
