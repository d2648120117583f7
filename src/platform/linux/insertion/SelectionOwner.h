#pragma once

#include "platform/linux/insertion/XcbConnection.h"
#include "ports/Clipboard.h"

#include <QByteArray>
#include <QString>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace talvex::x11 {

// Holds this program's CLIPBOARD and PRIMARY selections: a connection and window of its own, served by a
// thread of its own, so a paste is answered even while the main thread sleeps between the keystrokes.
// Every format goes out under its X target names, large ones in increments (INCR). The ownership time
// is taken from the server when the selection is taken (QClipboard reuses the time of the last event its
// windows saw, which the server rejects once another program has copied since). The same thread follows
// every change of owner through XFixes, and counts the requests for data it answers (an application
// taking a paste). At the end a clipboard still held is handed to a running
// clipboard manager. Main thread only; the change handler runs on the serving thread.
class SelectionOwner {
public:
    // An empty display name means $DISPLAY.
    explicit SelectionOwner(const QByteArray& displayName);
    ~SelectionOwner();

    SelectionOwner(const SelectionOwner&) = delete;
    SelectionOwner& operator=(const SelectionOwner&) = delete;

    // The server, not the serving thread's last news, decides: another program may have just copied.
    bool holds(Clipboard::Selection selection);
    // What the selection offers, under the formats it was given.
    ClipboardItem item(Clipboard::Selection selection);
    // The text the selection was given.
    QString text(Clipboard::Selection selection);

    quint64 changeCount(Clipboard::Selection selection);
    void setChangeHandler(std::function<void(Clipboard::Selection)> handler);
    // Requests for data this program held, answered; the handler runs on the serving thread after each.
    quint64 readCount(Clipboard::Selection selection);
    void setReadHandler(std::function<void(Clipboard::Selection)> handler);

    // X11 holds one item per selection: further items add only the formats the first lacks.
    bool own(Clipboard::Selection selection, const QList<ClipboardItem>& items);
    bool ownText(Clipboard::Selection selection, const QString& text);
    void disown(Clipboard::Selection selection);

private:
    struct Held {
        bool owned = false;
        xcb_timestamp_t time = XCB_CURRENT_TIME;
        QString text;
        std::map<xcb_atom_t, QByteArray> targets;
    };

    // A transfer in increments to one requestor, for data larger than one request can carry.
    struct Transfer {
        xcb_window_t requestor = XCB_WINDOW_NONE;
        xcb_atom_t property = XCB_ATOM_NONE;
        xcb_atom_t type = XCB_ATOM_NONE;
        QByteArray data;
        qsizetype sent = 0;
        std::chrono::steady_clock::time_point lastStep;
    };

    xcb_connection_t* c() const { return connection_.get(); }
    bool isConnected() const;
    // Takes the selection with these targets (X target name and bytes).
    bool take(int index, std::map<QByteArray, QByteArray> targets, const QString& text);
    void handOverToClipboardManager();
    void watchOwners(xcb_window_t root);
    xcb_atom_t atomFor(const QByteArray& name);
    xcb_timestamp_t serverTime();

    // The serving thread.
    void serve();
    void answer(const xcb_selection_request_event_t& request);
    void ownerChanged(const xcb_xfixes_selection_notify_event_t& notify);
    void startTransfer(const xcb_selection_request_event_t& request, xcb_atom_t property,
                       const QByteArray& data);
    void continueTransfer(const xcb_property_notify_event_t& notify);
    std::vector<Transfer>::iterator endTransfer(std::vector<Transfer>::iterator it);
    void requestorGone(xcb_window_t window);

    QByteArray displayName_;
    XcbConnection connection_;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_atom_t selections_[2] = {XCB_ATOM_NONE, XCB_ATOM_NONE};
    xcb_atom_t targets_ = XCB_ATOM_NONE;
    xcb_atom_t timestampAtom_ = XCB_ATOM_NONE;
    xcb_atom_t utf8_ = XCB_ATOM_NONE;
    xcb_atom_t wakeProperty_ = XCB_ATOM_NONE;
    xcb_atom_t stop_ = XCB_ATOM_NONE;
    xcb_atom_t incr_ = XCB_ATOM_NONE;
    std::size_t maxDataBytes_ = 0;
    std::size_t chunkBytes_ = 0;
    bool watchingOwners_ = false;
    uint8_t xfixesFirstEvent_ = 0;
    std::map<QByteArray, xcb_atom_t> atomCache_; // main thread only
    std::vector<Transfer> transfers_;            // serving thread only
    std::thread thread_;

    std::mutex mutex_;
    Held held_[2];
    std::condition_variable timeArrived_;
    quint64 timeRequests_ = 0;
    quint64 timeAnswers_ = 0;
    xcb_timestamp_t lastTime_ = XCB_CURRENT_TIME;
    bool stopped_ = false;
    quint64 changes_[2] = {0, 0};
    quint64 reads_[2] = {0, 0};

    std::mutex handlerMutex_; // held while a handler runs, so that replacing it waits for the run
    std::function<void(Clipboard::Selection)> changeHandler_;
    std::function<void(Clipboard::Selection)> readHandler_;
};

} // namespace talvex::x11
