#pragma once

#include "models/Catalogues.h"

#include <QList>
#include <QWidget>

#include <functional>

class QAbstractButton;
class QComboBox;
class QLabel;
class QPushButton;

namespace talvex {

class AppModel;
class BusySpinner;
class HistorySection;
class ToggleSwitch;

// The tray popover's content: the dictation state and its shortcut, the language picker with the recently
// used languages, the post-processing switch, the current error, Settings and Quit. It keeps no state of
// its own and reads everything again from the model whenever the model announces a change.
class MenuBarContentView : public QWidget {
    Q_OBJECT
public:
    static constexpr int fixedWidth = 280;
    static constexpr int padding = 12;
    static constexpr int rowSpacing = 10;
    static constexpr int recentSpacing = 6;

    enum class Status { idle, recording, transcribing };

    explicit MenuBarContentView(AppModel& model, QWidget* parent = nullptr);
    ~MenuBarContentView() override;

    // What "Quit" does; by default it ends the application's event loop.
    void setQuitHandler(std::function<void()> handler);

    QSize sizeHint() const override;

    // Reads every value from the model again. Connected to all of the model's change signals.
    void refresh();

    // The parts, for tests and for the popover.
    Status status() const { return status_; }
    QWidget* statusRow(Status status) const;
    QLabel* statusText(Status status) const;
    // The caption of the recording row ("Release fn to stop").
    QLabel* releaseCaption() const { return releaseCaption_; }
    BusySpinner* spinner() const { return spinner_; }
    QComboBox* languagePicker() const { return languagePicker_; }
    // Null while the model has no recent languages.
    QWidget* recentRow() const;
    QLabel* recentLabel() const { return recentLabel_; }
    QList<QPushButton*> recentButtons() const { return recentButtons_; }
    ToggleSwitch* postProcessingSwitch() const { return postProcessingSwitch_; }
    QLabel* errorLabel() const { return errorLabel_; }
    // Next to the error while the failed dictation's recording can be sent again.
    QPushButton* retryButton() const { return retryButton_; }
    QPushButton* copyTextButton() const { return copyTextButton_; }
    // The recent dictations with their "Copy" buttons; hidden while there are none.
    HistorySection* historySection() const { return history_; }
    // Shown instead of "Hold … to dictate" while the model has no usable shortcut: why, and the way to
    // the shortcut card.
    QLabel* shortcutProblemLabel() const { return shortcutProblem_; }
    QPushButton* chooseShortcutButton() const { return chooseShortcutButton_; }
    QPushButton* settingsButton() const { return settingsButton_; }
    QPushButton* quitButton() const { return quitButton_; }

signals:
    // The content's height may have changed.
    void contentResized();
    // The user started something that needs their own application in front (a retry inserts its text
    // there): whatever holds this content should close.
    void closeRequested();

private:
    void buildRows();
    void rebuildRecentButtons(const QList<LanguageOption>& languages);

    AppModel& model_;
    std::function<void()> quitHandler_;
    Status status_ = Status::idle;

    QWidget* recordingRow_ = nullptr;
    QLabel* recordingText_ = nullptr;
    QLabel* releaseCaption_ = nullptr;
    QWidget* transcribingRow_ = nullptr;
    QLabel* transcribingText_ = nullptr;
    BusySpinner* spinner_ = nullptr;
    QWidget* idleRow_ = nullptr;
    QLabel* idleText_ = nullptr;
    QLabel* shortcutProblem_ = nullptr;
    QPushButton* chooseShortcutButton_ = nullptr;
    QComboBox* languagePicker_ = nullptr;
    QWidget* recentRow_ = nullptr;
    QLabel* recentLabel_ = nullptr;
    QList<QPushButton*> recentButtons_;
    QList<LanguageOption> shownRecent_;
    ToggleSwitch* postProcessingSwitch_ = nullptr;
    QWidget* errorRow_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QPushButton* retryButton_ = nullptr;
    QPushButton* copyTextButton_ = nullptr;
    HistorySection* history_ = nullptr;
    QPushButton* settingsButton_ = nullptr;
    QPushButton* quitButton_ = nullptr;
};

} // namespace talvex
