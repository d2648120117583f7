#pragma once

#include "app/AppPorts.h"

#include <QObject>
#include <QPointer>

class QScreen;

namespace talvex {

class AppModel;
class SettingsView;

// Owns the settings window: opens a fresh one on request (replacing one already open, so the form
// always starts from the stored settings) and stops the model's permission poll when it closes. Holds
// the model weakly.
class SettingsWindowManager : public QObject, public SettingsWindowPresenter {
    Q_OBJECT
public:
    explicit SettingsWindowManager(AppModel& model, QObject* parent = nullptr);
    ~SettingsWindowManager() override;

    void show() override;
    void showShortcut() override;
    // The open window; null when none is open.
    SettingsView* window() const { return window_; }

    // Where a new window goes: the screen under the pointer, where the user is looking, else the primary.
    static QScreen* targetScreen();

private:
    SettingsView* open();
    void windowWillClose(SettingsView* window);

    QPointer<AppModel> model_;
    QPointer<SettingsView> window_;
};

} // namespace talvex
