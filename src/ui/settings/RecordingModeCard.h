#pragma once

#include "models/UserSettings.h"
#include "ui/settings/SettingsWidgets.h"

#include <QPointer>

class QRadioButton;
class QSpinBox;

namespace talvex::settingsui {

class SettingsCardHeader;

// The General panel's choice of how the shortcut records: held down, or pressed once to start and again to
// stop, with the minutes after which a recording left running is stopped and transcribed. Edits go into
// the window's form; the shortcut card's subtitle follows the choice.
class RecordingModeCard : public SettingsCard {
    Q_OBJECT
public:
    RecordingModeCard(SettingsValues& form, SettingsCardHeader* shortcutHeader, QWidget* parent = nullptr);

    // Shows the form's values.
    void load();

    static QString holdText() { return QStringLiteral("Hold to talk"); }
    static QString toggleText() { return QStringLiteral("Press once to start, again to stop"); }
    static QString shortcutSubtitle(bool pressToToggle);

private:
    void refresh();

    SettingsValues& form_;
    QPointer<SettingsCardHeader> shortcutHeader_;
    QRadioButton* holdButton_ = nullptr;
    QRadioButton* toggleButton_ = nullptr;
    QWidget* limitRow_ = nullptr;
    QSpinBox* limitBox_ = nullptr;
    bool loading_ = false;
};

} // namespace talvex::settingsui
