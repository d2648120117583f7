#include "InsertionSession.h"

#include <gtest/gtest.h>

#include "platform/linux/insertion/X11Clipboard.h"
#include "services/insertion/ClipboardSnapshot.h"

#include <QElapsedTimer>
#include <QImage>

using namespace talvex;
using namespace talvex::testing;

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
            EXPECT_FALSE(ClipboardSnapshot::isPseudoFormat(format)) << format.toStdString();
        }

        ASSERT_TRUE(clipboard.writeText(Selection::clipboard, QStringLiteral("dictated")));
        EXPECT_EQ(dataSeenByOwner(QStringLiteral("text/plain")), "dictated");
        snapshot.restore(clipboard);

        for (const QString& format : c.expectedFormats) {
            // The other program caches the format list until it hears of the new owner.
            EXPECT_TRUE(pumpUntil([&]() { return formatsSeenByOwner().contains(format); }, 3000))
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
        pumpUntil([&]() { return clipboard.readItems(Selection::clipboard, {}).items.isEmpty(); }, 3000));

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
    ASSERT_EQ(owner->command({"copy", encodeField(QStringLiteral("text/plain")), "theirs"}).value(0), "ok");
    // Asked before this program's event loop has seen the loss: the server already knows.
    EXPECT_FALSE(clipboard.ownText(Selection::clipboard));
    EXPECT_EQ(clipboard.ownText(Selection::primary), QStringLiteral("dictated"));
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

} // namespace
