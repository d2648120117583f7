#pragma once

// The application model: the one long-lived object that owns the services, publishes the state every view
// and the tray icon read, and turns the shortcut, Escape and the pipeline's reports into a dictation.
//
// Threads: every member is used on the main thread only. Services may call back from any thread; those
// callbacks hold the model weakly and only post a queued call to the main thread.
//
// Observation: each observable property has its own NOTIFY signal, emitted on EVERY assignment (also when
// the value did not change). `changed()` is the explicit notification that the settings were changed;
// views that show settings re-read them on it.

#include "app/AppPorts.h"
#include "app/DictationHistory.h"
#include "app/MainThreadMailbox.h"
#include "models/Catalogues.h"
#include "models/HotKey.h"
#include "models/UserSettings.h"
#include "services/dictation/DictationCoordinator.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

class QSettings;
class QThreadPool;

namespace talvex {

class AudioInput;
class CredentialStore;
class KeyEventSource;
class KeystrokePoster;
class KeyValidator;
class LoginItem;
class PermissionManager;
class SoundPlayer;

// Texts the model shows, verbatim.
namespace messages {
inline constexpr const char* addApiKey = "Add your Groq API key in Settings.";
inline constexpr const char* microphoneRequired = "Microphone permission is required.";
// A text that found no way in while the program may not send keystrokes (a desktop that asks first).
inline constexpr const char* keystrokesNotAllowed =
    "The text could not be pasted: TalvexVoice may not send keystrokes yet. Allow it under Permissions in "
    "Settings (the desktop asks once), or use Copy Text.";
inline constexpr const char* hotKeyRegistrationFailed =
    "Failed to register global shortcut. Check Input Monitoring under Permissions in Settings.";
inline constexpr const char* fnKeyUnobservable =
    "The fn key does not reach programs on this desktop, so it cannot start a dictation. Choose another "
    "shortcut in Settings.";
inline constexpr const char* shortcutUnobservable =
    "Keys cannot be observed yet, so the shortcut does nothing. See Permissions in Settings.";
inline constexpr const char* apiKeyEmpty = "API key cannot be empty.";
inline constexpr const char* geminiKeyEmpty =
    "Gemini API key cannot be empty when Gemini post-processing is enabled.";
inline constexpr const char* invalidGroqKey = "Invalid Groq API key. Please check and try again.";
inline constexpr const char* invalidGeminiKey = "Invalid Gemini API key. Please check and try again.";
// The keys stay usable from memory, but would be gone at the next start: these messages stay until replaced.
inline constexpr const char* keyringSaveFailed = "Could not save the API key in the system keyring.";
inline constexpr const char* keyringReadFailed = "Could not read the API keys from the system keyring.";
// The settings file could not be written (a read-only home folder, a full disk): the changes last only
// until the program ends.
inline constexpr const char* settingsSaveFailed =
    "Could not save the settings: the settings file cannot be written. Changes last until TalvexVoice quits.";
// The microphone the user chose (by the name the sound server knows it by) was not there at a start.
inline QString microphoneMissing(const QString& name) {
    return QStringLiteral(
               "The microphone \u201c%1\u201d is not connected; recording from the system default.")
        .arg(name);
}
} // namespace messages

// Names handed to the SoundPlayer.
namespace sounds {
inline constexpr const char* tink = "Tink";
inline constexpr const char* pop = "Pop";
} // namespace sounds

// Every wait of the model; tests shorten them.
struct AppModelTimings {
    std::chrono::milliseconds errorDismissal{5000};
    std::chrono::milliseconds permissionPoll{1000};
    // The pause after each step of the permission request sequence, and between accessibility checks.
    std::chrono::milliseconds permissionStep{500};
    // The pause before asking for input monitoring.
    std::chrono::milliseconds beforeListenRequest{200};
};

class AppModel;

// What the model is built from. Any pointer may be null: the model then treats the service as absent
// (a missing permission source reports "not granted", a missing UI piece or sound does nothing).
struct AppModelDependencies {
    // The user-defaults store and the secret store behind UserSettings.
    std::shared_ptr<QSettings> settingsStore;
    std::shared_ptr<CredentialStore> credentialStore;
    // The dictation pipeline's services (capture, transcription, post-processing, insertion, workspace).
    DictationCoordinator::Services pipeline;
    // The API key checks; blocking, run on a worker.
    std::shared_ptr<KeyValidator> keyValidator;
    // Permission sources: microphone = a sound server with a default source; accessibility = the keystroke
    // poster may post; input monitoring = the key source may observe keys session-wide. The microphone is
    // also the input the pipeline's capture records from: the user's choice of source is set on it.
    std::shared_ptr<AudioInput> microphone;
    // A second input for the settings window's microphone picker (its list and its level), made each time
    // the picker shows, so the dictation's own input is never touched; unset: the picker lists nothing.
    std::function<std::shared_ptr<AudioInput>()> makePickerMicrophone;
    std::shared_ptr<KeystrokePoster> keystrokePoster;
    std::shared_ptr<KeyEventSource> keyEventSource;
    std::shared_ptr<HotKeyMonitoring> hotKeyMonitor;
    std::shared_ptr<EscapeKeyMonitoring> escapeKeyMonitor;
    std::shared_ptr<RecordingIsland> recordingIsland;
    std::shared_ptr<SoundPlayer> soundPlayer;
    std::shared_ptr<LoginItem> loginItem;
    // Builds the settings window's owner the first time it is asked for; it must hold the model weakly.
    std::function<std::unique_ptr<SettingsWindowPresenter>(AppModel&)> makeSettingsWindowPresenter;
    AppModelTimings timings;
};

class AppModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isDictating READ isDictating NOTIFY isDictatingChanged)
    Q_PROPERTY(bool isTranscribing READ isTranscribing NOTIFY isTranscribingChanged)
    Q_PROPERTY(float audioLevel READ audioLevel NOTIFY audioLevelChanged)
    // A null string means no message.
    Q_PROPERTY(QString errorMessage READ errorMessage WRITE setErrorMessage NOTIFY errorMessageChanged)
    Q_PROPERTY(bool isValidatingKey READ isValidatingKey NOTIFY isValidatingKeyChanged)
    Q_PROPERTY(bool canRetry READ canRetry NOTIFY canRetryChanged)
    Q_PROPERTY(
        bool hasMicrophonePermission READ hasMicrophonePermission NOTIFY hasMicrophonePermissionChanged)
    Q_PROPERTY(bool hasAccessibilityPermission READ hasAccessibilityPermission NOTIFY
                   hasAccessibilityPermissionChanged)
    Q_PROPERTY(bool hasInputMonitoringPermission READ hasInputMonitoringPermission NOTIFY
                   hasInputMonitoringPermissionChanged)
    Q_PROPERTY(bool hasUsableShortcut READ hasUsableShortcut NOTIFY hasUsableShortcutChanged)

public:
    // Runs the whole construction sequence: loads the settings, registers the login item, reads the
    // permissions, wires the callbacks, registers the shortcut when input monitoring is granted and starts
    // the Escape monitor. Main thread only.
    explicit AppModel(AppModelDependencies dependencies, QObject* parent = nullptr);
    ~AppModel() override;

    // --- Observable state --------------------------------------------------------------------------------
    bool isDictating() const { return isDictating_; }
    bool isTranscribing() const { return isTranscribing_; }
    float audioLevel() const { return audioLevel_; }
    QString errorMessage() const { return errorMessage_; }
    bool hasErrorMessage() const { return !errorMessage_.isNull(); }
    bool isValidatingKey() const { return isValidatingKey_; }
    // The last dictation failed at the service and its recording is kept: it can be sent again.
    bool canRetry() const { return canRetry_; }
    // The text of the last dictation that could not be inserted anywhere (empty when there is none): kept
    // until the user copies it or starts a new recording.
    QString undeliveredText() const { return undeliveredText_; }
    // The user took the undelivered text (the popover's "Copy Text"): it and its message go.
    void dismissUndeliveredText();
    // The recent dictations' texts (memory only; empty while `historyEnabled` is off).
    const DictationHistory& history() const { return history_; }
    bool hasMicrophonePermission() const { return hasMicrophonePermission_; }
    bool hasAccessibilityPermission() const { return hasAccessibilityPermission_; }
    bool hasInputMonitoringPermission() const { return hasInputMonitoringPermission_; }
    // The shortcut is registered with a source that can see it and no failure was reported since: only
    // then may a view tell the user to hold it.
    bool hasUsableShortcut() const { return hasUsableShortcut_; }
    // Why there is no usable shortcut, for the popover (empty while there is one).
    QString shortcutProblem() const { return shortcutProblem_; }
    // All three, in the order microphone, accessibility, input monitoring.
    bool allPermissionsGranted() const;
    int permissionsGrantedCount() const;

    // Views may set or clear the message (a null string clears it). Does not touch a pending dismissal.
    void setErrorMessage(const QString& message);
    void clearErrorMessage() { setErrorMessage(QString()); }

    // The one settings store of the program. Changing it does not notify by itself: call
    // notifyChanged() (or one of the operations below, which do).
    UserSettings& settings() { return *settings_; }
    const UserSettings& settings() const { return *settings_; }

    DictationCoordinator& dictationCoordinator() { return *coordinator_; }
    // Built on first use; null when no factory was given.
    SettingsWindowPresenter* settingsWindowManager();
    // Opens the settings window (when one can be built) and restarts the permission poll: what the
    // popover's "Settings" button, the launch without a key and a second launch do.
    void openSettings();
    // The same, with the window on the shortcut card (the popover's way out of an unusable shortcut).
    void openShortcutSettings();

    // A fresh input for the settings window's microphone picker; null when none can be made.
    std::shared_ptr<AudioInput> makePickerMicrophone() const {
        return deps_.makePickerMicrophone ? deps_.makePickerMicrophone() : nullptr;
    }

    // Whether the active key source can see the fn key at all (X11 never can).
    bool canObserveFnKey() const;
    // What the user can do to give input monitoring, from the active key source (empty when granted or
    // nothing to say).
    QString inputMonitoringGuidance() const;
    // How a recording is cancelled when it is not Escape (empty for Escape).
    // The keys of the shortcut as the views name them: the desktop's own words where it decides them.
    QString shortcutKeyNames() const;
    // The shortcut of a user who never chose one: one the shortcut's source can observe.
    HotKey defaultHotKey() const {
        return deps_.hotKeyMonitor ? deps_.hotKeyMonitor->defaultHotKey() : HotKey::controlSuper();
    }
    QString cancelHint() const {
        return deps_.escapeKeyMonitor ? deps_.escapeKeyMonitor->cancelHint() : QString();
    }

    // --- Messages -----------------------------------------------------------------------------------------
    // The one way a message reaches the user. With autoDismiss the message is cleared after the
    // error-dismissal interval unless a newer message replaced it; every call cancels the pending clearing.
    void showError(const QString& message, bool autoDismiss);

    // --- Dictation ----------------------------------------------------------------------------------------
    // Sends the kept recording of the failed dictation again (the popover's "Retry"); nothing when there
    // is none or a dictation is running.
    void retryDictation();
    // Stops a recording that a press started (toggle mode) once it reaches the limit; runs only then.
    const QTimer& toggleLimitTimer() const { return toggleLimitTimer_; }

    // --- Permissions --------------------------------------------------------------------------------------
    // Reads the three grants (microphone, accessibility, input monitoring, in that order); every flag is
    // assigned, so observers hear of all three.
    void refreshPermissions();
    // Starts one request sequence and returns at once. On X11 the requests have nothing to ask.
    void requestPermissions();
    // (Re)starts the 1-second poll, which ends by itself once all three grants are there.
    void startPermissionPolling();
    // Stops the poll (the settings window does this when it closes).
    void cancelPermissionPolling();
    bool isPermissionPollRunning() const;

    // --- Settings -----------------------------------------------------------------------------------------
    // Checks the keys against the services (off the main thread) and stores every value only when they are
    // accepted. `completion` runs once on the main thread when a check has run: true when everything was
    // stored, including the keys in the system keyring; false otherwise (the message says why). It is not
    // called when the operation stops at an empty key.
    void validateAndSaveAPIKey(const SettingsValues& values, std::function<void(bool)> completion);
    // Reads the API keys again when the last read failed (or stores a key the keyring refused), and
    // clears the keyring message once they are safe. Runs when the keyring changes, and before anything
    // that needs the keys (a dictation, the settings window, a save).
    void retryStoredKeys();
    // Switches the dictation language and keeps the last three others in `recentLanguages`.
    void switchLanguage(LanguageOption language);
    // The popover's post-processing switch: inverts the stored flag and saves.
    void togglePostProcessing();
    // Persists the settings and registers the shortcut again.
    void saveSettings();
    // The explicit change notification: emits changed().
    void notifyChanged() { emit changed(); }

signals:
    void isDictatingChanged(bool value);
    void isTranscribingChanged(bool value);
    void audioLevelChanged(float value);
    void errorMessageChanged(const QString& value);
    void isValidatingKeyChanged(bool value);
    void canRetryChanged(bool value);
    void undeliveredTextChanged(const QString& value);
    void hasMicrophonePermissionChanged(bool value);
    void hasAccessibilityPermissionChanged(bool value);
    void hasInputMonitoringPermissionChanged(bool value);
    void hasUsableShortcutChanged(bool value);
    // A save stored the first API key: the program is set up. The views tell the user how to dictate.
    void setupCompleted();
    // The settings were changed (explicit notification).
    void changed();

private:
    class RequestSequence;
    struct PendingSave;

    void setIsDictating(bool value);
    void setIsTranscribing(bool value);
    void setAudioLevel(float value);
    void setIsValidatingKey(bool value);
    void setCanRetry(bool value);
    void keepUndeliveredText(const QString& text);
    void recordResult(const QString& text, const QString& targetAppName, bool inserted);
    void textArrivedLate(const QString& text);
    void setPermissionFlags(bool microphone, bool accessibility, bool inputMonitoring);

    // Hands work to the model on the main thread from any thread; the work is dropped once the model
    // is gone. Copyable, so services may keep it.
    struct MainThreadPost {
        QPointer<AppModel> model;
        std::shared_ptr<MainThreadMailbox> mailbox;
        void operator()(std::function<void(AppModel&)> work) const {
            mailbox->post([model = model, work = std::move(work)] {
                if (model) {
                    work(*model);
                }
            });
        }
    };
    MainThreadPost mainThread() { return {QPointer<AppModel>(this), mailbox_}; }
    // A callback for any thread that calls `handler` with its arguments on the main thread, later.
    template <typename... Args> std::function<void(Args...)> relay(void (AppModel::*handler)(Args...)) {
        return [post = mainThread(), handler](Args... args) {
            post([handler, args...](AppModel& model) { (model.*handler)(args...); });
        };
    }
    // A callback for the main thread that calls `handler` at once, or does nothing once the model is gone.
    template <typename... Args> std::function<void(Args...)> whileAlive(void (AppModel::*handler)(Args...)) {
        return [model = QPointer<AppModel>(this), handler](Args... args) {
            if (model) {
                (model.data()->*handler)(args...);
            }
        };
    }

    void ensureLaunchAtLogin();
    void configureCallbacks();
    void bindStopControls();
    void reregisterHotKey();

    void showRegistrationFailure(const QString& message);
    void setShortcutState(bool usable, const QString& problem);
    // Why no shortcut can work while keys cannot be observed at all.
    QString keysUnobservableProblem() const;
    void showAudioLevel(float level);
    void showTranscribing(bool transcribing);
    void handleKeyDown();
    void handleKeyUp();
    void startDictation();
    void continueStartDictation(bool microphoneGranted);
    void stopDictation();
    void finishRun();
    void handleRecordingLost(const QString& reason);
    // Tells the user when the chosen microphone was not there and the recording took the default.
    void reportMissingMicrophone();
    void handleDictationError(const QString& message);
    void handleEscape();
    void hideIsland();
    // Shows that the last save did not reach the settings file, or takes that message away once one did.
    void reportSettingsFile();
    void playSound(const char* name);

    void permissionPollTick();
    // Saves and reports whether the keys reached the keyring.
    bool saveSettingsReportingKeyring();
    void clearKeyringMessage();
    void finishKeyCheck(const PendingSave& pending, bool groqAccepted, bool geminiAccepted);

    AppModelDependencies deps_;

    bool isDictating_ = false;
    bool isTranscribing_ = false;
    float audioLevel_ = 0;
    QString errorMessage_;
    bool isValidatingKey_ = false;
    bool canRetry_ = false;
    QString undeliveredText_;
    // The chosen microphone the user was told is missing, so they are told once while it stays away.
    QString missingMicrophoneTold_;
    DictationHistory history_;
    bool registrationFailureShown_ = false;
    bool hasUsableShortcut_ = false;
    QString shortcutProblem_;
    // The message of the failed dictation whose recording is kept.
    QString retryMessage_;

    std::unique_ptr<UserSettings> settings_;
    std::unique_ptr<PermissionManager> permissionManager_;
    std::unique_ptr<DictationCoordinator> coordinator_;
    std::unique_ptr<SettingsWindowPresenter> settingsWindowManager_;

    QTimer errorDismissTimer_;
    QTimer permissionPollTimer_;
    QTimer toggleLimitTimer_;
    // The running recording was started by a press in toggle mode: the next press ends it, not a release.
    bool recordingToggles_ = false;

    bool hasMicrophonePermission_ = false;
    bool hasAccessibilityPermission_ = false;
    bool hasInputMonitoringPermission_ = false;

    // Posts work from other threads to this model; closed when the model goes.
    std::shared_ptr<MainThreadMailbox> mailbox_;
    std::unique_ptr<QThreadPool> workers_;
};

} // namespace talvex
