#pragma once

#include "ports/Clipboard.h"

#include <QByteArray>

#include <memory>

namespace talvex::x11 {

class SelectionOwner;

// The X11 CLIPBOARD and PRIMARY selections: what this program holds is held and served by a
// `SelectionOwner`, another program's selection is read by `readSelection` with a bound on each answer
// (a hung owner costs one bound, not the ten seconds QClipboard would wait). Selections held by this
// program's Qt windows are read through QClipboard when the read runs on the main thread. Main thread
// only, except where the port says otherwise.
class X11Clipboard : public Clipboard {
public:
    // An empty display name means $DISPLAY.
    explicit X11Clipboard(QByteArray displayName = {});
    ~X11Clipboard() override;

    ClipboardContents readItems(Selection selection, const ClipboardReadLimits& limits) override;
    bool isHeldByThisProgram(Selection selection) override;
    quint64 changeCount(Selection selection) override;
    void setChangeHandler(std::function<void(Selection)> handler) override;
    quint64 readCount(Selection selection) override;
    void setReadHandler(std::function<void(Selection)> handler) override;
    void writeItems(Selection selection, const QList<ClipboardItem>& items) override;
    Result<void> writeText(Selection selection, const QString& text) override;
    std::optional<QString> ownText(Selection selection) override;

private:
    QByteArray displayName_;
    std::unique_ptr<SelectionOwner> owner_;
};

} // namespace talvex::x11
