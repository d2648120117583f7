#pragma once

// The small building blocks of the settings window: drawn symbols, cards and their headers, permission
// rows, the key fields with their warning outline, the sidebar tabs, and the tones of text. Colours come
// from the widget's palette when painting, so the window follows the desktop's light or dark palette.

#include "ui/common/Palette.h"

#include <QAbstractButton>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QTimer>
#include <QWidget>

class QPainter;
class QVBoxLayout;

namespace talvex::settingsui {

// Symbols drawn in the window, named after what they show.
enum class Symbol {
    gear,
    waveform,
    sparkles,
    warningTriangle, // a filled triangle with an exclamation mark
    checkmarkCircle, // a filled circle with a check mark
    xmarkCircle,     // an outlined circle with a cross
};

void drawSymbol(QPainter& painter, const QRectF& rect, Symbol symbol, const QColor& color);

// Fixed colours of status symbols and messages, and the tones taken from a palette.
using uistyle::accentColor;
using uistyle::isDark;
using uistyle::secondaryColor;
using uistyle::systemGreen;
using uistyle::systemRed;
using uistyle::systemYellow;

QFont captionFont(const QFont& base);
QFont headlineFont(const QFont& base);

// A label whose text colour is a tone of the current palette, re-read whenever the palette changes.
class ToneLabel : public QLabel {
    Q_OBJECT
public:
    enum class Tone { primary, secondary, red };
    explicit ToneLabel(const QString& text, Tone tone, QWidget* parent = nullptr);
    Tone tone() const { return tone_; }
    void setTone(Tone tone);

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyTone();
    Tone tone_;
    bool applying_ = false;
};

// A symbol at a fixed size; `colorRole` set means the colour follows the palette (secondary tone).
class SymbolView : public QWidget {
    Q_OBJECT
public:
    SymbolView(Symbol symbol, QColor color, int size, QWidget* parent = nullptr);
    // Drawn in the palette's secondary tone.
    SymbolView(Symbol symbol, int size, QWidget* parent = nullptr);
    Symbol symbol() const { return symbol_; }
    void setSymbol(Symbol symbol, QColor color);
    void setSymbolSecondary(Symbol symbol);
    QColor color() const;
    QSize sizeHint() const override { return QSize(size_, size_); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Symbol symbol_;
    QColor color_;
    bool secondary_ = false;
    int size_;
};

// A one-pixel line in the palette's mid tone.
class Divider : public QWidget {
    Q_OBJECT
public:
    explicit Divider(Qt::Orientation orientation, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A rounded container (radius 8) in the control background colour; content padded 14 and stacked
// vertically with spacing 10.
class SettingsCard : public QFrame {
    Q_OBJECT
public:
    explicit SettingsCard(QWidget* parent = nullptr);
    QVBoxLayout* contentLayout() const { return layout_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* layout_;
};

// A title in headline font with an optional subtitle in caption font, secondary tone.
class SettingsCardHeader : public QWidget {
    Q_OBJECT
public:
    explicit SettingsCardHeader(const QString& title, const QString& subtitle = QString(),
                                QWidget* parent = nullptr);
    // A null subtitle hides it.
    void setSubtitle(const QString& subtitle);
    QString title() const { return title_->text(); }
    QString subtitle() const;

private:
    QLabel* title_;
    ToneLabel* subtitle_;
};

// A granted (green check) or missing (secondary cross) permission line.
class PermissionRow : public QWidget {
    Q_OBJECT
public:
    PermissionRow(const QString& title, bool granted, QWidget* parent = nullptr);
    void set(const QString& title, bool granted);
    QString title() const { return title_->text(); }
    bool granted() const { return granted_; }

private:
    SymbolView* symbol_;
    QLabel* title_;
    bool granted_ = false;
};

// A password field that can carry a red outline (1.5 wide, radius 4) as a warning.
class SecureKeyField : public QLineEdit {
    Q_OBJECT
public:
    explicit SecureKeyField(const QString& placeholder, QWidget* parent = nullptr);
    bool isOutlined() const { return outlined_; }
    void setOutlined(bool outlined);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool outlined_ = false;
};

// A sidebar tab: symbol, title, and an accent-tinted rounded background when selected.
class SidebarTabButton : public QAbstractButton {
    Q_OBJECT
public:
    SidebarTabButton(Symbol symbol, const QString& title, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Symbol symbol_;
};

// A frame (radius 4, secondary tone at 30 %, width 1) around one child widget.
class OutlineFrame : public QFrame {
    Q_OBJECT
public:
    explicit OutlineFrame(QWidget* child, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A push button in the accent colour, for the main action of the footer.
class ProminentButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit ProminentButton(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace talvex::settingsui
