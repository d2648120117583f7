#include "ui/settings/SettingsWindowManager.h"

#include "app/AppModel.h"
#include "ui/settings/SettingsView.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

namespace talvex {

SettingsWindowManager::SettingsWindowManager(AppModel& model, std::function<bool()> trayHostPresent,
                                             QObject* parent)
    : QObject(parent), model_(&model), trayHostPresent_(std::move(trayHostPresent)) {}

bool SettingsWindowManager::isShowing() const {
    return window_ && window_->isVisible();
}

SettingsWindowManager::~SettingsWindowManager() {
    // The window reads the model, which is going too: take it down without the close handling.
    if (window_) {
        window_->disconnect(this);
        window_->removeEventFilter(this);
        delete window_.data();
    }
}

QScreen* SettingsWindowManager::targetScreen() {
    if (QScreen* screen = QGuiApplication::screenAt(QCursor::pos())) {
        return screen;
    }
    return QGuiApplication::primaryScreen();
}

void SettingsWindowManager::show() {
    open();
}

void SettingsWindowManager::showShortcut() {
    if (SettingsView* view = open()) {
        view->showShortcutCard();
    }
}

SettingsView* SettingsWindowManager::open() {
    if (!model_) {
        return nullptr;
    }
    if (window_) {
        window_->close();
    }
    auto* view = new SettingsView(*model_);
    if (trayHostPresent_) {
        view->setTrayHostPresent(trayHostPresent_());
    }
    view->setAttribute(Qt::WA_DeleteOnClose);
    view->setWindowFlag(Qt::Window);
    connect(view, &SettingsView::closing, this, [this, view] { windowWillClose(view); });
    connect(view, &SettingsView::closeRequested, view, &QWidget::close);
    window_ = view;
    placed_.reset();
    if (const QScreen* screen = targetScreen()) {
        place(view, screen->availableGeometry().center());
    }
    // The window manager frames the window only as it maps it: once the decorations are known the window
    // is centred again with them, unless it was moved meanwhile.
    view->installEventFilter(this);
    view->show();
    view->raise();
    view->activateWindow();
    return view;
}

void SettingsWindowManager::place(SettingsView* view, const QPoint& centre) {
    // The frame, decorations included, goes to the centre: the window's position is its frame's.
    QRect frame = view->geometry().marginsAdded(frameMargins_);
    frame.moveCenter(centre);
    view->move(frame.topLeft());
    placed_ = Placement{centre, frame.topLeft()};
}

bool SettingsWindowManager::eventFilter(QObject* watched, QEvent* event) {
    // The event's type first: a window on its way out still sends events (children leaving) through this
    // filter, and reading the guarded pointer then would treat a half-destroyed widget as a settings view.
    if ((event->type() == QEvent::Move || event->type() == QEvent::Resize) && placed_ && watched == window_) {
        const QWindow* handle = window_->windowHandle();
        const QMargins margins = handle ? handle->frameMargins() : QMargins();
        if (margins.isNull()) {
            // Not framed yet, or the window manager draws no decorations.
        } else if (margins != frameMargins_) {
            frameMargins_ = margins;
            place(window_, placed_->centre);
        } else if (handle->framePosition() != placed_->topLeft) {
            // Moved from where it was put: the user's place from now on.
            placed_.reset();
        }
    }
    return QObject::eventFilter(watched, event);
}

void SettingsWindowManager::windowWillClose(SettingsView* window) {
    if (window_ == window) {
        window_ = nullptr;
    }
    if (model_) {
        model_->cancelPermissionPolling();
    }
}

} // namespace talvex
