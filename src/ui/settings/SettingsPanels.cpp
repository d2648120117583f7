// The three panels of the settings window and how they follow the form and the model.

#include "app/AppModel.h"
#include "ui/common/AccessibleComboBox.h"
#include "ui/settings/EndpointCard.h"
#include "ui/settings/HistoryCard.h"
#include "ui/settings/HotKeyRecorderField.h"
#include "ui/settings/MicrophoneCard.h"
#include "ui/settings/RecordingModeCard.h"
#include "ui/settings/ReplacementsCard.h"
#include "ui/settings/SettingsView.h"
#include "ui/settings/SettingsWidgets.h"
#include "ui/settings/VocabularyCard.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRadioButton>
#include <QUrl>
#include <QVBoxLayout>

namespace talvex {

using namespace settingsui;

namespace {

constexpr int fadeMilliseconds = 180;

// The page is the address the link opens and the host is only the text the user reads, so each
// pair has to change together for the link to say where it leads.
const char* const groqKeyPage = "https://console.groq.com/keys";
const char* const groqKeyHost = "console.groq.com";
const char* const geminiKeyPage = "https://aistudio.google.com/apikey";
const char* const geminiKeyHost = "aistudio.google.com";

// Starts a panel as an empty column without outer margins, since the scrolled content around it
// brings its own. The panel has no parent yet: the window's constructor gives it one once the
// build functions have returned, and from then on it is destroyed with the window.
QWidget* newPanel() {
    auto* panel = new QWidget;
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    return panel;
}

// Appends a titled card to the panel, which becomes its owner. The header is handed back only to
// callers that pass an address for it, those that need to change the subtitle later; that pointer
// is good for as long as the card lives.
SettingsCard* addCard(QWidget* panel, const QString& title, const QString& subtitle,
                      SettingsCardHeader** header = nullptr) {
    auto* card = new SettingsCard(panel);
    auto* cardHeader = new SettingsCardHeader(title, subtitle, card);
    card->contentLayout()->addWidget(cardHeader);
    panel->layout()->addWidget(card);
    if (header) {
        *header = cardHeader;
    }
    return card;
}

// "Get your key from <host>", opening the provider's key page in the desktop's browser.
QLabel* keyLink(QWidget* parent, const char* page, const char* host) {
    auto* link = new QLabel(parent);
    link->setTextFormat(Qt::RichText);
    link->setText(QStringLiteral("<a href=\"%1\">Get your key from %2</a>")
                      .arg(QString::fromLatin1(page), QString::fromLatin1(host)));
    link->setFont(captionFont(parent->font()));
    link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // With this switched on, QLabel would open the page by itself and not emit linkActivated, so
    // the handler below would not run.
    link->setOpenExternalLinks(false);
    QObject::connect(link, &QLabel::linkActivated, link,
                     [](const QString& address) { QDesktopServices::openUrl(QUrl(address)); });
    return link;
}

// A radio group with a name for assistive technology only, one button per option in order.
template <typename Option, std::size_t N>
QWidget* radioGroup(QWidget* parent, const std::array<Option, N>& options, QString (*label)(Option),
                    QButtonGroup** group) {
    auto* box = new QWidget(parent);
    box->setAccessibleName(QStringLiteral("Model"));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    *group = new QButtonGroup(box);
    // A button's id is its option's position in the array. The idClicked handlers use it to index
    // the same array, and indexOf() gives the id to look up when the form is loaded; with three
    // options the ids are 0, 1 and 2.
    for (std::size_t i = 0; i < N; ++i) {
        auto* button = new QRadioButton(label(options[i]), box);
        (*group)->addButton(button, static_cast<int>(i));
        layout->addWidget(button);
    }
    return box;
}

// Turns a stored value into its position among the options. A value that is not in the list gives
// 0, so callers land on the first option instead of an invalid index, which requires the list not
// to be empty. Among A, B and C, C gives 2 and an unknown D gives 0.
template <typename Option, std::size_t N> int indexOf(const std::array<Option, N>& options, Option value) {
    for (std::size_t i = 0; i < N; ++i) {
        if (options[i] == value) {
            return static_cast<int>(i);
        }
    }
    return 0;
}

QString inputMonitoringTitle(bool granted) {
    return granted ? QStringLiteral("Input Monitoring")
                   : QStringLiteral("Input Monitoring (restart app to detect changes)");
}

// An empty field would look like "no key": say that the stored one is still there, and how to keep it.
QString unreadableKeyPlaceholder() {
    return QStringLiteral("Stored key could not be read from the keyring; leave empty to keep it");
}

} // namespace

// Creates the controls in neutral states only. loadControls() later puts the form's values in, and
// refreshGeneralPanel() decides which rows show and what they say. Both use the member pointers
// set here without checking them, so they may run only after this function.
QWidget* SettingsView::buildGeneralPanel() {
    QWidget* panel = newPanel();
    panel->setObjectName(QStringLiteral("generalPanel"));

    // API key.
    SettingsCard* keyCard =
        addCard(panel, QStringLiteral("Groq API Key"), QStringLiteral("Your Groq API key for transcription"));
    // A first start: what to do, in one line, where the eye lands first.
    welcomeText_ = new QLabel(
        QStringLiteral("Welcome! Paste your Groq API key, choose a shortcut below, then click Save & Close."),
        keyCard);
    welcomeText_->setObjectName(QStringLiteral("welcomeText"));
    welcomeText_->setTextFormat(Qt::PlainText);
    welcomeText_->setWordWrap(true);
    keyCard->contentLayout()->addWidget(welcomeText_);
    // Stock GNOME shows no tray icons: without this the new user would wonder where the program went.
    noTrayText_ =
        new QLabel(QStringLiteral("This desktop shows no tray icon for TalvexVoice, and it needs none: "
                                  "the shortcut works anywhere, problems come as notifications, and "
                                  "starting TalvexVoice again opens this window. On GNOME the "
                                  "AppIndicator extension shows the icon."),
                   keyCard);
    noTrayText_->setObjectName(QStringLiteral("noTrayText"));
    noTrayText_->setTextFormat(Qt::PlainText);
    noTrayText_->setWordWrap(true);
    keyCard->contentLayout()->addWidget(noTrayText_);
    apiKeyField_ = new SecureKeyField(QStringLiteral("API Key"), keyCard);
    apiKeyField_->setObjectName(QStringLiteral("apiKeyField"));
    // textEdited is emitted for the user's typing but not for setText(), so loading the field
    // cannot come back here and no loading_ check is needed. The refresh updates the outline,
    // which depends on whether the typed key is blank.
    connect(apiKeyField_, &QLineEdit::textEdited, this, [this](const QString& text) {
        form_.apiKey = text;
        if (model_) {
            model_->clearErrorMessage();
        }
        refreshGeneralPanel();
    });
    keyCard->contentLayout()->addWidget(apiKeyField_);
    keyCard->contentLayout()->addWidget(keyLink(keyCard, groqKeyPage, groqKeyHost));

    // Shortcut.
    SettingsCardHeader* shortcutHeader = nullptr;
    // The subtitle starts with the wording for holding the shortcut. The header is kept because
    // the recording mode card below changes that subtitle when the mode changes.
    SettingsCard* shortcutCard = addCard(panel, QStringLiteral("Shortcut"),
                                         RecordingModeCard::shortcutSubtitle(false), &shortcutHeader);
    shortcutCard_ = shortcutCard;
    shortcutCard->setObjectName(QStringLiteral("shortcutCard"));
    recorder_ = new HotKeyRecorderField(shortcutCard);
    // The refresh is needed because the warning about the fn key is worked out from the hot key in
    // the form, not from the recorder.
    connect(recorder_, &HotKeyRecorderField::hotKeyRecorded, this, [this](const HotKey& hotKey) {
        form_.hotKey = hotKey;
        refreshGeneralPanel();
    });
    shortcutCard->contentLayout()->addWidget(recorder_, 0, Qt::AlignLeft);
    shortcutSuggestions_ =
        new ToneLabel(shortcutSuggestions(false), ToneLabel::Tone::secondary, shortcutCard);
    shortcutSuggestions_->setObjectName(QStringLiteral("shortcutSuggestions"));
    shortcutSuggestions_->setFont(captionFont(shortcutCard->font()));
    shortcutCard->contentLayout()->addWidget(shortcutSuggestions_);

    fnWarningRow_ = new QWidget(shortcutCard);
    fnWarningRow_->setObjectName(QStringLiteral("fnWarningRow"));
    auto* warningLayout = new QHBoxLayout(fnWarningRow_);
    warningLayout->setContentsMargins(0, 2, 0, 0);
    warningLayout->setSpacing(6);
    // The symbol is made as tall as a line of caption text, so it lines up with the first line of
    // the warning when that wraps.
    const int captionSize = QFontMetrics(captionFont(font())).height();
    warningLayout->addWidget(
        new SymbolView(Symbol::warningTriangle, systemYellow(), captionSize, fnWarningRow_), 0, Qt::AlignTop);
    fnWarningText_ = new QLabel(fnWarningRow_);
    fnWarningText_->setObjectName(QStringLiteral("fnWarningText"));
    // The text from fnKeyConflict() contains bold tags, which plain text would show literally.
    fnWarningText_->setTextFormat(Qt::RichText);
    fnWarningText_->setWordWrap(true);
    fnWarningText_->setFont(captionFont(font()));
    warningLayout->addWidget(fnWarningText_, 1, Qt::AlignTop);
    shortcutCard->contentLayout()->addWidget(fnWarningRow_);

    readKeyboardsCheck_ = new QCheckBox(QStringLiteral("Read keyboards directly (evdev)"), shortcutCard);
    readKeyboardsCheck_->setObjectName(QStringLiteral("readKeyboardsCheck"));
    shortcutCard->contentLayout()->addWidget(readKeyboardsCheck_);
    auto* readKeyboardsNote = new ToneLabel(
        QStringLiteral(
            "Sees every key, fn and lone modifiers too, in X11 and Wayland sessions, by reading every "
            "keystroke of your keyboards. Needs your user in the input group; applies after a restart."),
        ToneLabel::Tone::secondary, shortcutCard);
    readKeyboardsNote->setWordWrap(true);
    readKeyboardsNote->setFont(captionFont(shortcutCard->font()));
    shortcutCard->contentLayout()->addWidget(readKeyboardsNote);
    // toggled is also emitted by setChecked(), so loadControls() sets loading_ to keep its own
    // changes from being taken for the user's.
    connect(readKeyboardsCheck_, &QCheckBox::toggled, this, [this](bool on) {
        if (!loading_) {
            form_.readKeyboardsDirectly = on;
        }
    });

    // The card writes into form_ directly and is given the shortcut card's header, so that card
    // has to be built first.
    recordingModeCard_ = new RecordingModeCard(form_, shortcutHeader, panel);
    panel->layout()->addWidget(recordingModeCard_);

    // Permissions.
    SettingsCard* permissionsCard =
        addCard(panel, QStringLiteral("Permissions"), QString(), &permissionsHeader_);
    // The permission rows start as not granted; the first refresh replaces that with what the
    // model reports.
    microphoneRow_ = new PermissionRow(QStringLiteral("Microphone"), false, permissionsCard);
    microphoneRow_->setObjectName(QStringLiteral("microphoneRow"));
    accessibilityRow_ = new PermissionRow(QStringLiteral("Accessibility"), false, permissionsCard);
    accessibilityRow_->setObjectName(QStringLiteral("accessibilityRow"));
    permissionsCard->contentLayout()->addWidget(microphoneRow_);
    permissionsCard->contentLayout()->addWidget(accessibilityRow_);
    // This permission gets a row of its own so that the restart button can stand beside it. The
    // stretch between them keeps the button at the right edge.
    auto* inputRow = new QWidget(permissionsCard);
    auto* inputLayout = new QHBoxLayout(inputRow);
    inputLayout->setContentsMargins(0, 0, 0, 0);
    inputMonitoringRow_ = new PermissionRow(inputMonitoringTitle(false), false, inputRow);
    inputMonitoringRow_->setObjectName(QStringLiteral("inputMonitoringRow"));
    inputLayout->addWidget(inputMonitoringRow_);
    inputLayout->addStretch(1);
    restartButton_ = new QPushButton(QStringLiteral("Restart App"), inputRow);
    restartButton_->setObjectName(QStringLiteral("restartButton"));
    restartButton_->setAutoDefault(false);
    restartButton_->setFont(captionFont(font()));
    connect(restartButton_, &QPushButton::clicked, this, [] { SettingsView::restartApp(); });
    inputLayout->addWidget(restartButton_);
    permissionsCard->contentLayout()->addWidget(inputRow);
    inputMonitoringGuidance_ = new ToneLabel(QString(), ToneLabel::Tone::secondary, permissionsCard);
    inputMonitoringGuidance_->setObjectName(QStringLiteral("inputMonitoringGuidance"));
    inputMonitoringGuidance_->setWordWrap(true);
    inputMonitoringGuidance_->setFont(captionFont(font()));
    permissionsCard->contentLayout()->addWidget(inputMonitoringGuidance_);

    historyCard_ = new HistoryCard(form_, panel);
    panel->layout()->addWidget(historyCard_);
    return panel;
}

QWidget* SettingsView::buildTranscriptionPanel() {
    QWidget* panel = newPanel();
    panel->setObjectName(QStringLiteral("transcriptionPanel"));

    SettingsCard* modelCard =
        addCard(panel, QStringLiteral("Model"), QStringLiteral("Choose the transcription model"));
    modelCard->contentLayout()->addWidget(radioGroup(modelCard, transcriptionModels::all(),
                                                     &transcriptionModels::label, &transcriptionModelGroup_));
    transcriptionModelGroup_->setObjectName(QStringLiteral("transcriptionModelGroup"));
    // idClicked answers clicks only, not the setChecked() call in loadControls(), so this handler
    // needs no guard. The id is the option's position, as assigned in radioGroup().
    connect(transcriptionModelGroup_, &QButtonGroup::idClicked, this,
            [this](int id) { form_.transcriptionModel = transcriptionModels::all()[std::size_t(id)]; });

    SettingsCard* languageCard =
        addCard(panel, QStringLiteral("Language"), QStringLiteral("Select your dictation language"));
    auto* pickerRow = new QWidget(languageCard);
    auto* pickerLayout = new QHBoxLayout(pickerRow);
    pickerLayout->setContentsMargins(0, 0, 0, 0);
    auto* pickerLabel = new QLabel(QStringLiteral("Language"), pickerRow);
    languagePicker_ = new AccessibleComboBox(pickerRow);
    languagePicker_->setObjectName(QStringLiteral("languagePicker"));
    languagePicker_->setAccessibleName(QStringLiteral("Language"));
    languagePicker_->setMaxVisibleItems(16);
    // Items are added in the order of the language array, so a picker index is also an array
    // index. The handler below and loadControls() both depend on that; sorting the picker by name
    // would select the wrong languages.
    for (LanguageOption language : languages::all()) {
        languagePicker_->addItem(languages::displayName(language));
    }
    pickerLabel->setBuddy(languagePicker_);
    pickerLayout->addWidget(pickerLabel);
    pickerLayout->addWidget(languagePicker_, 1);
    languageCard->contentLayout()->addWidget(pickerRow);
    // The signal also comes when code changes the selection, and with -1 when nothing is selected.
    // The range check keeps such an index from reaching the array.
    connect(languagePicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (!loading_ && index >= 0 && index < languages::count) {
            form_.language = languages::all()[std::size_t(index)];
        }
    });

    // The model is dereferenced without the null check used elsewhere, because this runs within
    // the window's constructor, where model_ has just been set from a reference.
    microphoneCard_ = new MicrophoneCard(*model_, form_, panel);
    panel->layout()->addWidget(microphoneCard_);
    vocabularyCard_ = new VocabularyCard(form_, panel);
    panel->layout()->addWidget(vocabularyCard_);
    endpointCard_ = new EndpointCard(form_, panel);
    panel->layout()->addWidget(endpointCard_);
    replacementsCard_ = new ReplacementsCard(form_, panel);
    panel->layout()->addWidget(replacementsCard_);
    return panel;
}

// Builds all the cards for both providers at once. Which of them show is left to
// refreshPostProcessingPanel(), so switching the provider back and forth keeps what was typed in
// the hidden ones.
QWidget* SettingsView::buildPostProcessingPanel() {
    QWidget* panel = newPanel();
    panel->setObjectName(QStringLiteral("postProcessingPanel"));

    SettingsCard* mainCard = addCard(panel, QStringLiteral("Post-Processing"),
                                     QStringLiteral("Run transcriptions through an LLM"));
    postProcessingCheck_ = new QCheckBox(QStringLiteral("Enable Post-Processing"), mainCard);
    postProcessingCheck_->setObjectName(QStringLiteral("postProcessingCheck"));
    useGeminiCheck_ =
        new QCheckBox(QStringLiteral("Use Gemini instead of Groq for post-processing"), mainCard);
    useGeminiCheck_->setObjectName(QStringLiteral("useGeminiCheck"));
    mainCard->contentLayout()->addWidget(postProcessingCheck_);
    mainCard->contentLayout()->addWidget(useGeminiCheck_);
    // The form is changed before the refresh, since the refresh reads the form and not the check
    // box. Only a change by the user fades the cards; during loading the guard skips both steps.
    connect(postProcessingCheck_, &QCheckBox::toggled, this, [this](bool on) {
        if (!loading_) {
            form_.postProcessingEnabled = on;
            refreshPostProcessingPanel(true);
        }
    });
    connect(useGeminiCheck_, &QCheckBox::toggled, this, [this](bool on) {
        if (!loading_) {
            form_.useGemini = on;
            refreshPostProcessingPanel(true);
        }
    });

    geminiCard_ = addCard(panel, QStringLiteral("Gemini API Key"),
                          QStringLiteral("Required for Gemini post-processing (model: "
                                         "gemini-3.1-flash-lite-preview)"));
    geminiCard_->setObjectName(QStringLiteral("geminiCard"));
    geminiKeyField_ = new SecureKeyField(QStringLiteral("Gemini API Key"), geminiCard_);
    geminiKeyField_->setObjectName(QStringLiteral("geminiKeyField"));
    // Typing a key changes only the field's outline, not which cards show, so there is nothing to
    // animate.
    connect(geminiKeyField_, &QLineEdit::textEdited, this, [this](const QString& text) {
        form_.geminiApiKey = text;
        refreshPostProcessingPanel(false);
    });
    geminiCard_->contentLayout()->addWidget(geminiKeyField_);
    geminiCard_->contentLayout()->addWidget(keyLink(geminiCard_, geminiKeyPage, geminiKeyHost));

    postProcessingModelCard_ =
        addCard(panel, QStringLiteral("Model"), QStringLiteral("LLM model for post-processing"));
    postProcessingModelCard_->setObjectName(QStringLiteral("postProcessingModelCard"));
    postProcessingModelCard_->contentLayout()->addWidget(
        radioGroup(postProcessingModelCard_, postProcessingModels::all(), &postProcessingModels::label,
                   &postProcessingModelGroup_));
    postProcessingModelGroup_->setObjectName(QStringLiteral("postProcessingModelGroup"));
    connect(postProcessingModelGroup_, &QButtonGroup::idClicked, this,
            [this](int id) { form_.postProcessingModel = postProcessingModels::all()[std::size_t(id)]; });

    systemPromptCard_ =
        addCard(panel, QStringLiteral("System Prompt"), QStringLiteral("Instructions for the LLM"));
    systemPromptCard_->setObjectName(QStringLiteral("systemPromptCard"));
    systemPromptEditor_ = new QPlainTextEdit(systemPromptCard_);
    systemPromptEditor_->setObjectName(QStringLiteral("systemPromptEditor"));
    systemPromptEditor_->setAccessibleName(QStringLiteral("System Prompt"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The editor takes the window's text size with the system's fixed-width family. pointSizeF()
    // is -1 for a font sized in pixels, and then the fixed font keeps its own size: a window font
    // of 11 points gives 11, one of 14 pixels leaves the system's value.
    mono.setPointSizeF(font().pointSizeF() > 0 ? font().pointSizeF() : mono.pointSizeF());
    systemPromptEditor_->setFont(mono);
    systemPromptEditor_->setFrameShape(QFrame::NoFrame);
    // Without this, Tab would type a tab character and keyboard users could not move on from the
    // editor.
    systemPromptEditor_->setTabChangesFocus(true);
    auto* promptFrame = new OutlineFrame(systemPromptEditor_, systemPromptCard_);
    promptFrame->setFixedHeight(120);
    systemPromptCard_->contentLayout()->addWidget(promptFrame);
    connect(systemPromptEditor_, &QPlainTextEdit::textChanged, this, [this] {
        // Only the user's edits reach the form, so an untouched prompt is saved exactly as stored.
        if (!loading_) {
            form_.postProcessingSystemPrompt = systemPromptEditor_->toPlainText();
        }
    });
    return panel;
}

// Copies the form into all the controls, with loading_ set so that their change signals neither
// write back to the form nor start fades. Visibility, outlines and warnings are not touched here,
// so callers follow it with refresh(). The cards with a load() of their own read the same form.
void SettingsView::loadControls() {
    loading_ = true;
    apiKeyField_->setText(form_.apiKey);
    recorder_->setHotKey(form_.hotKey);
    recordingModeCard_->load();
    historyCard_->load();
    microphoneCard_->load();
    // A stored model that is not among the options shows as the first one, while the form keeps
    // the stored value until the user clicks a button. The group is exclusive, so checking one
    // button clears the others.
    transcriptionModelGroup_->button(indexOf(transcriptionModels::all(), form_.transcriptionModel))
        ->setChecked(true);
    languagePicker_->setCurrentIndex(indexOf(languages::all(), form_.language));
    vocabularyCard_->load();
    replacementsCard_->load();
    endpointCard_->load();
    postProcessingCheck_->setChecked(form_.postProcessingEnabled);
    readKeyboardsCheck_->setChecked(form_.readKeyboardsDirectly);
    useGeminiCheck_->setChecked(form_.useGemini);
    geminiKeyField_->setText(form_.geminiApiKey);
    postProcessingModelGroup_->button(indexOf(postProcessingModels::all(), form_.postProcessingModel))
        ->setChecked(true);
    // The editor may hand text back with different line ends than it was given, \r\n becoming \n
    // for example, which is why this change must not be copied into the form.
    systemPromptEditor_->setPlainText(form_.postProcessingSystemPrompt);
    loading_ = false;
}

// Brings everything on the panel that depends on more than one value up to date. It reads the form
// for what the user has entered and the model for what is stored and permitted, and it changes
// neither, so it can be called after any event and any number of times.
void SettingsView::refreshGeneralPanel() {
    const bool granted = allPermissionsGranted();
    const bool groqUnreadable = model_ && model_->settings().apiKeyUnreadable();
    apiKeyField_->setPlaceholderText(groqUnreadable ? unreadableKeyPlaceholder() : QStringLiteral("API Key"));
    // The outline points at the key as the next thing to fill in, so it waits until the
    // permissions are given. A key of spaces counts as blank, and an unreadable stored key does
    // not count as missing.
    apiKeyField_->setOutlined(granted && form_.apiKey.trimmed().isEmpty() && !groqUnreadable);

    // This looks at the stored key, not the typed one, so the welcome stays while the user types
    // and goes once a key has been saved.
    welcomeText_->setVisible(model_ && model_->settings().apiKey.trimmed().isEmpty() &&
                             !model_->settings().apiKeyUnreadable());
    // isHidden() reports only whether the label itself was hidden. isVisible() would also be false
    // while the window is closed or another tab is selected, and the note would then be dropped by
    // mistake.
    noTrayText_->setVisible(!welcomeText_->isHidden() && !trayHostPresent_);

    // A keyboard that reports fn can come and go.
    shortcutSuggestions_->setText(
        model_ ? shortcutSuggestions(model_->canObserveFnKey(), model_->defaultHotKey())
               : shortcutSuggestions(false));
    // Without a conflict the optional is empty, which both hides the row and clears its text.
    const std::optional<QString> conflict = fnKeyConflict();
    fnWarningRow_->setVisible(conflict.has_value());
    fnWarningText_->setText(conflict.value_or(QString()));

    permissionsHeader_->setSubtitle(
        granted ? QString() : QStringLiteral("All permissions are required to use TalvexVoice"));
    // Without a model each permission counts as not granted, the same answer
    // allPermissionsGranted() gives.
    const bool microphone = model_ && model_->hasMicrophonePermission();
    const bool accessibility = model_ && model_->hasAccessibilityPermission();
    const bool inputMonitoring = model_ && model_->hasInputMonitoringPermission();
    microphoneRow_->set(QStringLiteral("Microphone"), microphone);
    accessibilityRow_->set(QStringLiteral("Accessibility"), accessibility);
    inputMonitoringRow_->set(inputMonitoringTitle(inputMonitoring), inputMonitoring);
    restartButton_->setVisible(!inputMonitoring);
    // An empty guidance hides the label as well, so that it leaves no gap in the card.
    const QString guidance = model_ ? model_->inputMonitoringGuidance() : QString();
    inputMonitoringGuidance_->setText(guidance);
    inputMonitoringGuidance_->setVisible(!guidance.isEmpty());
}

// Derives the visible cards from two switches. With post-processing off, all three are hidden; on
// with Gemini, the key and prompt cards show; on without it, the model and prompt cards do. The
// Gemini choice stays in the form while post-processing is off, so turning that on again restores
// the same cards.
void SettingsView::refreshPostProcessingPanel(bool animate) {
    const bool enabled = form_.postProcessingEnabled;
    useGeminiCheck_->setVisible(enabled);
    setCardShown(geminiCard_, enabled && form_.useGemini, animate);
    setCardShown(postProcessingModelCard_, enabled && !form_.useGemini, animate);
    setCardShown(systemPromptCard_, enabled, animate);
    const bool geminiUnreadable = model_ && model_->settings().geminiApiKeyUnreadable();
    geminiKeyField_->setPlaceholderText(geminiUnreadable ? unreadableKeyPlaceholder()
                                                         : QStringLiteral("Gemini API Key"));
    // Unlike the key on the General panel, this outline does not wait for the permissions.
    geminiKeyField_->setOutlined(form_.geminiApiKey.trimmed().isEmpty() && !geminiUnreadable);
}

// Shows or hides a card, fading it when asked and when the window can be seen. The state the card
// is heading for is kept in its "shown" property, so repeated calls with the same state do
// nothing.
void SettingsView::setCardShown(QWidget* card, bool shown, bool animate) {
    const QVariant current = card->property("shown");
    // The property is compared rather than the visibility, because a card that is fading out is
    // still visible. A plain refresh in the middle of a fade therefore returns here and lets it
    // finish. On the first call the property is not yet valid, so the state is always applied.
    if (current.isValid() && current.toBool() == shown) {
        return;
    }
    card->setProperty("shown", shown);
    // A fade still running is replaced by this one.
    for (auto* running :
         card->findChildren<QPropertyAnimation*>(QStringLiteral("fade"), Qt::FindDirectChildrenOnly)) {
        // deleteLater() leaves the old animation a child of the card until the event loop runs.
        // Without its name, another call before then does not find it again.
        running->setObjectName(QString());
        // The old fade's finish handler would remove the new fade's effect and set the visibility
        // the old one was heading for, so it is cut off before the stop.
        running->disconnect(card);
        running->stop();
        running->deleteLater();
    }
    // A change without a fade also clears the effect, since an interrupted fade would otherwise
    // leave the card half transparent.
    if (!animate || !isVisible()) {
        card->setGraphicsEffect(nullptr);
        card->setVisible(shown);
        return;
    }
    auto* effect = new QGraphicsOpacityEffect(card);
    // The opening opacity is set before the card becomes visible, so a card fading in does not
    // flash at full strength first. A fade that replaces another starts from this end value too,
    // not from where the old one stood.
    effect->setOpacity(shown ? 0.0 : 1.0);
    card->setGraphicsEffect(effect);
    // Needed in both directions: a card fading out keeps its place in the layout until the fade
    // ends, and only the finish handler hides it.
    card->setVisible(true);
    // The card is the parent so that the search above, which looks at direct children only, can
    // find the animation by its name.
    auto* fade = new QPropertyAnimation(effect, "opacity", card);
    fade->setObjectName(QStringLiteral("fade"));
    fade->setDuration(fadeMilliseconds);
    fade->setStartValue(shown ? 0.0 : 1.0);
    fade->setEndValue(shown ? 1.0 : 0.0);
    // Removing the effect deletes it and lets the card paint normally again. The animation is
    // still emitting this signal, so it is deleted later rather than at once.
    connect(fade, &QPropertyAnimation::finished, card, [card, fade, shown] {
        card->setGraphicsEffect(nullptr);
        card->setVisible(shown);
        fade->deleteLater();
    });
    fade->start();
}

} // namespace talvex
