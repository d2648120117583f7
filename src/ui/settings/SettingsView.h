#pragma once

#include "models/Catalogues.h"
#include "models/HotKey.h"
#include "models/UserSettings.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <optional>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace talvex {

class AppModel;
class HotKeyRecorderField;

namespace settingsui {
class PermissionRow;
class ProminentButton;
class EndpointCard;
class HistoryCard;
class ReplacementsCard;
class VocabularyCard;
class MicrophoneCard;
class RecordingModeCard;
class SecureKeyField;
class SettingsCard;
class SettingsCardHeader;
class SidebarTabButton;
class SymbolView;
class ToneLabel;
} // namespace settingsui

enum class SettingsTab { general, transcription, postProcessing };

namespace settingsTabs {
inline constexpr std::array<SettingsTab, 3> all{SettingsTab::general, SettingsTab::transcription,
                                                SettingsTab::postProcessing};
QString rawValue(SettingsTab tab);
QString title(SettingsTab tab);
} // namespace settingsTabs

// The values the window edits. Filled from the stored settings when the window appears; stored only by
// a save that the services accepted.
using SettingsForm = SettingsValues;

// The settings window's content: a sidebar of tabs, the selected panel in a scrolling area, and a
// footer with the permission gate, the key check's status and the save actions. It is the window
// itself (750 x 550); closing it drops the edits.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    explicit SettingsView(AppModel& model, QWidget* parent = nullptr);
    ~SettingsView() override;

    static QString windowTitleText() { return QStringLiteral("TalvexVoice Settings"); }

    // Copies the stored settings into the form, clears the model's message and reads the permissions.
    // Runs once, when the view first appears.
    void appear();

    const SettingsForm& form() const { return form_; }
    SettingsTab selectedTab() const { return selectedTab_; }
    void selectTab(SettingsTab tab);

    bool allPermissionsGranted() const;
    int permissionsGrantedCount() const;
    // The warning of the shortcut card: the form's shortcut is the fn key and the key source in use
    // cannot see that key (X11 never can). Nothing otherwise.
    std::optional<QString> fnKeyConflict() const;
    // The shortcuts the shortcut card suggests: fn only where the key source can see it, then modifier
    // pairs every PC keyboard has, each as the recorder shows it and by the names on its keys.
    // `defaultHotKey` tells what the shortcut's source can bind: pairs of modifiers alone, or a key with
    // them.
    static QString shortcutSuggestions(bool fnObservable,
                                       const HotKey& defaultHotKey = HotKey::controlSuper());

    // Shows the General tab scrolled to the shortcut card, with the recorder focused.
    void showShortcutCard();
    // The welcome line of the first card: shown while no API key is stored (a first start).
    QLabel* welcomeText() const { return welcomeText_; }
    // Whether a tray host shows the program's icon; without one, a first start also says that the program
    // works without it and how GNOME gets one. Assumed present until told.
    void setTrayHostPresent(bool present);

    // Starts a fresh copy of the program and quits this one.
    static void restartApp();

    // The save actions of the footer.
    void save();
    void saveAndClose();

signals:
    // A "Save & Close" succeeded: the owner closes the window.
    void closeRequested();
    // The window is closing (whatever closed it).
    void closing();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void adoptKeysThatBecameReadable();
    QWidget* buildSidebar();
    QWidget* buildFooter();
    QWidget* buildGeneralPanel();
    QWidget* buildTranscriptionPanel();
    QWidget* buildPostProcessingPanel();

    void submit(bool closeOnSuccess);
    // Shows the form's values in the controls.
    void loadControls();
    // Brings every part that depends on the model or the form up to date.
    void refresh();
    void refreshFooter();
    void refreshGeneralPanel();
    void refreshPostProcessingPanel(bool animate);
    void setCardShown(QWidget* card, bool shown, bool animate);

    QPointer<AppModel> model_;
    SettingsForm form_;
    // Which key fields were left empty because the stored key could not be read.
    std::array<bool, 2> keysShownUnreadable_{};
    SettingsTab selectedTab_ = SettingsTab::general;
    bool appeared_ = false;
    bool loading_ = false;

    // Sidebar and content.
    std::array<settingsui::SidebarTabButton*, 3> tabButtons_{};
    std::array<QWidget*, 3> panels_{};
    QScrollArea* scrollArea_ = nullptr;

    // Footer.
    QWidget* validatingRow_ = nullptr;
    QWidget* errorRow_ = nullptr;
    settingsui::ToneLabel* errorText_ = nullptr;
    QWidget* gateRow_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    settingsui::ProminentButton* saveAndCloseButton_ = nullptr;
    settingsui::ProminentButton* grantButton_ = nullptr;

    // General panel.
    QLabel* welcomeText_ = nullptr;
    QLabel* noTrayText_ = nullptr;
    bool trayHostPresent_ = true;
    settingsui::SecureKeyField* apiKeyField_ = nullptr;
    settingsui::SettingsCard* shortcutCard_ = nullptr;
    HotKeyRecorderField* recorder_ = nullptr;
    QWidget* fnWarningRow_ = nullptr;
    QLabel* fnWarningText_ = nullptr;
    QLabel* shortcutSuggestions_ = nullptr;
    settingsui::RecordingModeCard* recordingModeCard_ = nullptr;
    settingsui::HistoryCard* historyCard_ = nullptr;
    settingsui::SettingsCardHeader* permissionsHeader_ = nullptr;
    settingsui::PermissionRow* microphoneRow_ = nullptr;
    settingsui::PermissionRow* accessibilityRow_ = nullptr;
    settingsui::PermissionRow* inputMonitoringRow_ = nullptr;
    QPushButton* restartButton_ = nullptr;

    // Transcription panel.
    QButtonGroup* transcriptionModelGroup_ = nullptr;
    QComboBox* languagePicker_ = nullptr;
    settingsui::VocabularyCard* vocabularyCard_ = nullptr;
    settingsui::ReplacementsCard* replacementsCard_ = nullptr;
    settingsui::EndpointCard* endpointCard_ = nullptr;
    settingsui::MicrophoneCard* microphoneCard_ = nullptr;

    // Post-processing panel.
    QCheckBox* postProcessingCheck_ = nullptr;
    QCheckBox* readKeyboardsCheck_ = nullptr;
    settingsui::ToneLabel* inputMonitoringGuidance_ = nullptr;
    QCheckBox* useGeminiCheck_ = nullptr;
    settingsui::SettingsCard* geminiCard_ = nullptr;
    settingsui::SecureKeyField* geminiKeyField_ = nullptr;
    settingsui::SettingsCard* postProcessingModelCard_ = nullptr;
    QButtonGroup* postProcessingModelGroup_ = nullptr;
    settingsui::SettingsCard* systemPromptCard_ = nullptr;
    QPlainTextEdit* systemPromptEditor_ = nullptr;
};

} // namespace talvex
