#pragma once

#include "ports/Clipboard.h"

#include <QByteArray>

#include <memory>

namespace talvex::x11 {

// The X11 CLIPBOARD and PRIMARY selections. The program holds them through an X connection and a serving
// thread of its own, offering every format under its X target names (large ones in increments). The same
// thread follows every change of owner through XFixes. Reads of another program's selection go over a
// fresh connection and ask for every target with a bound on each answer: a hung owner costs one bound,
// not the ten seconds QClipboard would wait. Selections held by this program's Qt windows are read through
// QClipboard when the read runs on the main thread. Main thread only, except where the port says otherwise.
class X11Clipboard : public Clipboard {
public:
    // An empty display name means $DISPLAY.
    explicit X11Clipboard(QByteArray displayName = {});
    ~X11Clipboard() override;

    ClipboardContents readItems(Selection selection, const ClipboardReadLimits& limits) override;
    bool isHeldByThisProgram(Selection selection) override;
    quint64 changeCount(Selection selection) override;
    void setChangeHandler(std::function<void(Selection)> handler) override;
    void writeItems(Selection selection, const QList<ClipboardItem>& items) override;
    bool writeText(Selection selection, const QString& text) override;
    std::optional<QString> ownText(Selection selection) override;

private:
    class Owner;

    QByteArray displayName_;
    std::unique_ptr<Owner> owner_;
};

} // namespace talvex::x11
