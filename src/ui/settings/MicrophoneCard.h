#pragma once

#include "models/UserSettings.h"
#include "ports/AudioInput.h"
#include "ui/settings/SettingsWidgets.h"

#include <QPointer>

#include <memory>
#include <optional>
#include <vector>

class QComboBox;
class QProgressBar;

namespace talvex {

class AppModel;
class MicrophoneProbe;

namespace settingsui {

// The Transcription panel's choice of microphone: "System default" first, then the sound server's sources
// by description; a stored choice that is not connected stays in the list, marked so, rather than being
// dropped silently. Beside it the level of the selected source, so the user sees that it hears them.
//
// The sources are asked for and the level measured only while the card is on screen, through an input of
// its own (the model's `makePickerMicrophone`), and never while a dictation records: the dictation wins,
// and the level comes back once it has stopped. Edits go into the window's form.
class MicrophoneCard : public SettingsCard {
    Q_OBJECT
public:
    MicrophoneCard(AppModel& model, SettingsValues& form, QWidget* parent = nullptr);
    ~MicrophoneCard() override;

    // Shows the form's choice.
    void load();

    QComboBox* picker() const { return picker_; }
    QProgressBar* meter() const { return meter_; }
    // Whether the level is being measured right now.
    bool measuring() const { return measuring_; }

    static QString systemDefaultText() { return QStringLiteral("System default"); }
    static QString notConnectedText(const QString& name) { return name + QStringLiteral(" (not connected)"); }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void start();
    void stop();
    void measure();
    void showSources(const Result<std::vector<AudioSource>>& sources);
    void fillPicker();
    void showLevel(float level);
    void showProblem(const QString& reason);

    QPointer<AppModel> model_;
    SettingsValues& form_;
    QComboBox* picker_ = nullptr;
    QProgressBar* meter_ = nullptr;
    ToneLabel* problem_ = nullptr;
    std::unique_ptr<MicrophoneProbe> probe_;
    // The server's sources as last listed; none until a listing came back.
    std::optional<std::vector<AudioSource>> sources_;
    bool measuring_ = false;
    bool filling_ = false;
};

} // namespace settingsui
} // namespace talvex
