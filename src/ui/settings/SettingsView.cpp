/*
 * Builds the settings window: a sidebar of tabs, a scrolled column holding one panel per tab, and
 * a footer with status rows and buttons. The user edits form_, a copy of the model's settings
 * taken when the window is first shown, and only submit() hands it back to the model. Signals from
 * the model lead to refresh(), which works out visibility, texts and enabled states again from the
 * model and the form. Tab buttons and panels are held in arrays that share the index of
 * settingsTabs::all.
 */
#include "ui/settings/SettingsView.h"

#include "ui/common/AccessibleWindows.h"
#include "ui/common/BusySpinner.h"

#include "app/AppModel.h"
#include "ui/settings/AppRelaunch.h"
#include "ui/settings/HotKeyRecorderField.h"
#include "ui/settings/SettingsWidgets.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace talvex {

using namespace settingsui;

namespace settingsTabs {

// These names become part of the sidebar buttons' object names, such as tab_general, so they are
// separate from the titles the user reads. A value outside the enum gives an empty string.
QString rawValue(SettingsTab tab) {
    switch (tab) {
    case SettingsTab::general:
        return QStringLiteral("general");
    case SettingsTab::transcription:
        return QStringLiteral("transcription");
    case SettingsTab::postProcessing:
        return QStringLiteral("postProcessing");
    }
    return {};
}

QString title(SettingsTab tab) {
    switch (tab) {
    case SettingsTab::general:
        return QStringLiteral("General");
    case SettingsTab::transcription:
        return QStringLiteral("Transcription");
    case SettingsTab::postProcessing:
        return QStringLiteral("Post-Processing");
    }
    return {};
}

} // namespace settingsTabs

namespace {

Symbol symbolOf(SettingsTab tab) {
    switch (tab) {
    case SettingsTab::general:
        return Symbol::gear;
    case SettingsTab::transcription:
        return Symbol::waveform;
    case SettingsTab::postProcessing:
        return Symbol::sparkles;
    }
    return Symbol::gear;
}

// The status rows of the footer: a symbol and a caption text.
QWidget* statusRow(QWidget* parent, QWidget* leading, ToneLabel* text) {
    // The symbol and text arrive with another parent; adding them to this layout moves them into
    // the row, so hiding the row hides both.
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(leading, 0, Qt::AlignTop);
    text->setFont(captionFont(row->font()));
    text->setWordWrap(true);
    // Messages are shown literally, even when they contain something that looks like markup.
    text->setTextFormat(Qt::PlainText);
    layout->addWidget(text, 1);
    return row;
}

} // namespace

// The order matters: the sidebar and panels must exist before selectTab() touches them, and the
// footer before refresh() does. The model is stored before the body runs because one of the panels
// needs it while being built.
SettingsView::SettingsView(AppModel& model, QWidget* parent) : QWidget(parent), model_(&model) {
    // Read as a window named after its title (before its accessible interface is first made).
    accessibility::install();
    setObjectName(QStringLiteral("settingsView"));
    setWindowTitle(windowTitleText());
    setFixedSize(750, 550);

    auto* body = new QHBoxLayout(this);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    body->addWidget(buildSidebar());
    body->addWidget(new Divider(Qt::Vertical, this));

    auto* column = new QWidget(this);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(0);

    scrollArea_ = new QScrollArea(column);
    scrollArea_->setObjectName(QStringLiteral("contentScrollArea"));
    scrollArea_->setFrameShape(QFrame::NoFrame);
    scrollArea_->setWidgetResizable(true);
    scrollArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scrollArea_->setBackgroundRole(QPalette::Window);
    auto* content = new QWidget(scrollArea_);
    content->setBackgroundRole(QPalette::Window);
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(24, 24, 24, 24);
    contentLayout->setSpacing(16);
    // Must follow the order of settingsTabs::all, because selectTab() shows the panel with the
    // same index as the tab.
    panels_ = {buildGeneralPanel(), buildTranscriptionPanel(), buildPostProcessingPanel()};
    for (QWidget* panel : panels_) {
        panel->setParent(content);
        contentLayout->addWidget(panel);
    }
    // The stretch takes up spare height, so a short panel stays at the top instead of spreading
    // its cards.
    contentLayout->addStretch(1);
    scrollArea_->setWidget(content);
    scrollArea_->viewport()->setBackgroundRole(QPalette::Window);

    columnLayout->addWidget(scrollArea_, 1);
    columnLayout->addWidget(new Divider(Qt::Horizontal, column));
    columnLayout->addWidget(buildFooter());
    body->addWidget(column, 1);

    // Every observable field of the model can change what the window shows.
    connect(&model, &AppModel::errorMessageChanged, this, &SettingsView::refresh);
    connect(&model, &AppModel::isValidatingKeyChanged, this, &SettingsView::refresh);
    connect(&model, &AppModel::hasMicrophonePermissionChanged, this, &SettingsView::refresh);
    connect(&model, &AppModel::hasAccessibilityPermissionChanged, this, &SettingsView::refresh);
    connect(&model, &AppModel::hasInputMonitoringPermissionChanged, this, &SettingsView::refresh);
    // Keys are adopted first so that the refresh already sees them in the form and does not
    // outline a field that has just been filled.
    connect(&model, &AppModel::changed, this, [this] {
        adoptKeysThatBecameReadable();
        refresh();
    });

    selectTab(SettingsTab::general);
    // The controls show the form as it was constructed for now; appear() loads the stored settings
    // at the first showing.
    loadControls();
    refresh();
}

SettingsView::~SettingsView() = default;

QWidget* SettingsView::buildSidebar() {
    auto* sidebar = new QWidget(this);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setFixedWidth(180);
    sidebar->setAutoFillBackground(true);
    sidebar->setBackgroundRole(QPalette::Window);
    auto* layout = new QVBoxLayout(sidebar);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);

    auto* heading = new ToneLabel(QStringLiteral("SETTINGS"), ToneLabel::Tone::secondary, sidebar);
    QFont headingFont = captionFont(sidebar->font());
    headingFont.setWeight(QFont::DemiBold);
    heading->setFont(headingFont);
    heading->setContentsMargins(12, 12, 12, 4);
    layout->addWidget(heading);

    for (std::size_t i = 0; i < settingsTabs::all.size(); ++i) {
        const SettingsTab tab = settingsTabs::all[i];
        auto* button = new SidebarTabButton(symbolOf(tab), settingsTabs::title(tab), sidebar);
        button->setObjectName(QStringLiteral("tab_") + settingsTabs::rawValue(tab));
        // The tab is captured by value, since the loop variable is gone by the time the button is
        // clicked.
        connect(button, &QAbstractButton::clicked, this, [this, tab] { selectTab(tab); });
        auto* holder = new QHBoxLayout;
        holder->setContentsMargins(8, 0, 8, 0);
        holder->addWidget(button);
        layout->addLayout(holder);
        tabButtons_[i] = button;
    }
    layout->addStretch(1);
    return sidebar;
}

// Creates all the status rows and buttons together; refreshFooter() then picks the ones that fit
// the current state, so no caller shows or hides them directly.
QWidget* SettingsView::buildFooter() {
    auto* footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("footer"));
    auto* layout = new QHBoxLayout(footer);
    layout->setContentsMargins(24, 12, 24, 12);

    auto* status = new QWidget(footer);
    auto* statusLayout = new QVBoxLayout(status);
    statusLayout->setContentsMargins(0, 0, 0, 0);

    auto* validatingText =
        new ToneLabel(QStringLiteral("Validating key..."), ToneLabel::Tone::secondary, footer);
    validatingText->setObjectName(QStringLiteral("validatingText"));
    validatingRow_ = statusRow(status, new BusySpinner(footer), validatingText);
    validatingRow_->setObjectName(QStringLiteral("validatingRow"));

    errorText_ = new ToneLabel(QString(), ToneLabel::Tone::red, footer);
    errorText_->setObjectName(QStringLiteral("errorText"));
    errorRow_ =
        statusRow(status, new SymbolView(Symbol::warningTriangle, systemRed(), 14, footer), errorText_);
    errorRow_->setObjectName(QStringLiteral("errorRow"));

    auto* gateText =
        new ToneLabel(QStringLiteral("All permissions must be granted before you can use TalvexVoice."),
                      ToneLabel::Tone::secondary, footer);
    gateText->setObjectName(QStringLiteral("gateText"));
    gateRow_ =
        statusRow(status, new SymbolView(Symbol::warningTriangle, systemYellow(), 14, footer), gateText);
    gateRow_->setObjectName(QStringLiteral("gateRow"));

    statusLayout->addWidget(validatingRow_);
    statusLayout->addWidget(errorRow_);
    statusLayout->addWidget(gateRow_);
    layout->addWidget(status, 1);
    layout->addSpacing(12);

    saveButton_ = new QPushButton(QStringLiteral("Save"), footer);
    saveButton_->setObjectName(QStringLiteral("saveButton"));
    saveButton_->setAutoDefault(false);
    connect(saveButton_, &QPushButton::clicked, this, &SettingsView::save);

    saveAndCloseButton_ = new ProminentButton(QStringLiteral("Save & Close"), footer);
    saveAndCloseButton_->setObjectName(QStringLiteral("saveAndCloseButton"));
    connect(saveAndCloseButton_, &QAbstractButton::clicked, this, &SettingsView::saveAndClose);

    grantButton_ = new ProminentButton(QString(), footer);
    grantButton_->setObjectName(QStringLiteral("grantButton"));
    connect(grantButton_, &QAbstractButton::clicked, this, [this] {
        if (model_) {
            model_->requestPermissions();
        }
    });

    layout->addWidget(saveButton_, 0, Qt::AlignVCenter);
    layout->addWidget(saveAndCloseButton_, 0, Qt::AlignVCenter);
    layout->addWidget(grantButton_, 0, Qt::AlignVCenter);
    return footer;
}

void SettingsView::selectTab(SettingsTab tab) {
    selectedTab_ = tab;
    // The scrolling area is a stop of the Tab key: named after the panel it shows.
    scrollArea_->setAccessibleName(settingsTabs::title(tab));
    for (std::size_t i = 0; i < settingsTabs::all.size(); ++i) {
        const bool selected = settingsTabs::all[i] == tab;
        tabButtons_[i]->setChecked(selected);
        panels_[i]->setVisible(selected);
    }
    // The panels share one scroll area, so without this a new tab would open at the position where
    // the last one was left.
    scrollArea_->verticalScrollBar()->setValue(0);
}

// Runs once, at the first showing. A window that is hidden and shown again keeps its unsaved
// edits, because the form is not copied a second time.
void SettingsView::appear() {
    if (appeared_ || !model_) {
        return;
    }
    appeared_ = true;
    const UserSettings& stored = model_->settings();
    // The form is assigned in place, so the cards holding a reference to it see the new values
    // once loadControls() runs.
    form_ = stored;
    keysShownUnreadable_ = {stored.apiKeyUnreadable(), stored.geminiApiKeyUnreadable()};
    // An empty stored prompt is replaced in the form only. The default reaches the settings when
    // the user saves.
    if (stored.postProcessingSystemPrompt.isEmpty()) {
        form_.postProcessingSystemPrompt = defaultSystemPrompt;
    }
    loadControls();
    model_->clearErrorMessage();
    model_->refreshPermissions();
    refresh();
}

void SettingsView::adoptKeysThatBecameReadable() {
    if (!appeared_ || !model_) {
        return;
    }
    // A field left empty because its key could not be read takes the key once the keyring gives it;
    // what the user typed meanwhile stays.
    const UserSettings& stored = model_->settings();
    loading_ = true;
    // All three conditions are needed. A key unreadable at opening and readable now fills an empty
    // field; a typed "abc" is kept; and a readable key the user has cleared stays cleared, because
    // its flag was never set.
    if (keysShownUnreadable_[0] && !stored.apiKeyUnreadable() && form_.apiKey.isEmpty()) {
        form_.apiKey = stored.apiKey;
        apiKeyField_->setText(form_.apiKey);
    }
    if (keysShownUnreadable_[1] && !stored.geminiApiKeyUnreadable() && form_.geminiApiKey.isEmpty()) {
        form_.geminiApiKey = stored.geminiApiKey;
        geminiKeyField_->setText(form_.geminiApiKey);
    }
    loading_ = false;
    // The flags follow the latest state, so a key that becomes unreadable later can be adopted
    // when it returns.
    keysShownUnreadable_ = {stored.apiKeyUnreadable(), stored.geminiApiKeyUnreadable()};
}

void SettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    appear();
}

void SettingsView::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    // closing() is sent only when the close goes through, not when the event was refused.
    if (event->isAccepted()) {
        emit closing();
    }
}

bool SettingsView::allPermissionsGranted() const {
    return model_ && model_->hasMicrophonePermission() && model_->hasAccessibilityPermission() &&
           model_->hasInputMonitoringPermission();
}

int SettingsView::permissionsGrantedCount() const {
    if (!model_) {
        return 0;
    }
    // A bool converts to 0 or 1, so two permissions granted and one missing give 2.
    return int(model_->hasMicrophonePermission()) + int(model_->hasAccessibilityPermission()) +
           int(model_->hasInputMonitoringPermission());
}

// Gives the warning only when the form's shortcut is the fn key and the model cannot observe it.
// Without a model there is no answer yet, so no warning either.
std::optional<QString> SettingsView::fnKeyConflict() const {
    if (!form_.hotKey.isFnKey || !model_ || model_->canObserveFnKey()) {
        return std::nullopt;
    }
    return QStringLiteral(
        "The fn key does not reach programs on this desktop, so it cannot work as a "
        "shortcut. Choose a different shortcut, for example <b>Ctrl+Super</b> or <b>Ctrl+Alt</b>.");
}

QString SettingsView::shortcutSuggestions(bool fnObservable, const HotKey& defaultHotKey) {
    QStringList suggestions;
    if (fnObservable) {
        suggestions << QStringLiteral("fn");
    }
    // Held alone, neither pair means anything to the common desktops; Alt and Super alone do (menus,
    // launchers). A desktop's portal binds no modifiers alone: the same pairs with the default's key.
    HotKey controlSuper = HotKey::controlSuper();
    HotKey controlAlt{0, carbon::control | carbon::option, false, true};
    // A default with an ordinary key lends that key to both pairs: if it were Ctrl+Alt+Space, they
    // would become Ctrl+Super+Space and Ctrl+Alt+Space. A default of modifiers alone, or fn,
    // leaves them as they are.
    if (!defaultHotKey.isModifierOnly && !defaultHotKey.isFnKey) {
        // The loop goes through pointers so that it changes the two variables themselves; the list
        // in the next loop copies them afterwards.
        for (HotKey* pair : {&controlSuper, &controlAlt}) {
            pair->keyCode = defaultHotKey.keyCode;
            pair->isModifierOnly = false;
        }
    }
    for (const HotKey& hotKey : {controlSuper, controlAlt}) {
        suggestions << hotKey.keyCapNames();
    }
    return QStringLiteral("Suggested hotkeys: ") + suggestions.join(QStringLiteral(", "));
}

void SettingsView::setTrayHostPresent(bool present) {
    trayHostPresent_ = present;
    refreshGeneralPanel();
}

void SettingsView::showShortcutCard() {
    // The tab comes first, because selecting it shows the card's panel and scrolls to the top,
    // which would undo the scrolling below.
    selectTab(SettingsTab::general);
    // The layout must have placed the card before the area can scroll to it.
    if (QWidget* content = scrollArea_->widget()) {
        content->layout()->activate();
    }
    scrollArea_->ensureWidgetVisible(shortcutCard_, 0, 24);
    recorder_->setFocus(Qt::OtherFocusReason);
}

void SettingsView::restartApp() {
    relaunch::restartApp();
}

void SettingsView::save() {
    submit(false);
}

void SettingsView::saveAndClose() {
    submit(true);
}

void SettingsView::submit(bool closeOnSuccess) {
    if (!model_) {
        return;
    }
    // The answer may come after the window has been destroyed; the guarded pointer is then null
    // and nothing is emitted. If saving fails the window stays open.
    QPointer<SettingsView> self(this);
    model_->validateAndSaveAPIKey(form_, [self, closeOnSuccess](bool saved) {
        // Only the window that asked is closed, and only while it is open.
        if (saved && closeOnSuccess && self) {
            emit self->closeRequested();
        }
    });
}

void SettingsView::refresh() {
    refreshFooter();
    refreshGeneralPanel();
    // Model changes apply without a fade; only the two check boxes on that panel ask for one.
    refreshPostProcessingPanel(false);
}

// Shows one situation at a time. Missing permissions win and leave only the gate text and the
// grant button; then a running validation shows its spinner; an error message appears only when
// neither applies.
void SettingsView::refreshFooter() {
    const bool granted = allPermissionsGranted();
    const bool validating = model_ && model_->isValidatingKey();
    const bool hasMessage = model_ && model_->hasErrorMessage();
    validatingRow_->setVisible(granted && validating);
    errorRow_->setVisible(granted && !validating && hasMessage);
    errorText_->setText(hasMessage ? model_->errorMessage() : QString());
    gateRow_->setVisible(!granted);
    saveButton_->setVisible(granted);
    saveAndCloseButton_->setVisible(granted);
    // Both buttons are disabled during validation, so a second save cannot be started from here
    // while one is running.
    saveButton_->setEnabled(!validating);
    saveAndCloseButton_->setEnabled(!validating);
    grantButton_->setVisible(!granted);
    grantButton_->setText(QStringLiteral("Grant Permissions (") + QString::number(permissionsGrantedCount()) +
                          QStringLiteral(" of 3 given)"));
    // The count changes the text, so the layout is told to ask for the button's size again.
    grantButton_->updateGeometry();
}

} // namespace talvex
