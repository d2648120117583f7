#pragma once

#include "ports/Clipboard.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

struct wl_display;
struct wl_proxy;
struct wl_interface;
struct wl_registry;

namespace talvex::wayland {

// A connection of its own to the compositor with a data-control device on the first seat (the wlroots
// protocol or its ext successor, whichever the compositor offers): it sees every change of the selections
// without having the keyboard focus, and can hold them. One thread of its own makes every Wayland call
// and handles every event, so a paste is answered while the main thread sleeps between keystrokes; the
// others hand it their calls and wait within a bound. A compositor that goes away or stops answering ends
// the connection's use: calls then fail at once. Selections are indexed 0 (clipboard) and 1 (primary).
class DataControlConnection {
public:
    // Null when no compositor answers at `displayName` (empty: $WAYLAND_DISPLAY) within the bound, or it
    // offers no data-control manager or no seat.
    static std::unique_ptr<DataControlConnection> open(const QByteArray& displayName, int timeoutMs);
    ~DataControlConnection();

    DataControlConnection(const DataControlConnection&) = delete;
    DataControlConnection& operator=(const DataControlConnection&) = delete;

    bool isConnected();
    // "ext_data_control_manager_v1" or "zwlr_data_control_manager_v1".
    QString protocolName() const { return protocolName_; }
    bool hasPrimary() const { return hasPrimary_; }

    // Waits until every event the compositor sent before the call has been handled; false when it did not
    // answer in time or is gone.
    bool sync(int timeoutMs);

    // Whether this connection's source is still the selection, as far as the events handled tell.
    bool holds(int index);
    ClipboardItem ownItem(int index);
    QString ownText(int index);
    quint64 changeCount(int index);
    void setChangeHandler(std::function<void(Clipboard::Selection)> handler);
    // Sends of this program's current selection to a reader; the handler runs on the connection's thread
    // after each.
    quint64 readCount(int index);
    void setReadHandler(std::function<void(Clipboard::Selection)> handler);

    // Offers these MIME types and bytes as the selection; `item` and `text` are what it holds in the
    // port's terms.
    Result<void> own(int index, const QMap<QString, QByteArray>& offers, const ClipboardItem& item,
                     const QString& text);
    // Leaves the selection empty, if this connection holds it.
    void disown(int index);

    // Every real format of the selection another program holds, each through a pipe, within `limits`.
    ClipboardContents read(int index, const ClipboardReadLimits& limits);

    // How long a call handed to the connection's thread may take, and a sync the caller waits for.
    static constexpr int callTimeoutMs = 1000;

private:
    struct Interfaces {
        const wl_interface* manager;
        const wl_interface* device;
        const wl_interface* source;
    };
    struct Source {
        DataControlConnection* connection;
        wl_proxy* proxy;
        int index;
        QMap<QString, QByteArray> offers;
    };
    struct Offer {
        wl_proxy* proxy;
        QStringList mimeTypes;
    };
    // Bytes on their way to a reader of this program's selection.
    struct Writer {
        int fd;
        QByteArray data;
        qsizetype sent = 0;
        std::chrono::steady_clock::time_point lastProgress;
    };
    struct Job {
        std::function<void()> work;
        bool running = false;
        bool finished = false;
        bool failed = false;
        bool abandoned = false;
    };
    struct SyncWait {
        DataControlConnection* connection;
        wl_proxy* callback = nullptr;
        bool done = false; // under mutex_
    };
    struct Slot {
        // The connection's thread only.
        wl_proxy* offer = nullptr;
        Source* source = nullptr;
        // Under mutex_.
        QStringList mimeTypes;
        quint64 changes = 0;
        quint64 reads = 0;
        bool owned = false;
        quint64 ownSerial = 0;
        ClipboardItem item;
        QString text;
    };

    DataControlConnection() = default;

    // Runs `work` on the connection's thread and waits at most `timeoutMs` for it; false when it did not
    // run (the connection is gone, or its thread did not get to it in time).
    bool call(std::function<void()> work, int timeoutMs);
    void wake();
    void loseConnection(const char* why);

    // The connection's thread.
    void run();
    void runJobs();
    void serveWriters(const std::vector<int>& ready);
    void closeWriters();
    void bindGlobals();

    // Requests, the same in both protocols.
    wl_proxy* createSource();
    void setSelection(int index, wl_proxy* source);
    void destroySource(Source* source);
    void destroyOffer(wl_proxy* offer);

    // Events.
    static void global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                       uint32_t version);
    static void globalRemove(void* data, wl_registry* registry, uint32_t name);
    void dataOffer(wl_proxy* offer);
    void offerMimeType(wl_proxy* offer, const char* mimeType);
    void selection(int index, wl_proxy* offer);
    void finished();
    void send(Source* source, const char* mimeType, int fd);
    void cancelled(Source* source);
    void syncDone(SyncWait* wait);

    wl_display* display_ = nullptr;
    wl_proxy* registry_ = nullptr;
    wl_proxy* seat_ = nullptr;
    wl_proxy* manager_ = nullptr;
    wl_proxy* device_ = nullptr;
    Interfaces interfaces_{};
    QString protocolName_;
    bool hasPrimary_ = false;
    // Globals seen (the connection's thread until bound).
    uint32_t seatName_ = 0;
    uint32_t wlrName_ = 0;
    uint32_t wlrVersion_ = 0;
    uint32_t extName_ = 0;

    int wakeFd_ = -1;
    std::thread thread_;
    std::thread::id threadId_;

    // The connection's thread only.
    std::map<wl_proxy*, std::unique_ptr<Offer>> offers_;
    std::map<wl_proxy*, std::unique_ptr<Source>> sources_;
    std::vector<Writer> writers_;

    std::mutex mutex_;
    std::condition_variable changed_; // a job finished, a sync answered, or the connection was lost
    std::deque<std::shared_ptr<Job>> jobs_;
    std::set<SyncWait*> syncs_;
    bool stopping_ = false;
    bool dead_ = false;
    Slot slots_[2];

    std::mutex handlerMutex_; // held while a handler runs, so that replacing it waits for the run
    std::function<void(Clipboard::Selection)> changeHandler_;
    std::function<void(Clipboard::Selection)> readHandler_;
};

} // namespace talvex::wayland
