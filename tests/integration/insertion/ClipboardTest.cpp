#include "InsertionSession.h"
#include "TestSelectionOwner.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include "platform/linux/insertion/X11Clipboard.h"
#include "services/insertion/ClipboardSnapshot.h"
#include "services/insertion/ClipboardSnapshotter.h"

#include <QElapsedTimer>
#include <QImage>

#include <atomic>
#include <cstdio>

using namespace talvex;
using namespace talvex::testing;
using talvex::testsupport::waitUntil;

namespace {

using Selection = Clipboard::Selection;

class X11ClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        owner = std::make_unique<TargetProgram>(QStringLiteral(TALVEX_QT_TARGET));
        ASSERT_TRUE(owner->isReady());
    }

    // What the other program now finds on the clipboard: the format list and one format's bytes.
    QStringList formatsSeenByOwner() {
        QStringList formats;
        const QList<QByteArray> answer = owner->command({"clipboard-formats"});
        for (qsizetype i = 1; i < answer.size(); ++i) {
            formats.append(QString::fromUtf8(QByteArray::fromPercentEncoding(answer[i])));
        }
        return formats;
    }
    QByteArray dataSeenByOwner(const QString& format) {
        return QByteArray::fromPercentEncoding(
            owner->command({"clipboard-data", encodeField(format)}).value(1));
    }

    x11::X11Clipboard clipboard;
    std::unique_ptr<TargetProgram> owner;
};

struct CopyCase {
    const char* label;
    QList<QByteArray> copyCommand;
    QStringList expectedFormats; // must come back, among others
};

TEST_F(X11ClipboardTest, SnapshotAndRestoreKeepEveryFormat) {
    const QString text = QStringLiteral("Grüße, 世界 😀");
    const CopyCase cases[] = {
        {"plain text",
         {"copy", encodeField(QStringLiteral("text/plain")), encodeField(text)},
         {"text/plain"}},
        {"text with HTML",
         {"copy", encodeField(QStringLiteral("text/plain")), encodeField(text),
          encodeField(QStringLiteral("text/html")), encodeField(QStringLiteral("<b>Grüße</b>"))},
         {"text/plain", "text/html"}},
        {"an image", {"copy-image", "64", "48"}, {"image/png"}},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_EQ(owner->command(c.copyCommand).value(0), "ok");
        const ClipboardSnapshot snapshot = ClipboardSnapshot::capture(clipboard);
        ASSERT_EQ(snapshot.items().size(), 1);
        const ClipboardItem& item = snapshot.items().first();
        for (const QString& format : c.expectedFormats) {
            EXPECT_TRUE(item.contains(format)) << format.toStdString();
        }
        for (const QString& format : item.keys()) {
            EXPECT_FALSE(isPseudoClipboardFormat(format)) << format.toStdString();
        }

        ASSERT_TRUE(clipboard.writeText(Selection::clipboard, QStringLiteral("dictated")));
        EXPECT_EQ(dataSeenByOwner(QStringLiteral("text/plain")), "dictated");
        snapshot.restore(clipboard);

        for (const QString& format : c.expectedFormats) {
            // The other program caches the format list until it hears of the new owner.
            EXPECT_TRUE(waitUntil([&]() { return formatsSeenByOwner().contains(format); }, 3000))
                << format.toStdString();
            EXPECT_EQ(dataSeenByOwner(format), item.value(format)) << format.toStdString();
        }
        if (item.contains(QStringLiteral("text/plain"))) {
            EXPECT_EQ(QString::fromUtf8(dataSeenByOwner(QStringLiteral("text/plain"))), text);
        }
        if (item.contains(QStringLiteral("image/png"))) {
            const QImage image = QImage::fromData(dataSeenByOwner(QStringLiteral("image/png")), "PNG");
            EXPECT_EQ(image.size(), QSize(64, 48));
        }
        // A second capture reads this program's own clipboard and gets the same formats back.
        const ClipboardSnapshot again = ClipboardSnapshot::capture(clipboard);
        ASSERT_EQ(again.items().size(), 1);
        for (const QString& format : c.expectedFormats) {
            EXPECT_EQ(again.items().first().value(format), item.value(format)) << format.toStdString();
        }
    }
}

TEST_F(X11ClipboardTest, EmptyClipboardStaysEmpty) {
    // The only owner leaves: nobody holds the clipboard.
    ASSERT_EQ(owner->command({"copy", encodeField(QStringLiteral("text/plain")), "x"}).value(0), "ok");
    owner.reset();
    ASSERT_TRUE(
        waitUntil([&]() { return clipboard.readItems(Selection::clipboard, {}).items.isEmpty(); }, 3000));

    const ClipboardSnapshot snapshot = ClipboardSnapshot::capture(clipboard);
    EXPECT_TRUE(snapshot.items().isEmpty());
    ASSERT_TRUE(clipboard.writeText(Selection::clipboard, QStringLiteral("dictated")));
    snapshot.restore(clipboard);
    EXPECT_FALSE(clipboard.ownText(Selection::clipboard));
    EXPECT_TRUE(clipboard.readItems(Selection::clipboard, {}).items.isEmpty());
}

TEST_F(X11ClipboardTest, OwnTextEndsWhenAnotherProgramCopies) {
    for (Selection selection : {Selection::clipboard, Selection::primary}) {
        ASSERT_TRUE(clipboard.writeText(selection, QStringLiteral("dictated")));
        EXPECT_EQ(clipboard.ownText(selection), QStringLiteral("dictated"));
    }
    // The other program stamps its copy with the time of the last event it saw: one that has not yet
    // seen this program take the selection is refused by the server, and copies again once it has.
    // ownText asks the server, not this program's event loop, which may not have heard of the loss.
    QDeadlineTimer deadline(3000);
    do {
        ASSERT_EQ(owner->command({"copy", encodeField(QStringLiteral("text/plain")), "theirs"}).value(0),
                  "ok");
        QThread::msleep(20);
    } while (clipboard.ownText(Selection::clipboard) && !deadline.hasExpired());
    EXPECT_FALSE(clipboard.ownText(Selection::clipboard));
    EXPECT_EQ(clipboard.ownText(Selection::primary), QStringLiteral("dictated"));
}

// A paste is over when its application asks for the text: the data another program takes is a read,
// the list of formats alone is not, and nothing of another program's copy counts here.
TEST_F(X11ClipboardTest, ReadsCountTheDataAnotherProgramTakes) {
    std::atomic<int> heard{0};
    clipboard.setReadHandler([&](Selection selection) {
        if (selection == Selection::clipboard) {
            ++heard;
        }
    });
    ASSERT_TRUE(clipboard.writeText(Selection::clipboard, QStringLiteral("dictated")));
    const quint64 before = clipboard.readCount(Selection::clipboard);
    EXPECT_TRUE(formatsSeenByOwner().contains(QStringLiteral("text/plain")));
    EXPECT_EQ(clipboard.readCount(Selection::clipboard), before);
    EXPECT_EQ(dataSeenByOwner(QStringLiteral("text/plain")), "dictated");
    EXPECT_GT(clipboard.readCount(Selection::clipboard), before);
    EXPECT_TRUE(waitUntil([&] { return heard >= 1; }, 1000));

    // Copied again until the server takes it (see OwnTextEndsWhenAnotherProgramCopies).
    ASSERT_TRUE(waitUntil(
        [&] {
            owner->command({"copy", encodeField(QStringLiteral("text/plain")), "theirs"});
            return !clipboard.ownText(Selection::clipboard);
        },
        3000));
    const quint64 mine = clipboard.readCount(Selection::clipboard);
    EXPECT_EQ(dataSeenByOwner(QStringLiteral("text/plain")), "theirs");
    EXPECT_EQ(clipboard.readCount(Selection::clipboard), mine);
    clipboard.setReadHandler({});
}

TEST_F(X11ClipboardTest, HungOwnerCostsOnlyTheBound) {
    ASSERT_EQ(owner->command({"copy", encodeField(QStringLiteral("text/plain")), "held hostage"}).value(0),
              "ok");
    owner->freeze();
    QElapsedTimer clock;
    clock.start();
    const ClipboardSnapshot snapshot = ClipboardSnapshot::capture(clipboard);
    const qint64 elapsed = clock.elapsed();
    owner->resume();
    EXPECT_TRUE(snapshot.items().isEmpty());
    EXPECT_GE(elapsed, ClipboardSnapshot::defaultAnswerTimeoutMs);
    // One bound, not QClipboard's ten seconds; the margin is for a loaded machine.
    EXPECT_LT(elapsed, ClipboardSnapshot::defaultAnswerTimeoutMs + 500);
}

TEST_F(X11ClipboardTest, PrimaryIsReadAndRestoredToo) {
    ASSERT_TRUE(clipboard.writeText(Selection::primary, QStringLiteral("selected")));
    const ClipboardSnapshot snapshot = ClipboardSnapshot::capture(clipboard, Selection::primary);
    ASSERT_EQ(snapshot.items().size(), 1);
    EXPECT_EQ(snapshot.items().first().value(QStringLiteral("text/plain")), "selected");
    ASSERT_TRUE(clipboard.writeText(Selection::primary, QStringLiteral("dictated")));
    snapshot.restore(clipboard, Selection::primary);
    EXPECT_EQ(clipboard.ownText(Selection::primary), QStringLiteral("selected"));
}

// Bytes that survive the target program's percent-encoded answer unchanged, and show any chunk out of
// place.
QByteArray pattern(qsizetype size, char seed) {
    static const char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        data[i] = alphabet[(i / 7 + i / 4093 + seed) % 62];
    }
    return data;
}

TEST_F(X11ClipboardTest, SlowOwnerIsReadInFullGivenTheTime) {
    // Seven requests in all, each answered after 400 ms: longer than a paste may wait for one answer, and
    // far longer in all than it may wait for the whole.
    const std::map<QByteArray, QByteArray> formats{
        {"UTF8_STRING", "slow text"}, {"text/html", "<i>slow</i>"}, {"image/png", pattern(1000, 1)},
        {"application/x-one", "1"},   {"application/x-two", "2"},   {"application/x-three", "3"}};
    TestSelectionOwner slow(formats, {400, 0});
    ASSERT_TRUE(waitUntil([&]() { return slow.holdsClipboard(); }, 2000));

    QElapsedTimer clock;
    clock.start();
    const ClipboardSnapshot hurried = ClipboardSnapshot::capture(clipboard);
    const qint64 hurriedMs = clock.restart();
    EXPECT_FALSE(hurried.isComplete());

    const ClipboardSnapshot patient =
        ClipboardSnapshot::capture(clipboard, Selection::clipboard, ClipboardSnapshotter::backgroundLimits());
    const qint64 patientMs = clock.elapsed();
    EXPECT_TRUE(patient.isComplete());
    ASSERT_EQ(patient.items().size(), 1);
    const ClipboardItem& item = patient.items().first();
    EXPECT_EQ(item.value(QStringLiteral("text/plain")), "slow text");
    for (const char* name :
         {"text/html", "image/png", "application/x-one", "application/x-two", "application/x-three"}) {
        EXPECT_EQ(item.value(QString::fromLatin1(name)), formats.at(name)) << name;
    }
    std::printf("snapshot of an owner answering in 400 ms: bounded read %lld ms (incomplete), "
                "read ahead %lld ms (complete)\n",
                static_cast<long long>(hurriedMs), static_cast<long long>(patientMs));
}

TEST_F(X11ClipboardTest, LargeContentsGoInIncrementsWithinTheMemoryBound) {
    struct Case {
        const char* label;
        qsizetype size;
        bool kept; // beyond the bound the format is left out, and the text still kept
    };
    const Case cases[] = {{"20 MiB", qsizetype(20) << 20, true}, {"80 MiB", qsizetype(80) << 20, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const QByteArray large = pattern(c.size, 3);
        std::optional<ClipboardSnapshot> snapshot;
        {
            TestSelectionOwner owner({{"UTF8_STRING", "caption"}, {"application/x-large", large}},
                                     {0, qsizetype(256) << 10});
            ASSERT_TRUE(waitUntil([&]() { return owner.holdsClipboard(); }, 2000));
            snapshot = ClipboardSnapshot::capture(clipboard, Selection::clipboard,
                                                  ClipboardSnapshotter::backgroundLimits());
        }
        ASSERT_TRUE(snapshot->isComplete());
        ASSERT_EQ(snapshot->items().size(), 1);
        const ClipboardItem& item = snapshot->items().first();
        EXPECT_EQ(item.value(QStringLiteral("text/plain")), "caption");
        EXPECT_EQ(item.contains(QStringLiteral("application/x-large")), c.kept);
        if (!c.kept) {
            continue;
        }
        EXPECT_TRUE(item.value(QStringLiteral("application/x-large")) == large);

        // Put back, the other program gets it whole: more than one request can carry.
        snapshot->restore(clipboard);
        ASSERT_TRUE(waitUntil(
            [&]() { return formatsSeenByOwner().contains(QStringLiteral("application/x-large")); }, 3000));
        const QByteArray seen = dataSeenByOwner(QStringLiteral("application/x-large"));
        EXPECT_EQ(seen.size(), large.size());
        EXPECT_TRUE(seen == large);
    }
}

} // namespace
