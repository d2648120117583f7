/*
 * Holds the popover's small drawing helpers: a caption font scaled from the body font, a dimmed
 * label colour, and two widgets painted by hand. Both widgets take their geometry from their
 * current size at each paint and pair a fixed size policy with their size hint, so layouts keep
 * them at that size.
 */
#include "ui/popover/PopoverWidgets.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

namespace talvex {

QFont popoverCaptionFont(const QFont& body) {
    QFont font = body;
    // A font sized in pixels reports a point size of -1, so each unit is scaled on its own path.
    // 13 pt gives 10 pt, while 9 pt would give 6.9 and is held at 7.
    if (body.pointSizeF() > 0) {
        font.setPointSizeF(std::max(7.0, body.pointSizeF() * 10.0 / 13.0));
    } else {
        // Integer division rounds down: 13 px gives 10, and 11 px gives 8, which the floor raises
        // to 9.
        font.setPixelSize(std::max(9, body.pixelSize() * 10 / 13));
    }
    return font;
}

void makeSecondaryText(QLabel* label) {
    QPalette colours = label->palette();
    QColor text = colours.color(QPalette::WindowText);
    // The alpha is set, not multiplied, so a second call on the same label does not fade it
    // further.
    text.setAlphaF(0.55f);
    colours.setColor(QPalette::WindowText, text);
    label->setPalette(colours);
}

// --- ToggleSwitch ----------------------------------------------------------------------------------------

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ToggleSwitch::sizeHint() const {
    return {32, 18};
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    const double radius = track.height() / 2;
    const QPalette& colours = palette();
    QColor trackColour = isChecked() ? colours.color(QPalette::Highlight) : colours.color(QPalette::Mid);
    if (!isEnabled()) {
        trackColour.setAlphaF(0.4f);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(trackColour);
    painter.drawRoundedRect(track, radius, radius);

    const double knobDiameter = track.height() - 4;
    // At the hinted 32 by 18, the track spans x 1 to 31 and the knob is 12 wide, so its left edge
    // sits at 3 when off and 17 when on.
    const double knobX = isChecked() ? track.right() - 2 - knobDiameter : track.left() + 2;
    painter.setBrush(Qt::white);
    painter.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
    painter.drawEllipse(QRectF(knobX, track.top() + 2, knobDiameter, knobDiameter));
    if (hasFocus()) {
        painter.setPen(QPen(colours.color(QPalette::Highlight), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius + 1, radius + 1);
    }
}

// --- MicrophoneGlyph -------------------------------------------------------------------------------------

MicrophoneGlyph::MicrophoneGlyph(const QColor& colour, QWidget* parent) : QWidget(parent), colour_(colour) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize MicrophoneGlyph::sizeHint() const {
    return {14, 16};
}

void MicrophoneGlyph::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double w = width();
    const double h = height();
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour_);
    // The capsule of the microphone head.
    const QRectF head(w * 0.29, h * 0.0, w * 0.42, h * 0.62);
    painter.drawRoundedRect(head, head.width() / 2, head.width() / 2);
    // The cradle around its lower half, the stem and the foot.
    QPen stroke(colour_, std::max(1.2, w * 0.11));
    stroke.setCapStyle(Qt::RoundCap);
    painter.setPen(stroke);
    painter.setBrush(Qt::NoBrush);
    const QRectF cradle(w * 0.14, h * 0.12, w * 0.72, h * 0.62);
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock, so
    // this runs from the left through the bottom to the right.
    painter.drawArc(cradle, 180 * 16, 180 * 16);
    painter.drawLine(QPointF(w / 2, cradle.bottom()), QPointF(w / 2, h * 0.92));
    painter.drawLine(QPointF(w * 0.3, h * 0.92), QPointF(w * 0.7, h * 0.92));
}

} // namespace talvex
