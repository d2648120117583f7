#pragma once

#include "app/AppModel.h"

#include <QObject>
#include <QRect>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

class QDBusServiceWatcher;
class QMenu;
class QSystemTrayIcon;

namespace talvex {

class MenuBarPopover;
class Notifier;
class ProblemNotifications;

// What the program does at launch beyond the model: the application icon, the tray icon with its
// animation while recording, the settings window when no key is set, and the answer to a second launch.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds animationInterval{120};
    // How long to wait at launch for a StatusNotifierItem host before settling for an XEmbed tray.
    static constexpr std::chrono::milliseconds defaultTrayHostGrace{30000};

    explicit AppDelegate(AppModelDependencies dependencies,
                         std::chrono::milliseconds trayHostGrace = defaultTrayHostGrace,
                         QObject* parent = nullptr);
    ~AppDelegate() override;

    // Creates the model, draws the application icon, sets up the tray icon and, when no API key is
    // stored, opens the settings window and starts the permission poll.
    void applicationDidFinishLaunching();
    // A second launch: the settings window comes to the front and the permission poll restarts.
    void reopen();

    // What a click on the tray icon does, given the icon's place on screen (empty when the host does not
    // tell). By default it opens and closes the popover.
    void setActivationHandler(std::function<void(const QRect&)> handler);
    // How the desktop is asked to show a notification; by default through the tray icon (the desktop's
    // notification service where the icon is a StatusNotifierItem).
    void setNotifier(std::function<void(const QString& title, const QString& body)> notifier);
    // The desktop notifications that tell what needs the user while no window shows it; set before
    // launch. Without one, problems show only in the popover and the settings window.
    void setProblemNotifier(std::shared_ptr<Notifier> notifier);

    AppModel* model() const { return model_.get(); }
    // Built by the first call (the first click on the icon); null until launch.
    MenuBarPopover* popover();
    // Null until a tray host was found (or the grace period ran out).
    QSystemTrayIcon* trayIcon() const { return statusItem_; }
    qint64 tick() const { return tick_; }
    bool isAnimating() const { return animationTimer_.isActive(); }
    // The tray icon's current badge: the language code while recording in a language other than English.
    QString title() const { return title_; }

signals:
    // The tray icon exists and has been shown.
    void trayIconCreated();

private:
    void setupAppIcon();
    void setupStatusItem();
    void createStatusItem();
    void setupPopover();
    void observeModelChanges();
    void handleDictationStateChange(bool isDictating);
    void startIconAnimation();
    void updateAnimatedIcon();
    void setStaticIcon();
    void setTitle(const QString& title);
    void tellHowToDictate();

    AppModelDependencies dependencies_;
    std::unique_ptr<AppModel> model_;
    std::unique_ptr<MenuBarPopover> popover_;
    QSystemTrayIcon* statusItem_ = nullptr;
    std::unique_ptr<QMenu> menu_;
    QDBusServiceWatcher* hostWatcher_ = nullptr;
    std::chrono::milliseconds trayHostGrace_;
    QTimer hostGraceTimer_;
    QTimer animationTimer_;
    qint64 tick_ = 0;
    QString title_;
    std::function<void(const QRect&)> activationHandler_;
    std::function<void(const QString&, const QString&)> notifier_;
    std::shared_ptr<Notifier> problemNotifier_;
    std::unique_ptr<ProblemNotifications> problemNotifications_;
};

} // namespace talvex
