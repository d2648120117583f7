#include "ui/settings/SettingsWindowManager.h"

#include "app/AppModel.h"
#include "ui/settings/SettingsView.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

namespace talvex {

SettingsWindowManager::SettingsWindowManager(AppModel& model, QObject* parent)
    : QObject(parent), model_(&model) {}

SettingsWindowManager::~SettingsWindowManager() {
    // The window reads the model, which is going too: take it down without the close handling.
    if (window_) {
        window_->disconnect(this);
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
    view->setAttribute(Qt::WA_DeleteOnClose);
    view->setWindowFlag(Qt::Window);
    connect(view, &SettingsView::closing, this, [this, view] { windowWillClose(view); });
    connect(view, &SettingsView::closeRequested, view, &QWidget::close);
    if (const QScreen* screen = targetScreen()) {
        QRect frame = view->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        view->move(frame.topLeft());
    }
    window_ = view;
    view->show();
    view->raise();
    view->activateWindow();
    return view;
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
