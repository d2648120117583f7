/*
 * Turns a ring of spokes by moving the darkest one a place clockwise at each timer tick. Showing
 * and hiding the widget start and stop the timer, while step_ keeps its place between them.
 * Painting derives the whole ring from step_, the widget's size and its palette.
 */
#include "ui/common/BusySpinner.h"

#include <QPainter>
#include <QtMath>

#include <algorithm>
#include <cmath>

namespace talvex {

namespace {
constexpr int spinnerSpokes = 12;
// Integer division gives 83 ms, so a full turn takes 996 ms.
constexpr int spinnerStepMs = 1000 / spinnerSpokes; // one turn a second
} // namespace

BusySpinner::BusySpinner(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    timer_.setInterval(spinnerStepMs);
    connect(&timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % spinnerSpokes;
        update();
    });
}

QSize BusySpinner::sizeHint() const {
    return {16, 16};
}

void BusySpinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    timer_.start();
}

void BusySpinner::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timer_.stop();
}

void BusySpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double side = std::min(width(), height());
    painter.translate(width() / 2.0, height() / 2.0);
    QColor spoke = palette().color(QPalette::WindowText);
    QPen pen;
    pen.setWidthF(side / 9);
    pen.setCapStyle(Qt::RoundCap);
    for (int i = 0; i < spinnerSpokes; ++i) {
        // The spoke at the current step is darkest; the ones behind it fade out.
        const int age = (step_ - i + spinnerSpokes) % spinnerSpokes;
        // Opacity runs from 1.0 at age 0 down to 0.25 at age 11.
        spoke.setAlphaF(static_cast<float>(1.0 - 0.75 * age / (spinnerSpokes - 1)));
        pen.setColor(spoke);
        painter.setPen(pen);
        const double angle = qDegreesToRadians(360.0 * i / spinnerSpokes);
        // With y growing downwards, spoke 0 points up and spoke 3 (90 degrees) points right.
        const QPointF direction(std::sin(angle), -std::cos(angle));
        painter.drawLine(direction * side * 0.24, direction * side * 0.44);
    }
}

} // namespace talvex
