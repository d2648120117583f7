#include "ui/common/AccessibleComboBox.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QLayout>

namespace talvex {

AccessibleComboBox::AccessibleComboBox(QWidget* parent) : QComboBox(parent) {
    // The list's popup window is made on the first call to view(); it stays for the combo box's lifetime.
    if (QWidget* popup = view()->parentWidget()) {
        popup->installEventFilter(this);
    }
    collapseList();
}

void AccessibleComboBox::collapseList() {
    view()->resize(0, 0);
}

void AccessibleComboBox::showPopup() {
    // Lay the popup out anew, so the list has its size before the popup measures and animates it.
    if (QWidget* popup = view()->parentWidget(); popup && popup->layout()) {
        popup->layout()->invalidate();
        popup->layout()->activate();
    }
    QComboBox::showPopup();
}

bool AccessibleComboBox::eventFilter(QObject* watched, QEvent* event) {
    // However the popup went (a choice, Escape, a click elsewhere), the list it held is gone from screen.
    if (event->type() == QEvent::Hide && watched == view()->parentWidget()) {
        collapseList();
    }
    return QComboBox::eventFilter(watched, event);
}

} // namespace talvex
