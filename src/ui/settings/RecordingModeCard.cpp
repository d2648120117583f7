/*
 * Edits how the shortcut records: hold or press to toggle, plus a time limit for the second. User
 * changes go into the form first, and refresh() then derives the dependent display from the form:
 * whether the limit row is enabled, and the subtitle of a header handed in by the creator. load()
 * sets the controls from the form with loading_ raised, which silences both handlers, and then
 * calls refresh() itself. The form is held by reference and has to outlive the card.
 */
#include "ui/settings/RecordingModeCard.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace talvex::settingsui {

RecordingModeCard::RecordingModeCard(SettingsValues& form, SettingsCardHeader* shortcutHeader,
                                     QWidget* parent)
    : SettingsCard(parent), form_(form), shortcutHeader_(shortcutHeader) {
    setObjectName(QStringLiteral("recordingModeCard"));
    contentLayout()->addWidget(new SettingsCardHeader(QStringLiteral("Recording"),
                                                      QStringLiteral("How the shortcut records"), this));

    auto* choices = new QWidget(this);
    choices->setAccessibleName(QStringLiteral("Recording"));
    auto* choicesLayout = new QVBoxLayout(choices);
    choicesLayout->setContentsMargins(0, 0, 0, 0);
    choicesLayout->setSpacing(6);
    // The group is exclusive by default, so checking one button unchecks the other.
    auto* group = new QButtonGroup(choices);
    holdButton_ = new QRadioButton(holdText(), choices);
    holdButton_->setObjectName(QStringLiteral("holdToTalkButton"));
    toggleButton_ = new QRadioButton(toggleText(), choices);
    toggleButton_->setObjectName(QStringLiteral("pressToToggleButton"));
    group->addButton(holdButton_);
    group->addButton(toggleButton_);
    choicesLayout->addWidget(holdButton_);
    choicesLayout->addWidget(toggleButton_);
    contentLayout()->addWidget(choices);

    // The limit belongs to the second choice: indented under it, and only usable with it.
    limitRow_ = new QWidget(this);
    limitRow_->setObjectName(QStringLiteral("toggleLimitRow"));
    auto* limitColumn = new QVBoxLayout(limitRow_);
    limitColumn->setContentsMargins(24, 0, 0, 0);
    limitColumn->setSpacing(4);
    auto* limitLine = new QHBoxLayout;
    limitLine->setSpacing(8);
    auto* limitLabel = new QLabel(QStringLiteral("Stop and transcribe after"), limitRow_);
    limitBox_ = new QSpinBox(limitRow_);
    limitBox_->setObjectName(QStringLiteral("toggleLimitBox"));
    limitBox_->setRange(SettingsValues::minimumToggleLimitMinutes, SettingsValues::maximumToggleLimitMinutes);
    limitBox_->setSuffix(QStringLiteral(" min"));
    limitBox_->setAccessibleName(QStringLiteral("Stop and transcribe after, in minutes"));
    limitLabel->setBuddy(limitBox_);
    limitLine->addWidget(limitLabel);
    limitLine->addWidget(limitBox_);
    limitLine->addStretch(1);
    limitColumn->addLayout(limitLine);
    auto* limitNote = new ToneLabel(
        QStringLiteral("A recording left running ends then; the island shows how long it has run."),
        ToneLabel::Tone::secondary, limitRow_);
    limitNote->setWordWrap(true);
    limitNote->setFont(captionFont(font()));
    limitColumn->addWidget(limitNote);
    contentLayout()->addWidget(limitRow_);

    // This one signal covers both choices: picking hold unchecks the toggle button and arrives
    // here with false.
    connect(toggleButton_, &QRadioButton::toggled, this, [this](bool on) {
        if (!loading_) {
            form_.pressToToggle = on;
            // Has to follow the assignment, since refresh() reads the form and not the buttons.
            refresh();
        }
    });
    connect(limitBox_, &QSpinBox::valueChanged, this, [this](int minutes) {
        if (!loading_) {
            form_.toggleLimitMinutes = minutes;
        }
    });
    load();
}

QString RecordingModeCard::shortcutSubtitle(bool pressToToggle) {
    return pressToToggle ? QStringLiteral("Press to dictate, press again to insert text")
                         : QStringLiteral("Hold to dictate, release to insert text");
}

void RecordingModeCard::load() {
    loading_ = true;
    (form_.pressToToggle ? toggleButton_ : holdButton_)->setChecked(true);
    // The spin box clamps a value outside its range. With loading_ set, the clamped number is only
    // shown and the form keeps its own until the user edits the box.
    limitBox_->setValue(form_.toggleLimitMinutes);
    loading_ = false;
    // The handler skipped its refresh while loading, and setChecked() emits nothing for a button
    // already checked, so the row and subtitle are updated here.
    refresh();
}

void RecordingModeCard::refresh() {
    // Disabling the row also disables the label, box and note inside it. The minutes stay in the
    // form, so switching to hold and back keeps the limit.
    limitRow_->setEnabled(form_.pressToToggle);
    // The header is optional; without one only the row follows the choice.
    if (shortcutHeader_) {
        shortcutHeader_->setSubtitle(shortcutSubtitle(form_.pressToToggle));
    }
}

} // namespace talvex::settingsui
