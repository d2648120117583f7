#pragma once

#include <QAbstractButton>
#include <QTimer>
#include <QWidget>

class QLabel;

namespace talvex {

// The caption text style: ten thirteenths of the body text, as the smaller of the two system styles.
QFont popoverCaptionFont(const QFont& body);
// Text of less weight: the window text at 55 % opacity.
void makeSecondaryText(QLabel* label);

// A small on/off switch: a rounded track with a round knob, filled with the accent colour when on.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A filled microphone glyph in one colour, drawn in code so it looks the same with any icon theme.
class MicrophoneGlyph : public QWidget {
    Q_OBJECT
public:
    explicit MicrophoneGlyph(const QColor& colour, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QColor colour() const { return colour_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor colour_;
};

} // namespace talvex
