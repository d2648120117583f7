#include "app/AppModel.h"

#include "app/MainThreadMailbox.h"
#include "app/PermissionManager.h"
#include "models/CloudOptions.h"
#include "ports/AudioInput.h"
#include "ports/CredentialStore.h"
#include "ports/Desktop.h"
#include "ports/KeyEventSource.h"
#include "services/Pipeline.h"

#include <QSettings>
#include <QThreadPool>

#include <algorithm>

namespace talvex {

namespace {

QString text(const char* message) {
    return QString::fromUtf8(message);
}

// Stands in when the program was started without a secret store: every use fails visibly.
class MissingCredentialStore : public CredentialStore {
public:
    Result<std::optional<QString>> read(const QString&) override { return missing(); }
    Result<void> write(const QString&, const QString&) override { return missing(); }
    Result<void> remove(const QString&) override { return missing(); }

private:
    static Error missing() { return Error::platform(QStringLiteral("No secret store is available.")); }
};

} // namespace

// One run of the permission requests: microphone, accessibility, input monitoring, strictly one after the
// other, with its pauses. A child of the model, so it ends with it; nothing else can stop it.
class AppModel::RequestSequence : public QObject {
public:
    explicit RequestSequence(AppModel* model) : QObject(model), model_(model) {}

    void start() { askMicrophone(); }

private:
    PermissionManager& permissions() { return *model_->permissionManager_; }
    void after(std::chrono::milliseconds wait, void (RequestSequence::*step)()) {
        QTimer::singleShot(wait, this, step);
    }

    void askMicrophone() {
        if (permissions().microphoneAuthorized()) {
            askAccessibility();
            return;
        }
        permissions().requestMicrophonePermission();
        model_->refreshPermissions();
        after(model_->deps_.timings.permissionStep, &RequestSequence::askAccessibility);
    }

    void askAccessibility() {
        if (permissions().accessibilityTrusted()) {
            askInputMonitoring();
            return;
        }
        permissions().promptAccessibility();
        checkAccessibility();
    }

    // A user who never grants accessibility keeps this sequence checking for as long as the model lives;
    // input monitoring is then never asked for by it.
    void checkAccessibility() {
        if (!permissions().accessibilityTrusted()) {
            after(model_->deps_.timings.permissionStep, &RequestSequence::checkAccessibility);
            return;
        }
        model_->refreshPermissions();
        after(model_->deps_.timings.permissionStep, &RequestSequence::askInputMonitoring);
    }

    void askInputMonitoring() {
        if (permissions().listenEventAccess()) {
            deleteLater();
            return;
        }
        // Nothing to step aside for on Linux: the desktop has no application activation to give up.
        after(model_->deps_.timings.beforeListenRequest, &RequestSequence::requestInputMonitoring);
    }

    void requestInputMonitoring() {
        permissions().requestListenEventAccess();
        model_->refreshPermissions();
        deleteLater();
    }

    AppModel* model_;
};

struct AppModel::PendingSave {
    SettingsValues values;
    // A key field left empty while the stored key could not be read: nothing to check, nothing to write.
    bool groqKeyUnknown;
    bool checkGemini;
    std::function<void(bool)> completion;
};

AppModel::AppModel(AppModelDependencies dependencies, QObject* parent)
    : QObject(parent), deps_(std::move(dependencies)), mailbox_(std::make_shared<MainThreadMailbox>(this)),
      workers_(std::make_unique<QThreadPool>()) {
    workers_->setObjectName(QStringLiteral("voice.app.keycheck"));
    workers_->setMaxThreadCount(2);
    workers_->setExpiryTimeout(5000);

    errorDismissTimer_.setSingleShot(true);
    connect(&errorDismissTimer_, &QTimer::timeout, this, [this] { setErrorMessage(QString()); });
    permissionPollTimer_.setInterval(deps_.timings.permissionPoll);
    connect(&permissionPollTimer_, &QTimer::timeout, this, &AppModel::permissionPollTick);
    toggleLimitTimer_.setSingleShot(true);
    // A recording left running is sent as it is rather than lost, and the microphone is let go.
    connect(&toggleLimitTimer_, &QTimer::timeout, this, &AppModel::stopDictation);

    if (!deps_.settingsStore) {
        deps_.settingsStore = UserSettings::openStandardStore();
    }
    if (!deps_.credentialStore) {
        deps_.credentialStore = std::make_shared<MissingCredentialStore>();
    }
    settings_ = std::make_unique<UserSettings>(deps_.settingsStore, deps_.credentialStore);
    // A shortcut the key source can observe for a user who never chose one: a desktop's portal binds no
    // chord of modifiers alone.
    if (deps_.hotKeyMonitor) {
        settings_->hotKey = deps_.hotKeyMonitor->defaultHotKey();
    }
    permissionManager_ =
        std::make_unique<PermissionManager>(deps_.microphone, deps_.keystrokePoster, deps_.keyEventSource);

    settings_->load();
    history_.setEnabled(settings_->historyEnabled);
    if (!settings_->credentialStoreError().isEmpty()) {
        showError(text(messages::keyringReadFailed), false);
    }
    deps_.credentialStore->setChangeHandler(whileAlive(&AppModel::retryStoredKeys));
    ensureLaunchAtLogin();
    refreshPermissions();
    configureCallbacks();
    if (hasInputMonitoringPermission_) {
        reregisterHotKey();
    } else {
        setShortcutState(false, keysUnobservableProblem());
    }
    bindStopControls();
}

AppModel::~AppModel() {
    deps_.credentialStore->setChangeHandler(nullptr);
    // Late reports of the services find the mailbox closed; running key checks finish first (each is
    // bounded by the HTTP time-out).
    mailbox_->close();
    workers_->waitForDone();
}

// --- Observable state -----------------------------------------------------------------------------------

void AppModel::setIsDictating(bool value) {
    isDictating_ = value;
    // Whatever ends a recording (a stop, Escape, a failure) ends its limit too.
    if (!value) {
        toggleLimitTimer_.stop();
    }
    emit isDictatingChanged(value);
}

void AppModel::setIsTranscribing(bool value) {
    isTranscribing_ = value;
    emit isTranscribingChanged(value);
}

void AppModel::setAudioLevel(float value) {
    audioLevel_ = value;
    emit audioLevelChanged(value);
}

void AppModel::setErrorMessage(const QString& message) {
    errorMessage_ = message;
    emit errorMessageChanged(message);
}

void AppModel::setIsValidatingKey(bool value) {
    isValidatingKey_ = value;
    emit isValidatingKeyChanged(value);
}

void AppModel::setCanRetry(bool value) {
    canRetry_ = value;
    emit canRetryChanged(value);
}

void AppModel::keepUndeliveredText(const QString& text) {
    undeliveredText_ = text;
    emit undeliveredTextChanged(text);
}

void AppModel::recordResult(const QString& text, const QString& targetAppName, bool inserted) {
    // Kept only while the stored switch is on, however it was changed.
    history_.setEnabled(settings_->historyEnabled);
    history_.add({text, QDateTime::currentDateTime(), targetAppName, inserted});
}

// The application that hung at the paste took the text once it ran again: nothing is left to copy.
void AppModel::textArrivedLate(const QString& text) {
    history_.markInserted(text);
    if (undeliveredText_ != text) {
        return;
    }
    keepUndeliveredText(QString());
    if (errorMessage_ == QLatin1String(DictationCoordinator::unableToInsertMessage) ||
        errorMessage_ == QLatin1String(messages::keystrokesNotAllowed)) {
        clearErrorMessage();
    }
}

void AppModel::dismissUndeliveredText() {
    if (undeliveredText_.isEmpty()) {
        return;
    }
    keepUndeliveredText(QString());
    clearErrorMessage();
}

bool AppModel::allPermissionsGranted() const {
    return hasMicrophonePermission_ && hasAccessibilityPermission_ && hasInputMonitoringPermission_;
}

int AppModel::permissionsGrantedCount() const {
    return int(hasMicrophonePermission_) + int(hasAccessibilityPermission_) +
           int(hasInputMonitoringPermission_);
}

SettingsWindowPresenter* AppModel::settingsWindowManager() {
    if (!settingsWindowManager_ && deps_.makeSettingsWindowPresenter) {
        settingsWindowManager_ = deps_.makeSettingsWindowPresenter(*this);
    }
    return settingsWindowManager_.get();
}

void AppModel::openSettings() {
    // Before the window copies the settings, so it shows keys that became readable.
    retryStoredKeys();
    if (auto* window = settingsWindowManager()) {
        window->show();
    }
    startPermissionPolling();
}

void AppModel::openShortcutSettings() {
    retryStoredKeys();
    if (auto* window = settingsWindowManager()) {
        window->showShortcut();
    }
    startPermissionPolling();
}

QString AppModel::inputMonitoringGuidance() const {
    if (hasInputMonitoringPermission_ || !deps_.keyEventSource) {
        return {};
    }
    return deps_.keyEventSource->listenAccessGuidance();
}

bool AppModel::canObserveFnKey() const {
    return deps_.keyEventSource && deps_.keyEventSource->canObserveFnKey();
}

// --- Construction steps ---------------------------------------------------------------------------------

void AppModel::ensureLaunchAtLogin() {
    if (deps_.loginItem) {
        deps_.loginItem->ensureRegistered();
    }
}

void AppModel::configureCallbacks() {
    coordinator_ = std::make_unique<DictationCoordinator>(*settings_, deps_.pipeline);
    // Services report from their own threads: each report becomes a queued call of the model.
    coordinator_->onAudioLevel = relay(&AppModel::showAudioLevel);
    coordinator_->onTranscribing = relay(&AppModel::showTranscribing);
    coordinator_->onError = relay(&AppModel::handleDictationError);
    coordinator_->onRecordingLost = relay(&AppModel::handleRecordingLost);
    coordinator_->onUndelivered = relay(&AppModel::keepUndeliveredText);
    coordinator_->onResult = relay(&AppModel::recordResult);
    if (deps_.pipeline.insertionService) {
        deps_.pipeline.insertionService->setLateDeliveryHandler(relay(&AppModel::textArrivedLate));
    }
    if (deps_.hotKeyMonitor) {
        deps_.hotKeyMonitor->setHandlers(relay(&AppModel::handleKeyDown), relay(&AppModel::handleKeyUp));
        deps_.hotKeyMonitor->setFailureHandler(whileAlive(&AppModel::showRegistrationFailure));
    }
}

// The source's own words say more than the general message (a portal names the choices left). A failed
// source may have lost its access with it (a portal that is gone or refused): what the permissions show
// is read again, never left reading as granted.
void AppModel::showRegistrationFailure(const QString& message) {
    if (message.isEmpty()) { // bound again (the user gave the shortcut keys in the desktop's settings)
        if (errorMessage_ == shortcutProblem_) {
            clearErrorMessage();
        }
        setShortcutState(true, QString());
        return;
    }
    registrationFailureShown_ = true;
    setShortcutState(false, message);
    refreshPermissions();
    showError(message, true);
}

QString AppModel::shortcutKeyNames() const {
    const QString desktop = deps_.hotKeyMonitor ? deps_.hotKeyMonitor->keysDescription() : QString();
    return desktop.isEmpty() ? settings_->hotKey.keyCapNames() : desktop;
}

QString AppModel::keysUnobservableProblem() const {
    const QString guidance = deps_.keyEventSource ? deps_.keyEventSource->listenAccessGuidance() : QString();
    return guidance.isEmpty() ? text(messages::shortcutUnobservable) : guidance;
}

void AppModel::setShortcutState(bool usable, const QString& problem) {
    shortcutProblem_ = usable ? QString() : problem;
    hasUsableShortcut_ = usable;
    emit hasUsableShortcutChanged(usable);
}

void AppModel::showAudioLevel(float level) {
    setAudioLevel(level);
    if (deps_.recordingIsland) {
        deps_.recordingIsland->setAudioLevel(level);
    }
}

void AppModel::showTranscribing(bool transcribing) {
    setIsTranscribing(transcribing);
    if (transcribing && deps_.recordingIsland) {
        deps_.recordingIsland->setTranscribing(true);
    }
}

void AppModel::bindStopControls() {
    if (!deps_.escapeKeyMonitor) {
        return;
    }
    deps_.escapeKeyMonitor->setHandler(relay(&AppModel::handleEscape));
    deps_.escapeKeyMonitor->start();
}

void AppModel::reregisterHotKey() {
    if (!deps_.hotKeyMonitor) {
        return;
    }
    deps_.hotKeyMonitor->unregister();
    deps_.hotKeyMonitor->setToggleMode(settings_->pressToToggle);
    if (!permissionManager_->listenEventAccess()) {
        setShortcutState(false, keysUnobservableProblem());
        return;
    }
    // Registering would succeed and the shortcut would never fire: the user must hear it now.
    if (settings_->hotKey.isFnKey && !canObserveFnKey()) {
        showRegistrationFailure(text(messages::fnKeyUnobservable));
        return;
    }
    registrationFailureShown_ = false;
    if (deps_.hotKeyMonitor->registerHotKey(settings_->hotKey)) {
        // A source that decides at once may still have said no through its failure handler.
        if (!registrationFailureShown_) {
            setShortcutState(true, QString());
        }
    } else if (!registrationFailureShown_) {
        setShortcutState(false, text(messages::hotKeyRegistrationFailed));
        showError(text(messages::hotKeyRegistrationFailed), true);
    }
}

// --- Dictation control ----------------------------------------------------------------------------------

void AppModel::handleKeyDown() {
    // Checked when the work item runs, not when the key went down.
    if (isDictating_) {
        // A press ends what a press began; also a held recording once the setting changed to presses,
        // since the monitor no longer reports its release.
        if (recordingToggles_ || settings_->pressToToggle) {
            stopDictation();
        }
        return;
    }
    if (!isTranscribing_) {
        startDictation();
    }
}

void AppModel::handleKeyUp() {
    // A recording a press began waits for the next press, whatever the source reports on release.
    if (!recordingToggles_) {
        stopDictation();
    }
}

void AppModel::startDictation() {
    retryStoredKeys();
    if (settings_->apiKey.trimmed().isEmpty()) {
        // A key the keyring would not hand over is still the user's: asking them to add one would send
        // them to type again what they have.
        if (settings_->apiKeyUnreadable()) {
            showError(text(messages::keyringReadFailed), false);
        } else {
            showError(text(messages::addApiKey), true);
        }
        return;
    }
    // No keystroke grant is needed to record: the accessibility bus takes text without one, and a text
    // that finds no way in stays under "Copy Text" with what to allow.
    refreshPermissions();
    mainThread()([](AppModel& model) {
        model.continueStartDictation(model.permissionManager_->requestMicrophonePermission());
    });
}

void AppModel::continueStartDictation(bool microphoneGranted) {
    if (!microphoneGranted) {
        showError(text(messages::microphoneRequired), true);
        return;
    }
    if (deps_.microphone) {
        deps_.microphone->chooseSource(settings_->microphone);
    }
    if (const Result<void> started = coordinator_->startRecording(); !started) {
        setIsDictating(false);
        showError(started.error().message(), true);
        hideIsland();
        return;
    }
    setIsDictating(true);
    if (!undeliveredText_.isEmpty()) {
        keepUndeliveredText(QString());
    }
    // The new recording has replaced the kept one, and with it the offer to send that again.
    if (canRetry_) {
        setCanRetry(false);
        if (errorMessage_ == retryMessage_) {
            clearErrorMessage();
        }
    }
    reportMissingMicrophone();
    // The mode is the one of the press that started the recording, whatever a save changes meanwhile.
    recordingToggles_ = settings_->pressToToggle;
    if (recordingToggles_) {
        toggleLimitTimer_.start(std::chrono::minutes(std::clamp(settings_->toggleLimitMinutes,
                                                                SettingsValues::minimumToggleLimitMinutes,
                                                                SettingsValues::maximumToggleLimitMinutes)));
    }
    if (deps_.recordingIsland) {
        if (recordingToggles_) {
            deps_.recordingIsland->showWithElapsedTime();
        } else {
            deps_.recordingIsland->show();
        }
    }
    playSound(sounds::tink);
}

void AppModel::reportMissingMicrophone() {
    const QString missing = deps_.microphone ? deps_.microphone->missingSource() : QString();
    if (missing != missingMicrophoneTold_ && !missing.isEmpty()) {
        showError(messages::microphoneMissing(missing), true);
    }
    missingMicrophoneTold_ = missing;
}

void AppModel::stopDictation() {
    if (!isDictating_) {
        return;
    }
    setIsDictating(false);
    setIsTranscribing(true);
    if (deps_.recordingIsland) {
        deps_.recordingIsland->setTranscribing(true);
    }
    playSound(sounds::pop);
    mainThread()([](AppModel& model) {
        model.coordinator_->stopRecordingAndTranscribe(model.whileAlive(&AppModel::finishRun));
    });
}

void AppModel::finishRun() {
    setIsTranscribing(false);
    // Also when a new recording has shown the island meanwhile.
    hideIsland();
}

void AppModel::retryDictation() {
    if (!canRetry_ || isDictating_ || isTranscribing_) {
        return;
    }
    setCanRetry(false);
    if (!coordinator_->retryTranscription(whileAlive(&AppModel::finishRun))) {
        return;
    }
    clearErrorMessage();
    setIsTranscribing(true);
    if (deps_.recordingIsland) {
        deps_.recordingIsland->show();
        deps_.recordingIsland->setTranscribing(true);
    }
}

void AppModel::handleDictationError(const QString& rawMessage) {
    // A failure that kept its recording stays on screen with its "Retry" until the user acts: a message
    // that went away by itself would take the only way to the recording with it.
    const bool kept = coordinator_->hasRecordingToRetry();
    // Without a keystroke grant the paste could not even be tried: the user learns what to allow.
    const bool ungranted = rawMessage == QLatin1String(DictationCoordinator::unableToInsertMessage) &&
                           !permissionManager_->accessibilityTrusted();
    const QString message = ungranted ? text(messages::keystrokesNotAllowed) : rawMessage;
    // Likewise the message of a text that could not be inserted stays beside its "Copy Text".
    showError(message, !kept && undeliveredText_.isEmpty());
    retryMessage_ = kept ? message : QString();
    setCanRetry(kept);
    setIsDictating(false);
    setIsTranscribing(false);
    hideIsland();
}

void AppModel::handleRecordingLost(const QString& reason) {
    showError(reason, true);
    // Whatever was recorded before the loss is still sent; the user's release then finds nothing to stop.
    stopDictation();
}

void AppModel::handleEscape() {
    // Escape during transcription, or while idle, means nothing.
    if (!isDictating_) {
        return;
    }
    coordinator_->cancelRecording();
    setIsDictating(false);
    hideIsland();
    playSound(sounds::pop);
}

void AppModel::hideIsland() {
    if (deps_.recordingIsland) {
        deps_.recordingIsland->hide();
    }
}

void AppModel::playSound(const char* name) {
    if (deps_.soundPlayer) {
        deps_.soundPlayer->play(QString::fromLatin1(name));
    }
}

// --- Messages -------------------------------------------------------------------------------------------

void AppModel::showError(const QString& message, bool autoDismiss) {
    setErrorMessage(message);
    // Each message restarts the period, so an older pending dismissal never clears a newer message.
    errorDismissTimer_.stop();
    if (autoDismiss) {
        errorDismissTimer_.start(deps_.timings.errorDismissal);
    }
}

// --- Permissions ----------------------------------------------------------------------------------------

void AppModel::setPermissionFlags(bool microphone, bool accessibility, bool inputMonitoring) {
    hasMicrophonePermission_ = microphone;
    emit hasMicrophonePermissionChanged(microphone);
    hasAccessibilityPermission_ = accessibility;
    emit hasAccessibilityPermissionChanged(accessibility);
    hasInputMonitoringPermission_ = inputMonitoring;
    emit hasInputMonitoringPermissionChanged(inputMonitoring);
}

void AppModel::refreshPermissions() {
    // Read in this order: microphone, accessibility, input monitoring.
    const bool microphone = permissionManager_->microphoneAuthorized();
    const bool accessibility = permissionManager_->accessibilityTrusted();
    const bool inputMonitoring = permissionManager_->listenEventAccess();
    setPermissionFlags(microphone, accessibility, inputMonitoring);
}

void AppModel::requestPermissions() {
    mainThread()([](AppModel& model) { (new RequestSequence(&model))->start(); });
}

void AppModel::startPermissionPolling() {
    permissionPollTimer_.stop();
    permissionPollTimer_.start();
}

void AppModel::cancelPermissionPolling() {
    permissionPollTimer_.stop();
}

bool AppModel::isPermissionPollRunning() const {
    return permissionPollTimer_.isActive();
}

void AppModel::permissionPollTick() {
    const bool hadAccessibility = hasAccessibilityPermission_;
    const bool hadInputMonitoring = hasInputMonitoringPermission_;
    refreshPermissions();
    // A grant of the microphone alone never touches the shortcut.
    if ((!hadAccessibility && hasAccessibilityPermission_) ||
        (!hadInputMonitoring && hasInputMonitoringPermission_)) {
        reregisterHotKey();
    }
    if (allPermissionsGranted()) {
        permissionPollTimer_.stop();
    }
}

// --- Settings -------------------------------------------------------------------------------------------

void AppModel::validateAndSaveAPIKey(const SettingsValues& values, std::function<void(bool)> completion) {
    retryStoredKeys();
    SettingsValues edited = values;
    edited.apiKey = values.apiKey.trimmed();
    edited.geminiApiKey = values.geminiApiKey.trimmed();
    const bool groqKeyUnknown = edited.apiKey.isEmpty() && settings_->apiKeyUnreadable();
    if (edited.apiKey.isEmpty() && !groqKeyUnknown) {
        setErrorMessage(text(messages::apiKeyEmpty));
        errorDismissTimer_.stop();
        return;
    }
    const bool geminiKeyUnknown = edited.geminiApiKey.isEmpty() && settings_->geminiApiKeyUnreadable();
    const bool checkGemini = edited.postProcessingEnabled && edited.useGemini && !geminiKeyUnknown;
    if (checkGemini && edited.geminiApiKey.isEmpty()) {
        setErrorMessage(text(messages::geminiKeyEmpty));
        errorDismissTimer_.stop();
        return;
    }
    // An own server whose address cannot be used is never stored: the window says why and keeps the edits.
    const Result<QString> ownServer = ownserver::checkedBaseUrl(values.apiBaseUrl);
    if (!ownServer) {
        setErrorMessage(ownServer.error().message());
        errorDismissTimer_.stop();
        return;
    }
    edited.apiBaseUrl = ownServer.value();
    edited.vocabulary = vocabulary::normalised(values.vocabulary);
    edited.replacements = replacements::normalised(values.replacements);
    setIsValidatingKey(true);

    auto pending = std::make_shared<PendingSave>(
        PendingSave{edited, groqKeyUnknown, checkGemini, std::move(completion)});
    const std::shared_ptr<KeyValidator> validator = deps_.keyValidator;
    // The checks go over the network: never on the main thread.
    workers_->start([post = mainThread(), validator, pending] {
        // A key that could not be read is kept as stored: it was accepted when it was saved.
        const bool groqAccepted =
            pending->groqKeyUnknown ||
            (validator && validator->validateGroqKey(pending->values.apiKey, pending->values.apiBaseUrl));
        const bool geminiAccepted = groqAccepted && pending->checkGemini &&
                                    validator->validateGeminiKey(pending->values.geminiApiKey);
        post([pending, groqAccepted, geminiAccepted](AppModel& model) {
            model.finishKeyCheck(*pending, groqAccepted, geminiAccepted);
        });
    });
}

void AppModel::finishKeyCheck(const PendingSave& pending, bool groqAccepted, bool geminiAccepted) {
    auto reject = [&](const char* message) {
        setIsValidatingKey(false);
        setErrorMessage(text(message));
        errorDismissTimer_.stop();
        if (pending.completion) {
            pending.completion(false);
        }
    };
    if (!groqAccepted) {
        reject(messages::invalidGroqKey);
        return;
    }
    // An accepted Groq key is not stored either when the Gemini key is rejected.
    if (pending.checkGemini && !geminiAccepted) {
        reject(messages::invalidGeminiKey);
        return;
    }
    setIsValidatingKey(false);
    const SettingsValues& v = pending.values;
    UserSettings& s = *settings_;
    const bool firstKey = s.apiKey.trimmed().isEmpty() && !s.apiKeyUnreadable();
    // An unknown key keeps its value in memory, which the save then leaves alone.
    if (!pending.groqKeyUnknown) {
        s.apiKey = v.apiKey;
    }
    if (!v.geminiApiKey.isEmpty() || !s.geminiApiKeyUnreadable()) {
        s.geminiApiKey = v.geminiApiKey;
    }
    s.hotKey = v.hotKey;
    s.transcriptionModel = v.transcriptionModel;
    s.language = v.language;
    s.postProcessingEnabled = v.postProcessingEnabled;
    s.postProcessingModel = v.postProcessingModel;
    // Only an empty prompt falls back to the built-in one; white space alone is kept as given.
    s.postProcessingSystemPrompt =
        v.postProcessingSystemPrompt.isEmpty() ? defaultSystemPrompt : v.postProcessingSystemPrompt;
    s.useGemini = v.useGemini;
    s.readKeyboardsDirectly = v.readKeyboardsDirectly;
    s.vocabulary = v.vocabulary;
    s.apiBaseUrl = v.apiBaseUrl;
    s.pressToToggle = v.pressToToggle;
    s.toggleLimitMinutes = v.toggleLimitMinutes;
    s.historyEnabled = v.historyEnabled;
    s.microphone = v.microphone;
    s.uploadFormat = v.uploadFormat;
    s.replacements = v.replacements;

    const bool keysStored = saveSettingsReportingKeyring();
    // Also clears a shortcut-registration message the save may just have shown.
    setErrorMessage(QString());
    if (!keysStored) {
        // The save must not look successful while the keys would be lost at the next start.
        showError(text(messages::keyringSaveFailed), false);
    } else if (settings_->keysNeedAttention()) {
        showError(text(messages::keyringReadFailed), false);
    } else {
        reportSettingsFile();
    }
    if (pending.completion) {
        pending.completion(keysStored);
    }
    if (keysStored && firstKey) {
        emit setupCompleted();
    }
}

void AppModel::switchLanguage(LanguageOption language) {
    notifyChanged();
    const LanguageOption current = settings_->language;
    if (language != current) {
        QList<LanguageOption> recent{current};
        for (LanguageOption entry : settings_->recentLanguages) {
            if (entry != language && entry != current) {
                recent.append(entry);
            }
        }
        if (recent.size() > 3) {
            recent.resize(3);
        }
        settings_->recentLanguages = recent;
    }
    settings_->language = language;
    saveSettings();
}

void AppModel::togglePostProcessing() {
    notifyChanged();
    settings_->postProcessingEnabled = !settings_->postProcessingEnabled;
    saveSettings();
}

void AppModel::saveSettings() {
    if (!saveSettingsReportingKeyring()) {
        showError(text(messages::keyringSaveFailed), false);
    }
}

void AppModel::reportSettingsFile() {
    // The settings live on in memory only: the message stays until a save reaches the file again.
    if (settings_->lastSaveFailed()) {
        showError(text(messages::settingsSaveFailed), false);
    } else if (errorMessage_ == text(messages::settingsSaveFailed)) {
        clearErrorMessage();
    }
}

bool AppModel::saveSettingsReportingKeyring() {
    notifyChanged();
    settings_->save();
    history_.setEnabled(settings_->historyEnabled);
    const bool keysStored = !settings_->lastKeyWriteFailed();
    if (keysStored && !settings_->keysNeedAttention()) {
        clearKeyringMessage();
    }
    reregisterHotKey();
    reportSettingsFile();
    return keysStored;
}

void AppModel::retryStoredKeys() {
    if (!settings_->keysNeedAttention() && !settings_->lastKeyWriteFailed()) {
        return;
    }
    const bool resolved = settings_->retryKeys();
    if (resolved && !settings_->lastKeyWriteFailed()) {
        clearKeyringMessage();
    }
    notifyChanged();
}

void AppModel::clearKeyringMessage() {
    if (errorMessage_ == text(messages::keyringReadFailed) ||
        errorMessage_ == text(messages::keyringSaveFailed)) {
        clearErrorMessage();
    }
}

} // namespace talvex
