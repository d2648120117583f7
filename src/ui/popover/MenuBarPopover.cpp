#include "ui/popover/MenuBarPopover.h"

#include "ui/common/AccessibleWindows.h"
#include "ui/popover/MenuBarContentView.h"

#include <QAbstractButton>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>

namespace talvex {

MenuBarPopover::MenuBarPopover(AppModel& model, QWidget* parent) : QWidget(parent, Qt::Popup) {
    setObjectName(QStringLiteral("MenuBarPopover"));
    setWindowTitle(QStringLiteral("TalvexVoice"));
    // A popup is no window to a screen reader unless it is listed as one.
    accessibility::exposePopupWindow(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    content_ = new MenuBarContentView(model, this);
    layout->addWidget(content_);
    setAutoFillBackground(true);
    connect(content_, &MenuBarContentView::closeRequested, this, &QWidget::close);
    connect(content_, &MenuBarContentView::contentResized, this, [this] {
        if (isVisible()) {
            // Let the layout take the new height first, then keep the popover attached to the icon.
            this->layout()->activate();
            place();
        }
    });
}

MenuBarPopover::~MenuBarPopover() = default;

QRect MenuBarPopover::placement(const QSize& size, const QRect& anchor, const QPoint& pointer,
                                const QRect& screenGeometry, const QRect& available) {
    // The pointer counts as an icon of no size.
    const QRect target = anchor.isEmpty() ? QRect(pointer, QSize(0, 0)) : anchor;
    int x = target.x() + target.width() / 2 - size.width() / 2;
    int y = 0;
    if (target.y() + target.height() / 2 <= screenGeometry.y() + screenGeometry.height() / 2) {
        y = target.y() + target.height() + gap;
    } else {
        y = target.y() - gap - size.height();
    }
    // Keep it on screen: inside the free area, and at its top-left when it is larger than that.
    x = std::max(std::min(x, available.x() + available.width() - size.width()), available.x());
    y = std::max(std::min(y, available.y() + available.height() - size.height()), available.y());
    return {QPoint(x, y), size};
}

void MenuBarPopover::toggle(const QRect& iconGeometry) {
    if (isVisible()) {
        close();
        return;
    }
    if (closedByOutsideClick_.isValid() && closedByOutsideClick_.elapsed() < reopenGuardMs &&
        couldBeOnTheIcon(outsideClickAt_, iconGeometry)) {
        // This click already closed the popover on its way to the icon.
        closedByOutsideClick_.invalidate();
        return;
    }
    popUp(iconGeometry);
}

bool MenuBarPopover::couldBeOnTheIcon(const QPoint& click, const QRect& iconGeometry) {
    if (!iconGeometry.isEmpty()) {
        return iconGeometry.contains(click);
    }
    // Where the icon is not known, a click on a panel (outside the free area of its screen) may have
    // been on it; a click on an application's window was not.
    const QScreen* screen = QGuiApplication::screenAt(click);
    return !screen || !screen->availableGeometry().contains(click);
}

void MenuBarPopover::popUp(const QRect& iconGeometry) {
    anchor_ = iconGeometry;
    pointer_ = QCursor::pos();
    closedByOutsideClick_.invalidate();
    content_->refresh();
    adjustSize();
    place();
    // The keyboard starts at the first control, as in a menu; the popup gives it the focus as it opens.
    if (QWidget* first = firstControl()) {
        first->setFocus(Qt::PopupFocusReason);
    }
    // A popup takes the keyboard through its grab; activating it would move the window manager's focus
    // away from the user's application for good.
    show();
    raise();
}

void MenuBarPopover::place() {
    const QPoint reference = anchor_.isEmpty() ? pointer_ : anchor_.center();
    QScreen* screen = QGuiApplication::screenAt(reference);
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    if (!screen) {
        return;
    }
    setGeometry(placement(sizeHint(), anchor_, pointer_, screen->geometry(), screen->availableGeometry()));
}

void MenuBarPopover::mousePressEvent(QMouseEvent* event) {
    if (!rect().contains(event->position().toPoint())) {
        closedByOutsideClick_.start();
        outsideClickAt_ = event->globalPosition().toPoint();
    }
    QWidget::mousePressEvent(event);
}

QWidget* MenuBarPopover::firstControl() const {
    for (QWidget* next = nextInFocusChain(); next && next != this; next = next->nextInFocusChain()) {
        if (next->isVisibleTo(this) && next->isEnabled() && (next->focusPolicy() & Qt::TabFocus)) {
            return next;
        }
    }
    return nullptr;
}

void MenuBarPopover::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    // Enter presses the focused button or switch, as Space does: the buttons here are no dialog's
    // default buttons, which is all Qt lets Enter press.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        if (auto* button = qobject_cast<QAbstractButton*>(focusWidget()); button && button->isEnabled()) {
            button->animateClick();
            return;
        }
    }
    QWidget::keyPressEvent(event);
}

} // namespace talvex
