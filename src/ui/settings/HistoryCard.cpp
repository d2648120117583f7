/*
 * Binds one check box to the form's historyEnabled. A toggle writes to the form, and load() sets
 * the box from it with loading_ raised, so the two directions do not feed each other. The form is
 * kept by reference and has to outlive the card.
 */
#include "ui/settings/HistoryCard.h"

#include "app/DictationHistory.h"

#include <QCheckBox>

namespace talvex::settingsui {

HistoryCard::HistoryCard(SettingsValues& form, QWidget* parent) : SettingsCard(parent), form_(form) {
    setObjectName(QStringLiteral("historyCard"));
    contentLayout()->addWidget(new SettingsCardHeader(
        QStringLiteral("History"), QStringLiteral("Copy a recent dictation again from the menu"), this));
    check_ = new QCheckBox(switchText(), this);
    check_->setObjectName(QStringLiteral("historyCheck"));
    contentLayout()->addWidget(check_);
    auto* note = new ToneLabel(
        QStringLiteral("The last %1 texts, in memory only: never saved, gone when TalvexVoice quits.")
            .arg(DictationHistory::capacity),
        ToneLabel::Tone::secondary, this);
    note->setWordWrap(true);
    note->setFont(captionFont(font()));
    contentLayout()->addWidget(note);

    connect(check_, &QCheckBox::toggled, this, [this](bool on) {
        if (!loading_) {
            form_.historyEnabled = on;
        }
    });
    load();
}

void HistoryCard::load() {
    // setChecked() emits toggled in the middle of this call when the state changes; the flag makes
    // the handler skip that one.
    loading_ = true;
    check_->setChecked(form_.historyEnabled);
    loading_ = false;
}

} // namespace talvex::settingsui
