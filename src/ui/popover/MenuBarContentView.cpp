#include "ui/popover/MenuBarContentView.h"

#include "app/AppModel.h"
#include "app/ShortcutHints.h"
#include "ui/common/AccessibleComboBox.h"
#include "ui/common/BusySpinner.h"
#include "ui/common/Palette.h"
#include "ui/popover/HistorySection.h"
#include "ui/popover/PopoverWidgets.h"

#include <QClipboard>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace talvex {

namespace {

QWidget* row(QWidget* parent, QHBoxLayout*& layout, int spacing = -1) {
    auto* widget = new QWidget(parent);
    layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    if (spacing >= 0) {
        layout->setSpacing(spacing);
    }
    return widget;
}

} // namespace

MenuBarContentView::MenuBarContentView(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model), quitHandler_([] { QCoreApplication::quit(); }) {
    setObjectName(QStringLiteral("MenuBarContentView"));
    setFixedWidth(fixedWidth);
    buildRows();

    // Every announcement of the model leads to a fresh reading. The level is left out: the popover does not
    // show it, and it changes tens of times a second while recording.
    const auto reread = [this] { refresh(); };
    connect(&model_, &AppModel::isDictatingChanged, this, reread);
    connect(&model_, &AppModel::isTranscribingChanged, this, reread);
    connect(&model_, &AppModel::errorMessageChanged, this, reread);
    connect(&model_, &AppModel::isValidatingKeyChanged, this, reread);
    connect(&model_, &AppModel::canRetryChanged, this, reread);
    connect(&model_, &AppModel::undeliveredTextChanged, this, reread);
    connect(&model_, &AppModel::hasMicrophonePermissionChanged, this, reread);
    connect(&model_, &AppModel::hasAccessibilityPermissionChanged, this, reread);
    connect(&model_, &AppModel::hasInputMonitoringPermissionChanged, this, reread);
    connect(&model_, &AppModel::hasUsableShortcutChanged, this, reread);
    connect(&model_, &AppModel::changed, this, reread);
    connect(&model_.history(), &DictationHistory::changed, this, reread);
    refresh();
}

MenuBarContentView::~MenuBarContentView() = default;

void MenuBarContentView::setQuitHandler(std::function<void()> handler) {
    quitHandler_ = std::move(handler);
}

void MenuBarContentView::buildRows() {
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(padding, padding, padding, padding);
    stack->setSpacing(rowSpacing);
    const QFont caption = popoverCaptionFont(font());
    QHBoxLayout* layout = nullptr;

    // 1. Status: exactly one of three rows is shown.
    recordingRow_ = row(this, layout);
    layout->addWidget(new MicrophoneGlyph(uistyle::systemRed(), recordingRow_));
    recordingText_ = new QLabel(QStringLiteral("Recording..."), recordingRow_);
    layout->addWidget(recordingText_);
    layout->addStretch(1);
    releaseCaption_ = new QLabel(recordingRow_);
    releaseCaption_->setFont(caption);
    makeSecondaryText(releaseCaption_);
    layout->addWidget(releaseCaption_);
    stack->addWidget(recordingRow_);

    transcribingRow_ = row(this, layout);
    spinner_ = new BusySpinner(transcribingRow_);
    layout->addWidget(spinner_);
    transcribingText_ = new QLabel(QStringLiteral("Transcribing..."), transcribingRow_);
    makeSecondaryText(transcribingText_);
    layout->addWidget(transcribingText_);
    layout->addStretch(1);
    stack->addWidget(transcribingRow_);

    // Idle: how to dictate, or, with no shortcut that can work, why not and the way to choose one.
    idleRow_ = new QWidget(this);
    auto* idleStack = new QVBoxLayout(idleRow_);
    idleStack->setContentsMargins(0, 0, 0, 0);
    idleStack->setSpacing(4);
    QWidget* idleLine = row(idleRow_, layout);
    idleText_ = new QLabel(idleLine);
    layout->addWidget(idleText_);
    layout->addStretch(1);
    chooseShortcutButton_ = new QPushButton(QStringLiteral("Choose Shortcut…"), idleLine);
    chooseShortcutButton_->setAutoDefault(false);
    chooseShortcutButton_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Hidden from the start: a layout measured before the view is shown would keep counting it.
    chooseShortcutButton_->hide();
    layout->addWidget(chooseShortcutButton_);
    connect(chooseShortcutButton_, &QPushButton::clicked, this, [this] {
        // The settings window needs the keyboard: the popup, which holds it, goes first.
        emit closeRequested();
        model_.openShortcutSettings();
    });
    idleStack->addWidget(idleLine);
    shortcutProblem_ = new QLabel(idleRow_);
    shortcutProblem_->setFont(caption);
    shortcutProblem_->setWordWrap(true);
    shortcutProblem_->setTextFormat(Qt::PlainText);
    makeSecondaryText(shortcutProblem_);
    shortcutProblem_->hide();
    idleStack->addWidget(shortcutProblem_);
    stack->addWidget(idleRow_);

    // 2. Language picker, every language in catalogue order.
    QWidget* pickerRow = row(this, layout);
    auto* pickerLabel = new QLabel(QStringLiteral("Language"), pickerRow);
    layout->addWidget(pickerLabel);
    languagePicker_ = new AccessibleComboBox(pickerRow);
    languagePicker_->setAccessibleName(QStringLiteral("Language"));
    pickerLabel->setBuddy(languagePicker_);
    for (LanguageOption language : languages::all()) {
        languagePicker_->addItem(languages::displayName(language), languages::code(language));
    }
    languagePicker_->setMaxVisibleItems(16);
    languagePicker_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    languagePicker_->setMinimumContentsLength(8);
    languagePicker_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    layout->addWidget(languagePicker_, 1);
    connect(languagePicker_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < languages::count) {
            model_.switchLanguage(languages::all()[static_cast<std::size_t>(index)]);
        }
    });
    stack->addWidget(pickerRow);

    // 3. Recently used languages (the row exists only while there are any).
    recentRow_ = row(this, layout, recentSpacing);
    recentLabel_ = new QLabel(QStringLiteral("Recent:"), recentRow_);
    recentLabel_->setFont(caption);
    makeSecondaryText(recentLabel_);
    layout->addWidget(recentLabel_);
    layout->addStretch(1);
    stack->addWidget(recentRow_);

    // 4. Post-processing switch. The model inverts the stored flag, whatever the switch itself shows.
    QWidget* switchRow = row(this, layout);
    auto* switchLabel = new QLabel(QStringLiteral("Post-Processing"), switchRow);
    layout->addWidget(switchLabel);
    layout->addStretch(1);
    postProcessingSwitch_ = new ToggleSwitch(switchRow);
    postProcessingSwitch_->setAccessibleName(QStringLiteral("Post-Processing"));
    switchLabel->setBuddy(postProcessingSwitch_);
    layout->addWidget(postProcessingSwitch_);
    connect(postProcessingSwitch_, &QAbstractButton::clicked, this,
            [this] { model_.togglePostProcessing(); });
    stack->addWidget(switchRow);

    // 5. The current error, wrapping over as many lines as it needs, with "Retry" beside it while the
    // failed dictation's recording is kept.
    errorRow_ = row(this, layout);
    errorLabel_ = new QLabel(errorRow_);
    errorLabel_->setFont(caption);
    errorLabel_->setWordWrap(true);
    errorLabel_->setTextFormat(Qt::PlainText);
    errorLabel_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    QPalette red = errorLabel_->palette();
    red.setColor(QPalette::WindowText, uistyle::systemRed());
    errorLabel_->setPalette(red);
    layout->addWidget(errorLabel_, 1);
    retryButton_ = new QPushButton(QStringLiteral("Retry"), errorRow_);
    retryButton_->setFont(caption);
    retryButton_->setAutoDefault(false);
    retryButton_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    layout->addWidget(retryButton_, 0, Qt::AlignTop);
    connect(retryButton_, &QPushButton::clicked, this, [this] {
        // The popup holds the keyboard: it goes first, so the text lands in the user's application.
        emit closeRequested();
        model_.retryDictation();
    });
    copyTextButton_ = new QPushButton(QStringLiteral("Copy Text"), errorRow_);
    copyTextButton_->setFont(caption);
    copyTextButton_->setAutoDefault(false);
    copyTextButton_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    layout->addWidget(copyTextButton_, 0, Qt::AlignTop);
    connect(copyTextButton_, &QPushButton::clicked, this, [this] {
        // The dictation that found nowhere to go lands on the clipboard, for the user to paste.
        QGuiApplication::clipboard()->setText(model_.undeliveredText());
        model_.dismissUndeliveredText();
    });
    stack->addWidget(errorRow_);

    // The recent dictations, while there are any. Copying one is for pasting it elsewhere: the popup,
    // which holds the keyboard, goes.
    history_ = new HistorySection(model_.history(), fixedWidth - 2 * padding, copyTextButton_, this);
    connect(history_, &HistorySection::copied, this, &MenuBarContentView::closeRequested);
    stack->addWidget(history_);

    // 6. Divider.
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    stack->addWidget(divider);

    // 7. and 8.
    settingsButton_ = new QPushButton(QStringLiteral("Settings"), this);
    settingsButton_->setAutoDefault(false);
    connect(settingsButton_, &QPushButton::clicked, this, [this] { model_.openSettings(); });
    stack->addWidget(settingsButton_, 0, Qt::AlignLeft);
    quitButton_ = new QPushButton(QStringLiteral("Quit"), this);
    quitButton_->setAutoDefault(false);
    connect(quitButton_, &QPushButton::clicked, this, [this] {
        if (quitHandler_) {
            quitHandler_();
        }
    });
    stack->addWidget(quitButton_, 0, Qt::AlignLeft);
}

QSize MenuBarContentView::sizeHint() const {
    // The width is fixed; the height is what the rows need at that width (the error text wraps).
    const QSize hint = QWidget::sizeHint();
    QLayout* stack = layout();
    return {fixedWidth,
            stack && stack->hasHeightForWidth() ? stack->totalHeightForWidth(fixedWidth) : hint.height()};
}

QWidget* MenuBarContentView::statusRow(Status status) const {
    switch (status) {
    case Status::recording:
        return recordingRow_;
    case Status::transcribing:
        return transcribingRow_;
    case Status::idle:
        break;
    }
    return idleRow_;
}

QLabel* MenuBarContentView::statusText(Status status) const {
    switch (status) {
    case Status::recording:
        return recordingText_;
    case Status::transcribing:
        return transcribingText_;
    case Status::idle:
        break;
    }
    return idleText_;
}

QWidget* MenuBarContentView::recentRow() const {
    return recentRow_->isHidden() ? nullptr : recentRow_;
}

void MenuBarContentView::refresh() {
    const UserSettings& settings = model_.settings();
    const QSize before = sizeHint();

    status_ = model_.isDictating()      ? Status::recording
              : model_.isTranscribing() ? Status::transcribing
                                        : Status::idle;
    // Where the desktop decided the keys, its own words.
    const QString shortcut = model_.shortcutKeyNames();
    QString release = shortcuthints::stop(shortcut, settings.pressToToggle);
    if (const QString cancel = model_.cancelHint(); !cancel.isEmpty()) {
        release += QStringLiteral(" · ") + cancel + QStringLiteral(" cancels");
    }
    releaseCaption_->setText(release);
    // A shortcut that cannot fire is never promised.
    const bool usable = model_.hasUsableShortcut();
    idleText_->setText(usable ? shortcuthints::idle(shortcut, settings.pressToToggle)
                              : QStringLiteral("No usable shortcut is set"));
    chooseShortcutButton_->setVisible(!usable);
    // The same words may stand in the error row just below for a while: said once.
    const QString problem = model_.shortcutProblem();
    shortcutProblem_->setText(problem);
    shortcutProblem_->setVisible(!usable && !problem.isEmpty() && problem != model_.errorMessage());
    // Hide before showing, so the stack never holds two status rows at once.
    for (const Status s : {Status::idle, Status::recording, Status::transcribing}) {
        if (s != status_) {
            statusRow(s)->setVisible(false);
        }
    }
    statusRow(status_)->setVisible(true);

    {
        const QSignalBlocker quiet(languagePicker_);
        const auto& all = languages::all();
        const auto at = std::find(all.begin(), all.end(), settings.language);
        languagePicker_->setCurrentIndex(at == all.end() ? -1 : static_cast<int>(at - all.begin()));
    }

    if (settings.recentLanguages.isEmpty()) {
        recentRow_->setVisible(false);
        rebuildRecentButtons({});
    } else {
        QList<LanguageOption> shown;
        for (LanguageOption language : settings.recentLanguages) {
            if (language != settings.language) {
                shown.append(language);
            }
        }
        rebuildRecentButtons(shown);
        recentRow_->setVisible(true);
    }

    {
        const QSignalBlocker quiet(postProcessingSwitch_);
        postProcessingSwitch_->setChecked(settings.postProcessingEnabled);
    }

    if (model_.hasErrorMessage()) {
        errorLabel_->setText(model_.errorMessage());
        errorLabel_->setVisible(true);
    } else {
        errorLabel_->clear();
        errorLabel_->setVisible(false);
    }
    retryButton_->setVisible(model_.canRetry());
    copyTextButton_->setVisible(!model_.undeliveredText().isEmpty());
    errorRow_->setVisible(model_.hasErrorMessage() || model_.canRetry() ||
                          !model_.undeliveredText().isEmpty());
    history_->refresh();

    if (sizeHint() != before) {
        emit contentResized();
    }
}

void MenuBarContentView::rebuildRecentButtons(const QList<LanguageOption>& languages) {
    if (languages == shownRecent_) {
        return;
    }
    shownRecent_ = languages;
    // A button may be the sender of the click that led here: let it finish before it goes.
    for (QPushButton* button : std::as_const(recentButtons_)) {
        button->hide();
        button->deleteLater();
    }
    recentButtons_.clear();
    auto* layout = static_cast<QHBoxLayout*>(recentRow_->layout());
    const QFont caption = popoverCaptionFont(font());
    int position = 1; // after "Recent:"
    // Tab goes through the row where it stands, between the picker and the switch; new buttons would
    // otherwise come last.
    QWidget* previous = languagePicker_;
    for (LanguageOption language : languages) {
        auto* button = new QPushButton(languages::displayName(language), recentRow_);
        button->setFont(caption);
        button->setAutoDefault(false);
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        connect(button, &QPushButton::clicked, this, [this, language] { model_.switchLanguage(language); });
        layout->insertWidget(position++, button);
        recentButtons_.append(button);
        QWidget::setTabOrder(previous, button);
        previous = button;
    }
    QWidget::setTabOrder(previous, postProcessingSwitch_);
}

} // namespace talvex
