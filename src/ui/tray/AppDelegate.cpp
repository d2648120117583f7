#include "ui/tray/AppDelegate.h"

#include "app/ProblemNotifications.h"
#include "app/ShortcutHints.h"
#include "models/Logging.h"
#include "platform/linux/desktop/TrayHostProbe.h"
#include "ui/popover/MenuBarPopover.h"
#include "ui/tray/TrayIcons.h"

#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QMenu>
#include <QSystemTrayIcon>

namespace talvex {

namespace {

const QString appName = QStringLiteral("TalvexVoice");

} // namespace

AppDelegate::AppDelegate(AppModelDependencies dependencies, std::chrono::milliseconds trayHostGrace,
                         QObject* parent)
    : QObject(parent), dependencies_(std::move(dependencies)), trayHostGrace_(trayHostGrace) {
    animationTimer_.setTimerType(Qt::PreciseTimer);
    animationTimer_.setInterval(animationInterval);
    connect(&animationTimer_, &QTimer::timeout, this, [this] {
        ++tick_;
        updateAnimatedIcon();
    });
    hostGraceTimer_.setSingleShot(true);
    connect(&hostGraceTimer_, &QTimer::timeout, this, &AppDelegate::createStatusItem);
}

AppDelegate::~AppDelegate() {
    // The notifications watch the model; the tray icon goes first, so the host drops it before the model
    // (and its waits) goes; the popover reads the model, so it goes before the model too.
    problemNotifications_.reset();
    delete statusItem_;
    statusItem_ = nullptr;
    popover_.reset();
}

void AppDelegate::applicationDidFinishLaunching() {
    // The icon first: the model's start (the keyring, the sound server, the key taps) takes a while, and
    // nothing the icon can do reaches the model before the event loop runs.
    setupStatusItem();
    model_ = std::make_unique<AppModel>(std::move(dependencies_));
    setupAppIcon();
    setupPopover();
    observeModelChanges();
    if (problemNotifier_) {
        ProblemNotifications::Views views;
        // The popover tells everything, but only where a tray icon opens it.
        views.popoverShowing = [this] { return statusItem_ && popover_ && popover_->isVisible(); };
        views.settingsShowing = [this] {
            const SettingsWindowPresenter* settings = model_->settingsWindowManager();
            return settings && settings->isShowing();
        };
        views.copyText = [](const QString& text) { QGuiApplication::clipboard()->setText(text); };
        problemNotifications_ =
            std::make_unique<ProblemNotifications>(*model_, problemNotifier_, std::move(views));
    }
    if (model_->settings().apiKey.trimmed().isEmpty()) {
        // No Dock to appear in: the settings window's own taskbar entry is all there is.
        model_->openSettings();
    }
}

void AppDelegate::reopen() {
    if (model_) {
        model_->openSettings();
    }
}

void AppDelegate::setActivationHandler(std::function<void(const QRect&)> handler) {
    activationHandler_ = std::move(handler);
}

void AppDelegate::setNotifier(std::function<void(const QString&, const QString&)> notifier) {
    notifier_ = std::move(notifier);
}

void AppDelegate::setProblemNotifier(std::shared_ptr<Notifier> notifier) {
    problemNotifier_ = std::move(notifier);
}

// The end of a first start: the settings window has closed, and nothing else would tell a new user what to
// do next. With a shortcut that works a notification says it; otherwise the popover shows why not and the
// way to the shortcut.
void AppDelegate::tellHowToDictate() {
    const bool canNotify =
        notifier_ || (statusItem_ && statusItem_->isVisible() && QSystemTrayIcon::supportsMessages());
    if (model_->hasUsableShortcut() && canNotify) {
        const QString body =
            shortcuthints::ready(model_->shortcutKeyNames(), model_->settings().pressToToggle);
        if (notifier_) {
            notifier_(QStringLiteral("TalvexVoice is ready"), body);
        } else {
            statusItem_->showMessage(QStringLiteral("TalvexVoice is ready"), body,
                                     trayicons::applicationIcon());
        }
        return;
    }
    if (MenuBarPopover* shown = popover()) {
        shown->popUp(statusItem_ ? statusItem_->geometry() : QRect());
    }
}

void AppDelegate::setupAppIcon() {
    QApplication::setWindowIcon(trayicons::applicationIcon());
}

MenuBarPopover* AppDelegate::popover() {
    if (!popover_ && model_) {
        popover_ = std::make_unique<MenuBarPopover>(*model_);
    }
    return popover_.get();
}

void AppDelegate::setupPopover() {
    // Built at the first click rather than at launch: it and the fonts it needs stay out of memory until
    // the user wants it.
    if (!activationHandler_) {
        activationHandler_ = [this](const QRect& iconGeometry) { popover()->toggle(iconGeometry); };
    }
}

void AppDelegate::setupStatusItem() {
    // Qt decides once, at the first tray icon, whether to speak StatusNotifierItem or XEmbed; so wait until
    // a host is there. An XEmbed tray that is already there is good enough; a StatusNotifierItem host may
    // still be starting (the program is often started before the panel), so with neither, wait for one for
    // a while, then settle for XEmbed, which Qt docks whenever a tray appears.
    const bool statusNotifierHost = trayhost::statusNotifierWatcherPresent();
    if (statusNotifierHost || trayhost::xembedTrayPresent()) {
        qCInfo(lcUi, "tray: %s", statusNotifierHost ? "StatusNotifierItem host" : "XEmbed tray");
        createStatusItem();
        return;
    }
    qCInfo(lcUi, "tray: no tray host yet, waiting %lld s for a StatusNotifierItem host",
           static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(trayHostGrace_).count()));
    hostWatcher_ = new QDBusServiceWatcher(QString::fromLatin1(trayhost::statusNotifierWatcherService),
                                           QDBusConnection::sessionBus(),
                                           QDBusServiceWatcher::WatchForRegistration, this);
    connect(hostWatcher_, &QDBusServiceWatcher::serviceRegistered, this, &AppDelegate::createStatusItem);
    hostGraceTimer_.start(trayHostGrace_);
}

void AppDelegate::createStatusItem() {
    if (statusItem_) {
        return;
    }
    if (hostGraceTimer_.isActive() || !hostWatcher_) {
        qCInfo(lcUi, "tray: icon created");
    } else {
        // Stock GNOME: the program works without an icon; problems come as notifications, and a second
        // start opens the settings window.
        qCWarning(lcUi, "tray: no tray host appeared; the icon shows once an XEmbed tray does");
    }
    hostGraceTimer_.stop();
    if (hostWatcher_) {
        hostWatcher_->deleteLater();
        hostWatcher_ = nullptr;
    }
    statusItem_ = new QSystemTrayIcon(this);
    statusItem_->setToolTip(appName);
    menu_ = std::make_unique<QMenu>();
    menu_->addAction(QStringLiteral("Quit"), qApp, &QCoreApplication::quit);
    statusItem_->setContextMenu(menu_.get());
    connect(statusItem_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if ((reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) &&
            activationHandler_) {
            activationHandler_(statusItem_->geometry());
        }
    });
    if (model_ && model_->isDictating()) {
        updateAnimatedIcon();
    } else {
        setStaticIcon();
    }
    statusItem_->show();
    emit trayIconCreated();
}

void AppDelegate::observeModelChanges() {
    connect(model_.get(), &AppModel::isDictatingChanged, this, &AppDelegate::handleDictationStateChange);
    // Queued: the window that saved closes first.
    connect(model_.get(), &AppModel::setupCompleted, this, &AppDelegate::tellHowToDictate,
            Qt::QueuedConnection);
    handleDictationStateChange(model_->isDictating());
}

void AppDelegate::handleDictationStateChange(bool isDictating) {
    if (isDictating) {
        // An open popover holds the keyboard (a popup's grab), so the text would be pasted into it and
        // lost; closed, the keys reach the application the user means. The island shows the recording.
        if (popover_ && popover_->isVisible()) {
            popover_->close();
        }
        startIconAnimation();
        return;
    }
    animationTimer_.stop();
    setStaticIcon();
}

void AppDelegate::startIconAnimation() {
    tick_ = 0;
    updateAnimatedIcon();
    animationTimer_.start(); // restarts a running one: at most one runs
}

void AppDelegate::updateAnimatedIcon() {
    if (!statusItem_) {
        return;
    }
    const QString badge = trayicons::languageBadge(languages::code(model_->settings().language));
    statusItem_->setIcon(trayicons::waveformIcon(model_->audioLevel(), tick_, badge));
    setTitle(badge);
}

void AppDelegate::setStaticIcon() {
    if (!statusItem_) {
        return;
    }
    statusItem_->setIcon(trayicons::microphoneIcon());
    setTitle(QString());
}

void AppDelegate::setTitle(const QString& title) {
    if (title == title_) {
        return;
    }
    title_ = title;
    statusItem_->setToolTip(title.isEmpty() ? appName : appName + QStringLiteral(" \u2013 ") + title);
}

} // namespace talvex
