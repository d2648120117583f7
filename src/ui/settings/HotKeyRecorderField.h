#pragma once

#include "models/HotKey.h"
#include "ui/settings/HotKeyRecording.h"

#include <QPushButton>

namespace talvex {

// A push button showing the shortcut; clicked, it records the next acceptable key combination pressed
// in the program's own windows. While it records it watches every key event of the application (an
// application-wide event filter) and consumes the keys it takes; there is no cancel: plain keys, Escape
// included, are swallowed. Clicking again while recording starts the recording afresh.
class HotKeyRecorderField : public QPushButton {
    Q_OBJECT
public:
    explicit HotKeyRecorderField(QWidget* parent = nullptr);
    ~HotKeyRecorderField() override;

    HotKey hotKey() const { return hotKey_; }
    // Shows `hotKey`; a recording in progress keeps its prompt until it ends.
    void setHotKey(const HotKey& hotKey);
    bool isRecording() const { return listening_; }

    static QString recordingPrompt() { return QStringLiteral("Press new shortcut..."); }

public slots:
    void startRecording();

signals:
    // A new shortcut was recorded (the field's value has already changed).
    void hotKeyRecorded(const talvex::HotKey& hotKey);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void stopListening();

    HotKey hotKey_;
    HotKeyRecording recording_;
    bool listening_ = false;
};

} // namespace talvex
