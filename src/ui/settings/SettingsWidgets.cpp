/*
 * Draws the symbols of the settings window as vector paths and builds its small widgets: labels,
 * cards, rows, a key field and buttons. drawSymbol turns a Symbol into a path fitted to a
 * rectangle and fills it with one colour; SymbolView and SidebarTabButton paint through it, and
 * PermissionRow shows its state by switching the symbol of a SymbolView. The painted widgets read
 * theme colours from the palette while painting, so they hold no copy that could go stale.
 * ToneLabel instead writes its colour into its own palette, and has to redo that whenever the
 * inherited one changes.
 */
#include "ui/settings/SettingsWidgets.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionFocusRect>
#include <QVBoxLayout>

#include <cmath>
#include <numbers>

namespace talvex::settingsui {

namespace {

// Builds the gear as a disc united with eight teeth, then cuts out the hub. All sizes are
// fractions of half the shorter side: a 16 x 16 box gives an outer radius of 8, a disc of 5.92 and
// a hole of 2.56.
QPainterPath gearPath(const QRectF& r) {
    const QPointF c = r.center();
    const qreal outer = std::min(r.width(), r.height()) / 2.0;
    const qreal body = outer * 0.74;
    const qreal hole = outer * 0.32;
    QPainterPath gear;
    gear.addEllipse(c, body, body);
    constexpr int teeth = 8;
    for (int i = 0; i < teeth; ++i) {
        QPainterPath tooth;
        const qreal width = outer * 0.36;
        // The tooth is built pointing up from the origin. The extra 1.0 sinks its rounded foot
        // into the disc, so that no gap shows where they join.
        tooth.addRoundedRect(QRectF(-width / 2, -outer, width, outer - body + 1.0), width * 0.2, width * 0.2);
        QTransform t;
        // Qt applies the later call to the points first: the tooth turns about the origin, then
        // moves to the centre. Swapping the two calls would swing the centre itself around.
        t.translate(c.x(), c.y());
        t.rotate(360.0 * i / teeth);
        gear = gear.united(t.map(tooth));
    }
    QPainterPath inner;
    inner.addEllipse(c, hole, hole);
    return gear.subtracted(inner);
}

// Spreads the bars evenly over the width, each centred in its slot and on the middle line.
QPainterPath waveformPath(const QRectF& r) {
    static constexpr qreal heights[] = {0.30, 0.62, 1.0, 0.45, 0.80, 0.55, 0.28};
    constexpr int bars = static_cast<int>(std::size(heights));
    const qreal pitch = r.width() / bars;
    const qreal barWidth = pitch * 0.55;
    QPainterPath path;
    for (int i = 0; i < bars; ++i) {
        // A bar is never shorter than it is wide, or its rounded ends would not fit. In a 70 x 10
        // box the width is 5.5, so the last bar, 2.8 by its share, becomes a dot 5.5 high.
        const qreal h = std::max(barWidth, r.height() * heights[i]);
        const qreal x = r.left() + pitch * i + (pitch - barWidth) / 2;
        path.addRoundedRect(QRectF(x, r.center().y() - h / 2, barWidth, h), barWidth / 2, barWidth / 2);
    }
    return path;
}

// A four-pointed star with concave sides.
QPainterPath starPath(QPointF c, qreal radius) {
    QPainterPath path;
    // Control points this close to the centre pull the sides inwards. With a radius of 10 they lie
    // 1.8 off each axis, and the middle of a side passes 3.4 from each axis instead of the 5 of a
    // straight edge.
    const qreal pinch = radius * 0.18;
    path.moveTo(c.x(), c.y() - radius);
    path.quadTo(c.x() + pinch, c.y() - pinch, c.x() + radius, c.y());
    path.quadTo(c.x() + pinch, c.y() + pinch, c.x(), c.y() + radius);
    path.quadTo(c.x() - pinch, c.y() + pinch, c.x() - radius, c.y());
    path.quadTo(c.x() - pinch, c.y() - pinch, c.x(), c.y() - radius);
    path.closeSubpath();
    return path;
}

// The three stars are placed from the top left corner, by fractions of the shorter side, and stay
// within that square: the large one spans 0 to 0.84 across and 0.16 to 1.0 down. In an oblong box
// the group is therefore not centred.
QPainterPath sparklesPath(const QRectF& r) {
    const qreal s = std::min(r.width(), r.height());
    const QPointF o = r.topLeft();
    QPainterPath path = starPath(o + QPointF(s * 0.42, s * 0.58), s * 0.42);
    path = path.united(starPath(o + QPointF(s * 0.80, s * 0.22), s * 0.20));
    path = path.united(starPath(o + QPointF(s * 0.84, s * 0.80), s * 0.14));
    return path;
}

QPainterPath warningPath(const QRectF& r) {
    const qreal s = std::min(r.width(), r.height());
    const QRectF box(r.center().x() - s / 2, r.center().y() - s / 2, s, s);
    QPainterPath triangle;
    triangle.moveTo(box.center().x(), box.top() + s * 0.06);
    triangle.lineTo(box.right() - s * 0.02, box.bottom() - s * 0.08);
    triangle.lineTo(box.left() + s * 0.02, box.bottom() - s * 0.08);
    triangle.closeSubpath();
    // The exclamation mark is cut out of the triangle, so the background shows through it. Its bar
    // ends at 0.64 of the side and its dot starts at about 0.69, which keeps the two apart.
    QPainterPath mark;
    const qreal w = s * 0.12;
    mark.addRoundedRect(QRectF(box.center().x() - w / 2, box.top() + s * 0.34, w, s * 0.30), w / 2, w / 2);
    mark.addEllipse(QPointF(box.center().x(), box.top() + s * 0.76), w * 0.62, w * 0.62);
    return triangle.subtracted(mark);
}

QPainterPath checkmarkCirclePath(const QRectF& r) {
    const qreal s = std::min(r.width(), r.height());
    const QPointF c = r.center();
    QPainterPath circle;
    circle.addEllipse(c, s / 2, s / 2);
    QPainterPath tick;
    tick.moveTo(c + QPointF(-s * 0.24, s * 0.02));
    tick.lineTo(c + QPointF(-s * 0.07, s * 0.19));
    tick.lineTo(c + QPointF(s * 0.25, -s * 0.16));
    // A bare polyline has no area to subtract, so the tick is first widened into an outline. The
    // result is a disc with a tick-shaped hole.
    QPainterPathStroker stroker;
    stroker.setWidth(s * 0.12);
    stroker.setCapStyle(Qt::RoundCap);
    stroker.setJoinStyle(Qt::RoundJoin);
    return circle.subtracted(stroker.createStroke(tick));
}

QPainterPath xmarkCirclePath(const QRectF& r) {
    const qreal s = std::min(r.width(), r.height());
    const QPointF c = r.center();
    QPainterPath shape;
    // The radius is 0.45 of the side and the stroke 0.09 wide, so the ring's outer edge reaches
    // 0.495 and stays inside the box.
    shape.addEllipse(c, s / 2 - s * 0.05, s / 2 - s * 0.05);
    const qreal d = s * 0.17;
    shape.moveTo(c + QPointF(-d, -d));
    shape.lineTo(c + QPointF(d, d));
    shape.moveTo(c + QPointF(d, -d));
    shape.lineTo(c + QPointF(-d, d));
    QPainterPathStroker stroker;
    stroker.setWidth(s * 0.09);
    stroker.setCapStyle(Qt::RoundCap);
    return stroker.createStroke(shape);
}

} // namespace

// The switch has no default, so a value outside the listed symbols leaves the path empty and
// nothing is drawn. A new symbol needs its own case here.
void drawSymbol(QPainter& painter, const QRectF& rect, Symbol symbol, const QColor& color) {
    QPainterPath path;
    switch (symbol) {
    case Symbol::gear:
        path = gearPath(rect);
        break;
    case Symbol::waveform:
        path = waveformPath(rect);
        break;
    case Symbol::sparkles:
        path = sparklesPath(rect);
        break;
    case Symbol::warningTriangle:
        path = warningPath(rect);
        break;
    case Symbol::checkmarkCircle:
        path = checkmarkCirclePath(rect);
        break;
    case Symbol::xmarkCircle:
        path = xmarkCirclePath(rect);
        break;
    }
    // The caller's pen, brush and render hints are put back afterwards, so a widget can go on
    // painting with the same painter.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawPath(path);
    painter.restore();
}

// A QFont carries its size either in points or in pixels, and the unused one reads as -1, so the
// unit in use is the one scaled. 10 points become 8.5; 13 pixels become 11, while 10 would give 8
// and is raised to 9.
QFont captionFont(const QFont& base) {
    QFont font = base;
    if (base.pointSizeF() > 0) {
        font.setPointSizeF(base.pointSizeF() * 0.85);
    } else if (base.pixelSize() > 0) {
        font.setPixelSize(std::max(9, static_cast<int>(base.pixelSize() * 0.85)));
    }
    return font;
}

QFont headlineFont(const QFont& base) {
    QFont font = base;
    font.setWeight(QFont::DemiBold);
    return font;
}

// --- ToneLabel ----------------------------------------------------------------------------------------

ToneLabel::ToneLabel(const QString& text, Tone tone, QWidget* parent) : QLabel(text, parent), tone_(tone) {
    applyTone();
}

void ToneLabel::setTone(Tone tone) {
    tone_ = tone;
    applyTone();
}

void ToneLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    // setPalette itself sends a PaletteChange to this label, so without the applying_ check
    // applyTone would call itself without end. ParentChange counts too, because a new parent can
    // bring another palette to inherit.
    if ((event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) && !applying_) {
        applyTone();
    }
}

void ToneLabel::applyTone() {
    applying_ = true;
    // Start from the inherited palette, so a change of the desktop's palette is seen.
    setPalette(QPalette());
    // Read only after the reset above: the secondary colour is then derived from the inherited
    // text colour, not from the one an earlier call had set.
    QPalette palette = this->palette();
    switch (tone_) {
    case Tone::primary:
        break;
    case Tone::secondary:
        palette.setColor(QPalette::WindowText, secondaryColor(palette));
        break;
    case Tone::red:
        palette.setColor(QPalette::WindowText, systemRed());
        break;
    }
    setPalette(palette);
    applying_ = false;
}

// --- SymbolView ---------------------------------------------------------------------------------------

SymbolView::SymbolView(Symbol symbol, QColor color, int size, QWidget* parent)
    : QWidget(parent), symbol_(symbol), color_(color), size_(size) {
    setFixedSize(size, size);
}

// Leaves color_ unset: while secondary_ is true, color() does not read it.
SymbolView::SymbolView(Symbol symbol, int size, QWidget* parent)
    : QWidget(parent), symbol_(symbol), secondary_(true), size_(size) {
    setFixedSize(size, size);
}

void SymbolView::setSymbol(Symbol symbol, QColor color) {
    symbol_ = symbol;
    color_ = color;
    // Without clearing this, the colour just passed would be ignored in favour of the palette's.
    secondary_ = false;
    update();
}

void SymbolView::setSymbolSecondary(Symbol symbol) {
    symbol_ = symbol;
    secondary_ = true;
    update();
}

// The secondary colour is worked out on each call, so it follows a palette change without being
// stored.
QColor SymbolView::color() const {
    return secondary_ ? secondaryColor(palette()) : color_;
}

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The half-pixel inset leaves room for the smoothed edges: a 14-pixel view draws in a 13 x 13
    // square.
    drawSymbol(painter, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), symbol_, color());
}

// --- Spinner ------------------------------------------------------------------------------------------

// --- Divider ------------------------------------------------------------------------------------------

Divider::Divider(Qt::Orientation orientation, QWidget* parent) : QWidget(parent) {
    if (orientation == Qt::Horizontal) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        setFixedWidth(1);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    }
}

void Divider::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor color = palette().color(QPalette::WindowText);
    // A translucent text colour gives a faint line on light and dark backgrounds alike.
    color.setAlphaF(0.15);
    painter.fillRect(rect(), color);
}

// --- SettingsCard -------------------------------------------------------------------------------------

SettingsCard::SettingsCard(QWidget* parent) : QFrame(parent), layout_(new QVBoxLayout(this)) {
    layout_->setContentsMargins(14, 14, 14, 14);
    layout_->setSpacing(10);
    // Maximum makes the size hint the upper limit for the height, so spare room in a panel does
    // not stretch the card.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
}

// Replaces QFrame's own painting without calling it, so a frame style set on the card would not
// show.
void SettingsCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(palette().color(QPalette::Base));
    painter.drawRoundedRect(QRectF(rect()), 8, 8);
}

// --- SettingsCardHeader -------------------------------------------------------------------------------

SettingsCardHeader::SettingsCardHeader(const QString& title, const QString& subtitle, QWidget* parent)
    : QWidget(parent), title_(new QLabel(title, this)),
      subtitle_(new ToneLabel(subtitle, ToneLabel::Tone::secondary, this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    title_->setFont(headlineFont(font()));
    subtitle_->setFont(captionFont(font()));
    subtitle_->setWordWrap(true);
    layout->addWidget(title_);
    layout->addWidget(subtitle_);
    // The text is already set; this call applies the rule that hides a missing subtitle.
    setSubtitle(subtitle);
}

void SettingsCardHeader::setSubtitle(const QString& subtitle) {
    subtitle_->setText(subtitle);
    // Only a null string hides the line and gives up its space. A string that is empty but not
    // null keeps the label in the layout.
    subtitle_->setVisible(!subtitle.isNull());
}

QString SettingsCardHeader::subtitle() const {
    // isVisibleTo asks whether the label would show if the header did, so the answer is also right
    // while the header is on a hidden panel or not yet shown. A hidden subtitle reads back as
    // null, matching what setSubtitle was given.
    return subtitle_->isVisibleTo(this) ? subtitle_->text() : QString();
}

// --- PermissionRow ------------------------------------------------------------------------------------

PermissionRow::PermissionRow(const QString& title, bool granted, QWidget* parent)
    : QWidget(parent), symbol_(new SymbolView(Symbol::xmarkCircle, 14, this)), title_(new QLabel(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(symbol_);
    layout->addWidget(title_);
    set(title, granted);
}

// Sets text, flag and symbol together so they cannot disagree. The constructor uses it too,
// replacing the symbol it started with.
void PermissionRow::set(const QString& title, bool granted) {
    granted_ = granted;
    title_->setText(title);
    if (granted) {
        symbol_->setSymbol(Symbol::checkmarkCircle, systemGreen());
    } else {
        symbol_->setSymbolSecondary(Symbol::xmarkCircle);
    }
}

// --- SecureKeyField -----------------------------------------------------------------------------------

SecureKeyField::SecureKeyField(const QString& placeholder, QWidget* parent) : QLineEdit(parent) {
    setEchoMode(QLineEdit::Password);
    setPlaceholderText(placeholder);
    // The placeholder disappears once text is entered; the accessible name still tells a screen
    // reader which key the field holds.
    setAccessibleName(placeholder);
    // No suggestions, no prediction: the key stays inside this field. (Qt itself never copies the text of
    // a password field, to the clipboard or the selection.)
    setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                        Qt::ImhNoAutoUppercase);
}

void SecureKeyField::setOutlined(bool outlined) {
    if (outlined_ != outlined) {
        outlined_ = outlined;
        update();
    }
}

void SecureKeyField::paintEvent(QPaintEvent* event) {
    // The line edit paints first and the outline goes over it. The painter below is created only
    // after this returns, since a widget can have just one active painter at a time.
    QLineEdit::paintEvent(event);
    if (!outlined_) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(systemRed(), 1.5));
    painter.setBrush(Qt::NoBrush);
    // The inset is half the pen's width of 1.5, so the whole stroke lies inside the widget and is
    // not clipped.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 4, 4);
}

// --- SidebarTabButton ---------------------------------------------------------------------------------

SidebarTabButton::SidebarTabButton(Symbol symbol, const QString& title, QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol) {
    setText(title);
    setCheckable(true);
    // Exclusivity works among buttons with the same parent, so the tabs have to be siblings for
    // checking one to uncheck the others.
    setAutoExclusive(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Reached with the Tab key only; a click selects the tab without moving the keyboard focus to
    // it.
    setFocusPolicy(Qt::TabFocus);
}

QSize SidebarTabButton::sizeHint() const {
    const int textHeight = fontMetrics().height();
    // The row fits the taller of an 18-pixel line and the font, plus 6 above and below: a text
    // height of 15 gives 30, one of 22 gives 34.
    return QSize(164, std::max(18, textHeight) + 12);
}

void SidebarTabButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor accent = accentColor(palette());
    if (isChecked()) {
        QColor fill = accent;
        fill.setAlphaF(0.15);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    const QColor foreground = isChecked() ? accent : palette().color(QPalette::WindowText);
    const int iconSize = 16;
    // The icon gets a column 18 wide starting at 10, and its 16-pixel square is centred there,
    // from 11 to 27. The text begins 8 after the column, at 36, and stops 10 before the right
    // edge.
    const QRectF iconBox(10, (height() - iconSize) / 2.0, 18, iconSize);
    drawSymbol(painter, QRectF(iconBox.center().x() - iconSize / 2.0, iconBox.top(), iconSize, iconSize),
               symbol_, foreground);
    // Needed even after drawSymbol: that call restores the earlier pen, which is NoPen on a
    // checked tab and would leave the text invisible.
    painter.setPen(foreground);
    painter.drawText(QRect(10 + 18 + 8, 0, width() - 36 - 10, height()), Qt::AlignVCenter | Qt::AlignLeft,
                     text());
    if (hasFocus()) {
        QStyleOptionFocusRect option;
        option.initFrom(this);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
}

// --- OutlineFrame -------------------------------------------------------------------------------------

OutlineFrame::OutlineFrame(QWidget* child, QWidget* parent) : QFrame(parent) {
    auto* layout = new QVBoxLayout(this);
    // One pixel on each side keeps the child from covering the outline.
    layout->setContentsMargins(1, 1, 1, 1);
    // Adding the child to the layout makes this frame its parent, so it is deleted along with the
    // frame.
    layout->addWidget(child);
}

void OutlineFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor stroke = secondaryColor(palette());
    // Scales the colour's own opacity instead of replacing it: 0.6 would become 0.18.
    stroke.setAlphaF(stroke.alphaF() * 0.3);
    painter.setPen(QPen(stroke, 1));
    painter.setBrush(palette().color(QPalette::Base));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
}

// --- ProminentButton ----------------------------------------------------------------------------------

ProminentButton::ProminentButton(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    // Drawn as it is, with no mnemonic: read as it is too (Qt would drop the ampersand of "Save & Close").
    if (text.contains(QLatin1Char('&'))) {
        setAccessibleName(text);
    }
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ProminentButton::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    // Leaves 12 pixels on the left and right of the text and 5 above and below it.
    return QSize(metrics.horizontalAdvance(text()) + 24, metrics.height() + 10);
}

void ProminentButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor fill = accentColor(palette());
    QColor textColor = palette().color(QPalette::HighlightedText);
    // The first state that applies wins: a disabled button fades and shows no hover, and a pressed
    // one darkens although the pointer is also over it.
    if (!isEnabled()) {
        fill.setAlphaF(0.35);
        textColor.setAlphaF(0.6);
    } else if (isDown()) {
        fill = fill.darker(120);
    } else if (underMouse()) {
        fill = fill.lighter(108);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
    if (hasFocus()) {
        // Taken from the fill after the state has tinted it, so the focus ring stays lighter than
        // the button in each state.
        QColor ring = fill.lighter(140);
        painter.setPen(QPen(ring, 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5), 4, 4);
    }
    // The pen is NoPen or the ring's by now, so the text needs its own.
    painter.setPen(textColor);
    painter.drawText(rect(), Qt::AlignCenter, text());
}

} // namespace talvex::settingsui
