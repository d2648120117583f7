#pragma once

#include "models/Catalogues.h"
#include "models/HotKey.h"

#include <QList>
#include <QString>

#include <memory>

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
} // namespace settingskeys

// Service name of the credential items.
inline constexpr const char* credentialServiceName = "TalvexVoice";

// The program's persistent settings: eight values in the INI store, the two API keys in the
// credential store. Lives on the main thread; the dictation pipeline takes a copy of what it needs.
class UserSettings {
public:
    // `store` is the user-defaults store (the application's QSettings); `credentials` the secret store.
    UserSettings(std::shared_ptr<QSettings> store, std::shared_ptr<CredentialStore> credentials);
    ~UserSettings();

    QString apiKey;
    HotKey hotKey = HotKey::fnKey();
    LanguageOption language = LanguageOption::english;
    QList<LanguageOption> recentLanguages;
    TranscriptionModel transcriptionModel = TranscriptionModel::whisperTurbo;
    bool postProcessingEnabled = true;
    PostProcessingModel postProcessingModel = PostProcessingModel::gptOss120b;
    QString postProcessingSystemPrompt;
    bool useGemini = false;
    QString geminiApiKey;

    void load();
    void save();

    // The last failure of the credential store (empty when its last use succeeded). The keys stay usable
    // from memory; the application shows this so the user knows they will not survive a restart.
    QString credentialStoreError() const { return credentialError_; }

    // Opens the user-defaults store at its standard place ($XDG_CONFIG_HOME/TalvexVoice/TalvexVoice.conf).
    static std::shared_ptr<QSettings> openStandardStore();

private:
    QString loadKey(const char* account);
    void saveKey(const char* account, const QString& value);

    std::shared_ptr<QSettings> store_;
    std::shared_ptr<CredentialStore> credentials_;
    QString credentialError_;
};

} // namespace talvex
