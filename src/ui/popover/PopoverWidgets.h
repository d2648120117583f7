#pragma once

#include <QAbstractButton>
#include <QTimer>
#include <QWidget>

namespace talvex {

// A small on/off switch: a rounded track with a round knob, filled with the accent colour when on.
class ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A small indeterminate progress spinner: twelve spokes whose brightness turns round. Its timer runs only
// while it is on screen.
class BusySpinner : public QWidget {
    Q_OBJECT
public:
    explicit BusySpinner(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    bool isSpinning() const { return timer_.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QTimer timer_;
    int step_ = 0;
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
