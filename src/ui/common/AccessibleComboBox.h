#pragma once

#include <QComboBox>

namespace talvex {

// A combo box whose list is on screen for assistive technology only while it is open. Qt's accessible
// items of a closed list still report themselves showing (Qt tests them against the hidden list's last
// geometry), so a screen reader that follows the showing state reads the whole closed list as if it were
// there. Here the list has no size while it is closed, and gets its place back just before it opens.
class AccessibleComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit AccessibleComboBox(QWidget* parent = nullptr);

    void showPopup() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void collapseList();
};

} // namespace talvex
