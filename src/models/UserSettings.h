#pragma once

#include "models/Catalogues.h"
#include "models/HotKey.h"
#include "models/WordReplacements.h"

#include <QList>
#include <QString>

#include <array>
#include <memory>
#include <optional>

class QSettings;

namespace talvex {

class CredentialStore;

// The built-in system prompt of post-processing.
extern const QString defaultSystemPrompt;

namespace settingskeys {
inline constexpr const char* hotKey = "app.hotKey";
inline constexpr const char* language = "dictation.language";
inline constexpr const char* recentLanguages = "dictation.recentLanguages";
inline constexpr const char* transcriptionModel = "groq.transcriptionModel";
inline constexpr const char* postProcessingEnabled = "llm.postProcessingEnabled";
inline constexpr const char* postProcessingModel = "llm.postProcessingModel";
inline constexpr const char* postProcessingSystemPrompt = "llm.postProcessingSystemPrompt";
inline constexpr const char* useGemini = "llm.useGemini";
inline constexpr const char* groqApiKey = "groq.apiKey";
inline constexpr const char* geminiApiKey = "gemini.apiKey";
// Linux only: read the keyboards under /dev/input for the shortcut (written only once turned on).
inline constexpr const char* readKeyboardsDirectly = "input.readKeyboardsDirectly";
// Linux only: post keys through a uinput virtual keyboard (written only once turned on).
inline constexpr const char* postKeysThroughUinput = "input.postKeysThroughUinput";
// Linux only, never written: the shortcut backend ("x11", "evdev", "portal") for users who know better.
inline constexpr const char* keyBackend = "input.keyBackend";
// Each of these is written only once it differs from its default, so a user who never touches them keeps
// the file as it was.
inline constexpr const char* pressToToggle = "app.pressToToggle";
inline constexpr const char* toggleLimitMinutes = "app.toggleLimitMinutes";
inline constexpr const char* microphone = "audio.microphone";
inline constexpr const char* vocabulary = "groq.vocabulary";
inline constexpr const char* historyEnabled = "app.historyEnabled";
inline constexpr const char* apiBaseUrl = "advanced.apiBaseUrl";
inline constexpr const char* uploadFormat = "audio.uploadFormat";
inline constexpr const char* replacements = "dictation.replacements";
} // namespace settingskeys

// How a recording is packed for the upload: a WAV file of the samples as they are, or the same samples
// compressed without loss (FLAC, about half the bytes).
enum class UploadFormat { wav, flac };
namespace uploadformats {
QString identifier(UploadFormat format); // "wav", "flac": the stored value
std::optional<UploadFormat> fromIdentifier(const QString& identifier);
} // namespace uploadformats

// Service name of the credential items.
inline constexpr const char* credentialServiceName = "TalvexVoice";

// The values of the program's settings, without their storage: what the settings window edits and what a
// commit hands to the store.
struct SettingsValues {
    QString apiKey;
    // Nothing stored: a shortcut every PC keyboard has. A stored fn shortcut is read as it is.
    HotKey hotKey = HotKey::controlSuper();
    LanguageOption language = LanguageOption::english;
    QList<LanguageOption> recentLanguages;
    TranscriptionModel transcriptionModel = TranscriptionModel::whisperTurbo;
    bool postProcessingEnabled = true;
    PostProcessingModel postProcessingModel = PostProcessingModel::gptOss120b;
    QString postProcessingSystemPrompt;
    bool useGemini = false;
    QString geminiApiKey;
    // Read the keyboards themselves (evdev) instead of asking the display server or the desktop: sees every
    // key, but every keystroke of the session, so only ever on the user's word.
    bool readKeyboardsDirectly = false;
    // Post keys through a virtual keyboard of the kernel's (/dev/uinput), which every compositor reads as
    // a keyboard: works on any desktop, but needs a udev rule, so only ever on the user's word.
    bool postKeysThroughUinput = false;
    // Press the shortcut once to start and again to stop, instead of holding it.
    bool pressToToggle = false;
    // A recording left running in that mode is stopped and transcribed after this many minutes.
    int toggleLimitMinutes = defaultToggleLimitMinutes;
    // The sound server's stable name of the chosen source; empty for the system default.
    QString microphone;
    // Names and terms the recogniser should spell this way, sent as the transcription prompt; empty sends
    // no prompt at all.
    QString vocabulary;
    // Keep the last results in memory for the popover.
    bool historyEnabled = true;
    // An OpenAI-compatible server used instead of the built-in hosts; empty for the built-in hosts.
    QString apiBaseUrl;
    UploadFormat uploadFormat = UploadFormat::wav;
    // Fixed corrections of the final text (`replacements::apply`), in the order the user entered them.
    QList<WordReplacement> replacements;

    static constexpr int defaultToggleLimitMinutes = 15;
    static constexpr int minimumToggleLimitMinutes = 1;
    static constexpr int maximumToggleLimitMinutes = 120;
};

// The program's persistent settings: eight values in the INI store, the two API keys in the
// credential store. Lives on the main thread; the dictation pipeline takes a copy of what it needs.
//
// A key whose read failed (a locked keyring, a daemon not up yet) is unknown, not empty: it is never
// written back. A save writes a key only when its value differs from what the store was last known to
// hold (or, for an unknown key, from what was in memory after the failed read), so a save that only
// changes other values never touches the keys.
class UserSettings : public SettingsValues {
public:
    // `store` is the user-defaults store (the application's QSettings); `credentials` the secret store.
    UserSettings(std::shared_ptr<QSettings> store, std::shared_ptr<CredentialStore> credentials);
    ~UserSettings();

    void load();
    // The backend named in the settings file by hand, as written (empty when none).
    QString keyBackendOverride() const { return keyBackendOverride(*store_); }
    // The two readings the composition needs before any settings are loaded.
    static QString keyBackendOverride(const QSettings& store);
    static bool readsKeyboardsDirectly(const QSettings& store);
    static bool postsKeysThroughUinput(const QSettings& store);
    // Writes the INI values, then each key that changed (an empty key removes its item). Reads the
    // keys again first when one of them is unknown, so a save after the keyring was unlocked sees them.
    void save();

    // Whether the last read of the key failed (and no save or later read has replaced it).
    bool apiKeyUnreadable() const { return slots_[0].unreadable; }
    bool geminiApiKeyUnreadable() const { return slots_[1].unreadable; }
    // A key is unknown, or a clear-text key still waits to move into the keyring.
    bool keysNeedAttention() const;
    // Reads again the keys that are unknown, stores a key the user entered while the keyring refused
    // it, and moves a clear-text key left in the INI file. True when nothing needs attention any more.
    bool retryKeys();

    // The last failure of the credential store (empty when its last use succeeded). The keys stay usable
    // from memory; the application shows this so the user knows they will not survive a restart.
    QString credentialStoreError() const { return credentialError_; }
    // Whether the last save tried to store a key and the credential store refused.
    bool lastKeyWriteFailed() const { return keyWriteFailed_; }
    // Whether the last save reached the INI file (a read-only home directory, a full disk).
    bool lastSaveFailed() const { return saveFailed_; }

    // Opens the user-defaults store at its standard place ($XDG_CONFIG_HOME/TalvexVoice/TalvexVoice.conf),
    // in a folder only the user can read.
    static std::shared_ptr<QSettings> openStandardStore();
    // Where that store is, without making its folder.
    static QString standardStorePath();

private:
    struct KeySlot {
        const char* account;
        QString SettingsValues::*field;
        // What the credential store holds as far as we know, or (for an unknown key) what memory held
        // after the failed read; the value is written only when it differs from this.
        QString baseline;
        bool unreadable = false;
        // A clear-text key found in the INI file that the keyring has not accepted yet.
        bool legacyInIni = false;
    };

    void loadKey(KeySlot& slot);
    void retryKey(KeySlot& slot);
    void saveKey(KeySlot& slot);
    void moveLegacyKey(KeySlot& slot);
    void restrictFilePermissions();
    template <typename Value>
    void writeUnlessDefault(const char* name, const Value& value, const Value& fallback);
    bool reachedTheFile() const;

    std::shared_ptr<QSettings> store_;
    std::shared_ptr<CredentialStore> credentials_;
    std::array<KeySlot, 2> slots_;
    QString credentialError_;
    bool saveFailed_ = false;
    bool keyWriteFailed_ = false;
};

} // namespace talvex
