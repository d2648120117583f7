#pragma once

#include "app/AppPorts.h"

#include <QMargins>
#include <QObject>
#include <QPoint>
#include <QPointer>

#include <functional>
#include <optional>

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
    // `trayHostPresent` says whether a tray host shows the program's icon, asked at each opening; none:
    // assumed present.
    explicit SettingsWindowManager(AppModel& model, std::function<bool()> trayHostPresent = {},
                                   QObject* parent = nullptr);
    ~SettingsWindowManager() override;

    void show() override;
    void showShortcut() override;
    bool isShowing() const override;
    // The open window; null when none is open.
    SettingsView* window() const { return window_; }

    // Where a new window goes: the screen under the pointer, where the user is looking, else the primary.
    static QScreen* targetScreen();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    SettingsView* open();
    void place(SettingsView* view, const QPoint& centre);
    void windowWillClose(SettingsView* window);

    QPointer<AppModel> model_;
    std::function<bool()> trayHostPresent_;
    QPointer<SettingsView> window_;
    // The window manager's decorations as last seen; none until a window has been framed.
    QMargins frameMargins_;
    // Where the open window was centred and its frame put, while it has not been moved from there.
    struct Placement {
        QPoint centre;
        QPoint topLeft;
    };
    std::optional<Placement> placed_;
};

} // namespace talvex
