#include "services/insertion/ClipboardSnapshotter.h"

#include "support/WaitUntil.h"
#include "support/fakes/FakeInsertionPorts.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QSet>

#include <mutex>

using namespace talvex;
using namespace talvex::fakes;
using talvex::testsupport::settle;
using talvex::testsupport::waitUntil;

namespace {

// Every object of this thread that receives a timer event while it lives.
class TimerReceivers : public QObject {
public:
    TimerReceivers() { QCoreApplication::instance()->installEventFilter(this); }
    QSet<QObject*> seen;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Timer) {
            seen.insert(watched);
        }
        return false;
    }
};

// The watch of the clipboard ends a while after the last recording began, and many recordings in that
// while leave one pending limit, not one each (each held its memory until it fired).
TEST(ClipboardSnapshotter, TheWatchEndsOnceAfterTheLastOfManyRecordings) {
    EventLog log = std::make_shared<QStringList>();
    auto clipboard = std::make_shared<FakeClipboard>(log);
    ClipboardSnapshotter::Timing timing;
    timing.watchMs = 150;
    ClipboardSnapshotter snapshotter(clipboard, timing);
    TimerReceivers timers;
    // The reads run on the snapshotter's threads.
    const auto reads = [&] {
        std::lock_guard lock(clipboard->mutex);
        return log->count(QStringLiteral("read clipboard"));
    };
    for (int i = 0; i < 20; ++i) {
        snapshotter.begin();
    }
    // Followed while the watch lasts: a copy is read again.
    const qsizetype readsAtStart = reads();
    clipboard->userCopies({FakeClipboard::textItem(QStringLiteral("copied during the recording"))});
    EXPECT_TRUE(waitUntil([&] { return reads() > readsAtStart; }));

    settle(timing.watchMs * 3);
    EXPECT_EQ(timers.seen.size(), 1) << "one limit per recording";
    const qsizetype readsAfterTheWatch = reads();
    clipboard->userCopies({FakeClipboard::textItem(QStringLiteral("copied long after"))});
    settle(100);
    EXPECT_EQ(reads(), readsAfterTheWatch) << "still following copies";
}

} // namespace
