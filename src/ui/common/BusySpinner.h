#pragma once

#include <QTimer>
#include <QWidget>

namespace talvex {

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

} // namespace talvex
