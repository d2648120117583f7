#include "ui/common/AccessibleWindows.h"

#include <QAccessible>
#include <QAccessibleApplication>
#include <QAccessibleWidget>
#include <QApplication>
#include <QPointer>
#include <QWidget>

namespace talvex::accessibility {

namespace {

QList<QPointer<QWidget>>& exposedPopups() {
    static QList<QPointer<QWidget>> popups;
    return popups;
}

// Qt's application root, plus the exposed popups that are on screen, after the ordinary windows.
class ApplicationWithPopups : public QAccessibleApplication {
public:
    int childCount() const override {
        return QAccessibleApplication::childCount() + int(shownPopups().size());
    }

    QAccessibleInterface* child(int index) const override {
        const int windows = QAccessibleApplication::childCount();
        if (index < windows) {
            return QAccessibleApplication::child(index);
        }
        const QList<QWidget*> popups = shownPopups();
        return index - windows < popups.size()
                   ? QAccessible::queryAccessibleInterface(popups[index - windows])
                   : nullptr;
    }

    int indexOfChild(const QAccessibleInterface* child) const override {
        if (!child) {
            return -1;
        }
        const int popup = shownPopups().indexOf(qobject_cast<QWidget*>(child->object()));
        return popup >= 0 ? QAccessibleApplication::childCount() + popup
                          : QAccessibleApplication::indexOfChild(child);
    }

    QAccessibleInterface* focusChild() const override {
        // A popup holds the keyboard without ever being the focus window.
        if (QWidget* popup = QApplication::activePopupWidget(); popup && shownPopups().contains(popup)) {
            return QAccessible::queryAccessibleInterface(popup);
        }
        return QAccessibleApplication::focusChild();
    }

private:
    static QList<QWidget*> shownPopups() {
        QList<QWidget*> shown;
        for (const QPointer<QWidget>& popup : std::as_const(exposedPopups())) {
            if (popup && popup->isVisible()) {
                shown.append(popup);
            }
        }
        return shown;
    }
};

QAccessibleInterface* factory(const QString& className, QObject* object) {
    if (object && object == qApp && className == QLatin1String("QApplication")) {
        return new ApplicationWithPopups;
    }
    // A window of a plain widget (a class of the program's own; Qt's classes were asked about first): Qt
    // would make it a pane. Popups stay Qt's (a combo box's list holder), but for the exposed ones.
    if (object && object->isWidgetType() && className == QLatin1String("QWidget")) {
        auto* widget = static_cast<QWidget*>(object);
        if (widget->isWindow() &&
            (widget->windowType() != Qt::Popup || exposedPopups().contains(QPointer<QWidget>(widget)))) {
            return new QAccessibleWidget(widget, QAccessible::Window);
        }
    }
    return nullptr;
}

} // namespace

void install() {
    static bool installed = false;
    if (installed || !qApp) {
        return;
    }
    installed = true;
    QAccessible::installFactory(&factory);
    // The application's root may have been made before the factory was there (the accessibility bridge
    // asks for it as soon as a screen reader does): replace it, so the next question gets the new one.
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(qApp);
    if (root && !dynamic_cast<ApplicationWithPopups*>(root)) {
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(root));
    }
}

void exposePopupWindow(QWidget* window) {
    if (!window || !qApp) {
        return;
    }
    install();
    exposedPopups().append(window);
}

} // namespace talvex::accessibility
