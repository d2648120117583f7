/*
 * Draws the tray and application icons with QPainter. Shapes are laid out in an 18-unit square and
 * the painter is scaled to the wanted pixels, so one set of coordinates serves each size. The icon
 * functions render an image per size and gather them in a QIcon, whose pixmaps need a running Qt
 * GUI application. Nothing is kept between calls: a waveform frame follows from level, tick and
 * badge, so the caller animates it by passing a new tick.
 */
#include "ui/tray/TrayIcons.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>
#include <cmath>
#include <functional>

namespace talvex::trayicons {

namespace {

// Panels are dark on most desktops and light on some, and a tray icon cannot learn which: a light glyph
// with a dark rim reads on both.
const QColor glyph(0xF2, 0xF2, 0xF2);
const QColor rim(0, 0, 0, 140);

// The sizes a tray host is offered; it scales the nearest one.
constexpr int traySizes[] = {18, 22, 24, 32, 48, 64};

// A microphone in a 18 x 18 box: capsule, holder, stem and foot.
void drawMicrophone(QPainter& p, const QColor& color, double widen, bool filledCapsule) {
    // Drawing first with a wider pen and then with widen 0 leaves a rim: at 1.2 the stroke is 2.8
    // wide against 1.6, so 0.6 shows on each side.
    QPen pen(color, 1.6 + widen, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(filledCapsule ? QBrush(color) : QBrush(Qt::NoBrush));
    const QRectF capsule(6.25, 1.5, 5.5, 9.5);
    if (filledCapsule) {
        QPainterPath path;
        path.addRoundedRect(capsule.adjusted(-widen / 2, -widen / 2, widen / 2, widen / 2), 2.75 + widen / 2,
                            2.75 + widen / 2);
        // At widen 0 the filled capsule gets no outline, which would make it larger than its 5.5
        // by 9.5 box.
        p.setPen(widen > 0 ? pen : Qt::NoPen);
        p.drawPath(path);
        p.setPen(pen);
    } else {
        p.drawRoundedRect(capsule, 2.75, 2.75);
    }
    // Without this the filled variant would also fill the area inside the holder's arc.
    p.setBrush(Qt::NoBrush);
    QPainterPath holder;
    holder.moveTo(3.75, 8.25);
    holder.arcTo(QRectF(3.75, 3.5, 10.5, 9.5), 180, 180);
    p.drawPath(holder);
    p.drawLine(QPointF(9, 13), QPointF(9, 16));
    p.drawLine(QPointF(6, 16.25), QPointF(12, 16.25));
}

QImage blank(int pixels) {
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

void drawBadge(QPainter& p, const QString& badge) {
    if (badge.isEmpty()) {
        return;
    }
    QFont font;
    font.setPixelSize(7);
    font.setBold(true);
    p.setFont(font);
    const QFontMetricsF metrics(font);
    // The box grows leftwards from the right edge and stops at the full image width.
    const double width = std::min(imageSize, metrics.horizontalAdvance(badge) + 3);
    const QRectF box(imageSize - width, imageSize - 8.5, width, 8.5);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 200));
    p.drawRoundedRect(box, 2, 2);
    p.setPen(glyph);
    p.drawText(box, Qt::AlignCenter, badge);
}

QIcon iconFrom(const std::function<QImage(int)>& render) {
    QIcon icon;
    for (int size : traySizes) {
        icon.addPixmap(QPixmap::fromImage(render(size)));
    }
    return icon;
}

} // namespace

double barHeight(float level, qint64 tick, int bar) {
    // A NaN level would pass through std::min, so it counts as silence, like levels up to 0.05.
    const double clamped = (std::isnan(level) || level <= 0.05f) ? 0.05 : std::min(double(level), 1.0);
    const double phase = double((tick + bar) % 3) * 0.08;
    static constexpr double factors[] = {0.9, 1.2, 0.8};
    // Level 0.5 at tick 0 gives bar 1 (0.5 + 0.08) * 8 * 1.2 + 4 = 9.568; level 1 with phase 0.16
    // gives 15.136, cut to 13 below. The bar must be 0 to 2, as it indexes factors.
    const double height = (clamped + phase) * 8 * factors[bar] + 4;
    if (height <= minimumBarHeight) {
        return minimumBarHeight;
    }
    return std::min(height, maximumBarHeight);
}

std::array<QRectF, 3> waveformBars(float level, qint64 tick) {
    std::array<QRectF, 3> bars;
    for (int i = 0; i < 3; ++i) {
        const double height = barHeight(level, tick, i);
        bars[i] = QRectF(groupLeft + barPitch * i, (imageSize - height) / 2, barWidth, height);
    }
    return bars;
}

QImage waveformImage(float level, qint64 tick, const QString& badge, int pixels) {
    QImage image = blank(pixels);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(pixels / imageSize, pixels / imageSize);
    const auto bars = waveformBars(level, tick);
    p.setPen(QPen(rim, 1.0));
    p.setBrush(Qt::NoBrush);
    for (const QRectF& bar : bars) {
        // The stroke is centred half a unit outside the bar, so the rim begins at the bar's edge.
        p.drawRoundedRect(bar.adjusted(-0.5, -0.5, 0.5, 0.5), cornerRadius + 0.5, cornerRadius + 0.5);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(glyph);
    for (const QRectF& bar : bars) {
        p.drawRoundedRect(bar, cornerRadius, cornerRadius);
    }
    drawBadge(p, badge);
    return image;
}

QImage microphoneImage(int pixels) {
    QImage image = blank(pixels);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(pixels / imageSize, pixels / imageSize);
    drawMicrophone(p, rim, 1.2, false);
    drawMicrophone(p, glyph, 0, false);
    return image;
}

QIcon waveformIcon(float level, qint64 tick, const QString& badge) {
    return iconFrom([&](int size) { return waveformImage(level, tick, badge, size); });
}

QIcon microphoneIcon() {
    return iconFrom([](int size) { return microphoneImage(size); });
}

QImage applicationIconImage(int pixels) {
    QImage image = blank(pixels);
    QPainter p(&image);
    paintApplicationIcon(p, pixels);
    return image;
}

void paintApplicationIcon(QPainter& p, double size) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const double scale = size / 256.0;
    p.scale(scale, scale);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 122, 255)); // the system blue
    p.drawRoundedRect(QRectF(0, 0, 256, 256), 48, 48);
    // The microphone 140 units tall, centred.
    const double glyphScale = 140.0 / imageSize;
    // This leaves (256 - 140) / 2 = 58 on each side; the shift comes before the scale so that it
    // counts in the 256-unit square.
    p.translate((256 - imageSize * glyphScale) / 2, (256 - imageSize * glyphScale) / 2);
    p.scale(glyphScale, glyphScale);
    drawMicrophone(p, Qt::white, 0, true);
    p.restore();
}

QIcon applicationIcon() {
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128, 256}) {
        icon.addPixmap(QPixmap::fromImage(applicationIconImage(size)));
    }
    return icon;
}

QString languageBadge(const QString& languageCode) {
    const QString upper = languageCode.toUpper();
    // Only the bare code is dropped: "en" gives no badge, "en-us" gives "EN-US".
    return upper == QLatin1String("EN") ? QString() : upper;
}

} // namespace talvex::trayicons
