#pragma once

#include "ports/Clipboard.h"

#include <QByteArray>

#include <memory>

namespace talvex::wayland {

class DataControlConnection;

// The clipboard and the primary selection of a Wayland session, through the compositor's data-control
// protocol (wlroots' `zwlr_data_control_manager_v1` or its successor `ext_data_control_manager_v1`), which
// lets a program without the keyboard focus read and hold the selections. A connection and thread of its
// own serve what this program holds while the main thread sleeps; reads of another program's selection
// go through pipes, each answer within a bound. Selections held by this program's Qt windows are read
// through QClipboard when the read runs on the main thread. Main thread only, except where the port says
// otherwise.
class WaylandClipboard : public Clipboard {
public:
    // Null when there is no Wayland session ($WAYLAND_DISPLAY unset, or no compositor answers in time)
    // or the compositor offers neither data-control protocol (GNOME): the caller then falls back.
    // `displayName` empty means $WAYLAND_DISPLAY.
    static std::shared_ptr<WaylandClipboard> connect(const QByteArray& displayName = {},
                                                     int timeoutMs = 1000);
    ~WaylandClipboard() override;

    WaylandClipboard(const WaylandClipboard&) = delete;
    WaylandClipboard& operator=(const WaylandClipboard&) = delete;

    ClipboardContents readItems(Selection selection, const ClipboardReadLimits& limits) override;
    bool isHeldByThisProgram(Selection selection) override;
    quint64 changeCount(Selection selection) override;
    void setChangeHandler(std::function<void(Selection)> handler) override;
    quint64 readCount(Selection selection) override;
    void setReadHandler(std::function<void(Selection)> handler) override;
    void writeItems(Selection selection, const QList<ClipboardItem>& items) override;
    Result<void> writeText(Selection selection, const QString& text) override;
    std::optional<QString> ownText(Selection selection) override;

    // False once the compositor has gone away (every call then fails at once).
    bool isConnected();
    // The data-control global in use, for the diagnostics.
    QString protocolName() const;
    bool hasPrimarySelection() const;

private:
    explicit WaylandClipboard(std::unique_ptr<DataControlConnection> connection);

    std::unique_ptr<DataControlConnection> connection_;
};

} // namespace talvex::wayland
