/*
 * Offers the audio sources and shows a live level for the chosen one, using a probe that exists
 * only while the card is shown. showEvent() leads to start(), which creates the probe, asks for
 * the sources and measures; hideEvent() leads to stop(), which destroys it. The probe's answers
 * come back as queued calls to showSources(), showLevel() and showProblem(). measuring_ decides
 * whether a level still counts, and filling_ separates a rebuild of the list from a choice by the
 * user.
 */
#include "ui/settings/MicrophoneCard.h"

#include "app/AppModel.h"
#include "services/audio/MicrophoneProbe.h"
#include "ui/common/AccessibleComboBox.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>

#include <algorithm>

namespace talvex::settingsui {

MicrophoneCard::MicrophoneCard(AppModel& model, SettingsValues& form, QWidget* parent)
    : SettingsCard(parent), model_(&model), form_(form) {
    setObjectName(QStringLiteral("microphoneCard"));
    contentLayout()->addWidget(new SettingsCardHeader(QStringLiteral("Microphone"),
                                                      QStringLiteral("Choose what to record from"), this));

    auto* row = new QWidget(this);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(QStringLiteral("Microphone"), row);
    picker_ = new AccessibleComboBox(row);
    picker_->setObjectName(QStringLiteral("microphonePicker"));
    picker_->setAccessibleName(QStringLiteral("Microphone"));
    label->setBuddy(picker_);
    meter_ = new QProgressBar(row);
    meter_->setObjectName(QStringLiteral("microphoneLevel"));
    meter_->setAccessibleName(QStringLiteral("Input level"));
    meter_->setRange(0, 100);
    meter_->setValue(0);
    meter_->setTextVisible(false);
    meter_->setFixedWidth(90);
    meter_->setMaximumHeight(10);
    rowLayout->addWidget(label);
    rowLayout->addWidget(picker_, 1);
    rowLayout->addWidget(meter_);
    contentLayout()->addWidget(row);

    problem_ = new ToneLabel(QString(), ToneLabel::Tone::secondary, this);
    problem_->setObjectName(QStringLiteral("microphoneProblem"));
    problem_->setWordWrap(true);
    problem_->setFont(captionFont(problem_->font()));
    problem_->hide();
    contentLayout()->addWidget(problem_);

    // Filled before the signal is connected, so building the first list cannot count as a choice.
    fillPicker();
    connect(picker_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // clear() reports index -1 and the first added item index 0; without this check a refill
        // would overwrite the stored choice.
        if (filling_ || index < 0) {
            return;
        }
        form_.microphone = picker_->itemData(index).toString();
        measure();
    });
    // The dictation wins: no level while it records, and the level is back once it has stopped.
    connect(&model, &AppModel::isDictatingChanged, this, [this](bool dictating) {
        if (dictating) {
            if (probe_) {
                probe_->stop();
            }
            measuring_ = false;
            meter_->setValue(0);
        } else if (probe_) {
            // A card shown during a dictation already has its probe but measure() turned back, so
            // its level first starts here. A hidden card has no probe and stays silent.
            measure();
        }
    });
}

// Defined here because destroying the unique_ptr needs the complete MicrophoneProbe, which the
// header only declares.
MicrophoneCard::~MicrophoneCard() = default;

void MicrophoneCard::load() {
    fillPicker();
}

void MicrophoneCard::showEvent(QShowEvent* event) {
    SettingsCard::showEvent(event);
    start();
}

void MicrophoneCard::hideEvent(QHideEvent* event) {
    SettingsCard::hideEvent(event);
    stop();
}

void MicrophoneCard::start() {
    // A second show event without a hide in between keeps the running probe.
    if (probe_ || !model_) {
        return;
    }
    std::shared_ptr<AudioInput> input = model_->makePickerMicrophone();
    if (!input) {
        return;
    }
    probe_ = std::make_unique<MicrophoneProbe>(std::move(input));
    // The queued call runs in the card's thread, whichever thread the probe answers from, and Qt
    // drops it if the card is destroyed first.
    probe_->list([card = QPointer<MicrophoneCard>(this)](const Result<std::vector<AudioSource>>& sources) {
        QMetaObject::invokeMethod(
            card, [card, sources] { card->showSources(sources); }, Qt::QueuedConnection);
    });
    measure();
}

void MicrophoneCard::stop() {
    // The probe's thread and its connection to the sound server go with it: nothing of it stays while the
    // card is not shown.
    probe_.reset();
    measuring_ = false;
    meter_->setValue(0);
}

void MicrophoneCard::measure() {
    if (!probe_ || (model_ && model_->isDictating())) {
        return;
    }
    measuring_ = true;
    problem_->hide();
    meter_->setValue(0);
    const QPointer<MicrophoneCard> card(this);
    probe_->measure(
        form_.microphone,
        [card](float level) {
            QMetaObject::invokeMethod(
                card, [card, level] { card->showLevel(level); }, Qt::QueuedConnection);
        },
        [card](const QString& reason) {
            QMetaObject::invokeMethod(
                card, [card, reason] { card->showProblem(reason); }, Qt::QueuedConnection);
        });
}

void MicrophoneCard::showSources(const Result<std::vector<AudioSource>>& sources) {
    if (!sources) {
        showProblem(sources.error().message());
        return;
    }
    // Reached only on success: a failed listing keeps the sources of the last good one.
    sources_ = sources.value();
    fillPicker();
}

// Rebuilds the whole list from sources_ and the form. With "usb-mic" stored, it shows "usb-mic"
// before the first listing, and "usb-mic (not connected)" after a listing that lacks it. The
// item's data is the bare name in both cases, so the search below finds it and a later choice
// stores the name without the suffix.
void MicrophoneCard::fillPicker() {
    filling_ = true;
    picker_->clear();
    picker_->addItem(systemDefaultText(), QString());
    bool chosenListed = form_.microphone.isEmpty();
    for (const AudioSource& source : sources_.value_or(std::vector<AudioSource>{})) {
        picker_->addItem(source.description, source.name);
        picker_->setItemData(picker_->count() - 1, source.name, Qt::ToolTipRole);
        chosenListed = chosenListed || source.name == form_.microphone;
    }
    if (!chosenListed) {
        // Until the server has answered, the stored choice is shown by its name alone.
        picker_->addItem(sources_ ? notConnectedText(form_.microphone) : form_.microphone, form_.microphone);
    }
    // findData() gives -1 for no match, which would leave the picker blank; max() turns that into
    // the system default at index 0.
    picker_->setCurrentIndex(std::max(0, picker_->findData(form_.microphone)));
    filling_ = false;
}

void MicrophoneCard::showLevel(float level) {
    // A level queued before a stop can arrive after it; dropping it keeps the meter at zero.
    if (measuring_) {
        // The cast cuts off the fraction: 0.125 becomes 12. QProgressBar ignores values outside
        // its range of 0 to 100.
        meter_->setValue(static_cast<int>(level * 100));
    }
}

void MicrophoneCard::showProblem(const QString& reason) {
    measuring_ = false;
    meter_->setValue(0);
    problem_->setText(reason);
    problem_->show();
}

} // namespace talvex::settingsui
