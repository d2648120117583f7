// The Wayland clipboard adapter in the headless sway session: wl-copy and wl-paste (wl-clipboard) are the
// other program in both directions; a second connection of the adapter stands in for a program that
// copied several formats at once, and a bare client that offers data but never writes it for a hung one.

#include "platform/linux/wayland/clipboard/WaylandClipboard.h"
#include "services/insertion/ClipboardSnapshot.h"
#include "services/insertion/TextInsertionService.h"
#include "support/WaitUntil.h"
#include "support/fakes/FakeInsertionPorts.h"

#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <wayland-client.h>

#include <atomic>
#include <cstring>
#include <optional>

namespace talvex {
namespace {

using Selection = Clipboard::Selection;
using testsupport::waitUntil;
using wayland::WaylandClipboard;

// The one key under which the adapter files text, whatever name its owner offered it by. Lookups
// and expected values in the tests go through it.
const QString plainText = QStringLiteral("text/plain");

// What wl-paste prints, or nothing when it found no selection or failed.
std::optional<QByteArray> wlPaste(const QStringList& args) {
    // A wl-paste that cannot be started fails the wait below just as a hung one does, so both come
    // back as nullopt. The second wait collects the killed child before the QProcess is destroyed.
    QProcess process;
    // Without --no-newline wl-paste ends text with a line break of its own, and the byte-for-byte
    // comparisons would fail.
    process.start(QStringLiteral("wl-paste"), QStringList{QStringLiteral("--no-newline")} + args);
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(1000);
        return std::nullopt;
    }
    // The exit code means something only after a normal exit, so the exit status is looked at
    // first. With no selection to print wl-paste exits with an error, which ends here too.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return std::nullopt;
    }
    return process.readAllStandardOutput();
}

// An empty list stands both for no selection and for a wl-paste that failed, because wlPaste gives
// nullopt for either.
QStringList typesOthersSee(bool primary = false) {
    QStringList args{QStringLiteral("--list-types")};
    if (primary) {
        args.append(QStringLiteral("--primary"));
    }
    // Splitting an empty string would otherwise give a list with one empty entry, and the
    // isEmpty() checks for a cleared clipboard would not hold.
    return QString::fromUtf8(wlPaste(args).value_or(QByteArray()))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The "<nothing>" marker keeps a failed paste apart from one that gave zero bytes. It must stay
// different from all contents the tests copy.
QByteArray pasteOthersSee(const QString& type, bool primary = false) {
    QStringList args{QStringLiteral("--type"), type};
    if (primary) {
        args.append(QStringLiteral("--primary"));
    }
    return wlPaste(args).value_or(QByteArray("<nothing>"));
}

// Another program's copy: wl-copy holds the selection, in the foreground, until destroyed.
class WlCopy {
public:
    // The data goes through standard input, so it may hold NUL bytes and be larger than an
    // argument could be. Closing the channel marks the end of the data, up to which wl-copy reads.
    // The selection has not necessarily changed when the constructor returns, so callers wait for
    // the change.
    WlCopy(const QByteArray& data, const QStringList& args) {
        process.start(QStringLiteral("wl-copy"), QStringList{QStringLiteral("--foreground")} + args);
        process.waitForStarted(5000);
        process.write(data);
        process.closeWriteChannel();
    }
    // wl-copy ends by itself once another program takes the selection, so it may be gone already.
    // Otherwise the kill takes its offer away too, which is why a WlCopy has to outlive the checks
    // on its contents.
    ~WlCopy() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(3000);
        }
    }
    QProcess process;
};

// Encoded once and compared as bytes, not as pixels: a side that decoded the image and encoded it
// anew could fail the comparison. The buffer must be open for writing before save().
QByteArray pngBytes(int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(QColor(40, 120, 200, 180));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// The fixed seed gives the same bytes in every run. `size` must be a multiple of 4, because the
// generator fills whole 32-bit words: 8 << 20 bytes are 2097152 words, while a size of 10 would
// leave the last 2 bytes uninitialized.
QByteArray randomBytes(qsizetype size) {
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator generator(7);
    generator.fillRange(reinterpret_cast<quint32*>(data.data()), size / 4);
    return data;
}

// A program that offers its selection and then never answers (it reads none of its events): every
// request for its data waits.
class HungOwner {
public:
    // Two roundtrips do the work: the first collects the seat and the manager, the second gets the
    // selection accepted. Nothing may dispatch this connection afterwards, since the unread
    // requests are what makes the owner hang. An early return leaves isReady() false.
    explicit HungOwner(const QList<QByteArray>& mimeTypes) {
        display_ = wl_display_connect(nullptr);
        if (!display_) {
            return;
        }
        // libwayland keeps the pointer to the listener and does not copy it, hence static. The
        // lambdas capture nothing, so that they convert to C callbacks, and get the object through
        // `data`.
        static const wl_registry_listener listener{
            [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
                auto* self = static_cast<HungOwner*>(data);
                // The first seat announced is taken and later ones are passed over. Version 1 of
                // both interfaces is enough here: data-control needs version 2 only for the
                // primary selection.
                if (std::strcmp(interface, wl_seat_interface.name) == 0 && !self->seat_) {
                    self->seat_ =
                        static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
                } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
                    self->manager_ = static_cast<zwlr_data_control_manager_v1*>(
                        wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
                }
            },
            [](void*, wl_registry*, uint32_t) {}};
        wl_registry_add_listener(wl_display_get_registry(display_), &listener, this);
        // The compositor announces its globals before it answers the roundtrip, so both pointers
        // are final when this returns.
        wl_display_roundtrip(display_);
        if (!seat_ || !manager_) {
            return;
        }
        zwlr_data_control_device_v1* device = zwlr_data_control_manager_v1_get_data_device(manager_, seat_);
        zwlr_data_control_source_v1* source = zwlr_data_control_manager_v1_create_data_source(manager_);
        // All types have to be offered before set_selection; the protocol treats a later offer on
        // the same source as an error.
        for (const QByteArray& type : mimeTypes) {
            zwlr_data_control_source_v1_offer(source, type.constData());
        }
        zwlr_data_control_device_v1_set_selection(device, source);
        // This sends the queued requests and waits until the compositor has handled them. A
        // protocol error makes it return -1, so ready_ means that the selection was taken without
        // one.
        ready_ = wl_display_roundtrip(display_) >= 0;
    }
    ~HungOwner() {
        // The compositor drops the source, and the selection with it, when the connection ends.
        if (display_) {
            wl_display_disconnect(display_);
        }
    }
    bool isReady() const { return ready_; }

private:
    wl_display* display_ = nullptr;
    wl_seat* seat_ = nullptr;
    zwlr_data_control_manager_v1* manager_ = nullptr;
    bool ready_ = false;
};

// Each test gets an adapter of its own, but the selections live in the compositor and carry over
// from test to test. The tests therefore compare change counts with a value taken shortly before
// and not with fixed numbers.
class WaylandClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        clipboard = WaylandClipboard::connect();
        // A fatal failure in SetUp keeps the test body from running, so the tests use `clipboard`
        // without checking it.
        ASSERT_TRUE(clipboard) << "sway offers data-control: the adapter must connect";
    }

    // Waits until the adapter has seen a change since `before`.
    bool changedSince(quint64 before, Selection selection = Selection::clipboard) {
        // `before` has to be read before the copy starts. Read afterwards it may already include
        // the change, and the wait would run out its 5 seconds.
        return waitUntil([&]() { return clipboard->changeCount(selection) > before; }, 5000);
    }

    // Shared, because the paste test hands this same adapter to a TextInsertionService.
    std::shared_ptr<WaylandClipboard> clipboard;
};

TEST_F(WaylandClipboardTest, ReadsWhatAnotherProgramCopied) {
    // The text has characters of two (ü), three (世) and four (😀) bytes in UTF-8, so a wrong
    // decoding or a cut inside a character shows.
    const QByteArray text = QStringLiteral("Grüße, 世界 😀").toUtf8();
    const QByteArray png = pngBytes(64, 48);
    struct Case {
        const char* label;
        QStringList wlCopyArgs;
        QByteArray data;
        Selection selection;
        QString format;
    };
    const Case cases[] = {
        {"text", {}, text, Selection::clipboard, plainText},
        {"HTML",
         {QStringLiteral("--type"), QStringLiteral("text/html")},
         "<b>Grüße</b>",
         Selection::clipboard,
         QStringLiteral("text/html")},
        {"an image",
         {QStringLiteral("--type"), QStringLiteral("image/png")},
         png,
         Selection::clipboard,
         QStringLiteral("image/png")},
        {"primary selection", {QStringLiteral("--primary")}, text, Selection::primary, plainText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The count is taken per selection: a change of the clipboard must not pass for one of the
        // primary selection.
        const quint64 before = clipboard->changeCount(c.selection);
        WlCopy copy(c.data, c.wlCopyArgs);
        ASSERT_TRUE(changedSince(before, c.selection));

        EXPECT_FALSE(clipboard->isHeldByThisProgram(c.selection));
        const ClipboardContents contents =
            clipboard->readItems(c.selection, ClipboardSnapshot::pasteLimits());
        EXPECT_TRUE(contents.complete);
        // The several names wl-copy offers for one text must end up in one item. The check is
        // fatal because first() below needs an element.
        ASSERT_EQ(contents.items.size(), 1);
        const ClipboardItem& item = contents.items.first();
        EXPECT_EQ(item.value(c.format), c.data);
        // The names text goes by and pseudo-formats are no formats of their own.
        for (const QString& format : item.keys()) {
            EXPECT_FALSE(isPseudoClipboardFormat(format)) << format.toStdString();
            EXPECT_NE(format, QStringLiteral("text/plain;charset=utf-8"));
            EXPECT_NE(format, QStringLiteral("UTF8_STRING"));
            EXPECT_NE(format, QStringLiteral("STRING"));
            EXPECT_NE(format, QStringLiteral("TEXT"));
        }
    }
}

TEST_F(WaylandClipboardTest, OtherProgramsGetEveryFormatWritten) {
    const QByteArray text = QStringLiteral("Grüße, 世界 😀").toUtf8();
    const ClipboardItem item{{plainText, text},
                             {QStringLiteral("text/html"), "<i>Grüße</i>"},
                             {QStringLiteral("image/png"), pngBytes(32, 32)}};
    clipboard->writeItems(Selection::clipboard, {item});
    EXPECT_TRUE(clipboard->isHeldByThisProgram(Selection::clipboard));
    EXPECT_EQ(clipboard->ownText(Selection::clipboard), QString::fromUtf8(text));

    const QStringList types = typesOthersSee();
    // Three formats were written, yet five names are expected: the text also goes out under its
    // charset name and as UTF8_STRING, for programs that ask for those.
    for (const char* type :
         {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "text/html", "image/png"}) {
        EXPECT_TRUE(types.contains(QLatin1String(type))) << type << " in " << types.join(' ').toStdString();
    }
    // wlPaste blocks this thread until wl-paste has its data, so the adapter has to answer the
    // request without any help from the test's thread.
    for (const char* type : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING"}) {
        EXPECT_EQ(pasteOthersSee(QLatin1String(type)), text) << type;
    }
    EXPECT_EQ(pasteOthersSee(QStringLiteral("text/html")), item.value(QStringLiteral("text/html")));
    EXPECT_EQ(pasteOthersSee(QStringLiteral("image/png")), item.value(QStringLiteral("image/png")));
    // What this program holds is read back without asking anyone.
    EXPECT_EQ(clipboard->readItems(Selection::clipboard, ClipboardSnapshot::pasteLimits()).items,
              QList<ClipboardItem>{item});

    // The primary selection has an owner of its own and is optional in the protocol, so its
    // presence is checked before it is written.
    ASSERT_TRUE(clipboard->hasPrimarySelection());
    ASSERT_TRUE(clipboard->writeText(Selection::primary, QStringLiteral("for the terminal")));
    EXPECT_EQ(pasteOthersSee(QStringLiteral("text/plain"), true), "for the terminal");
    EXPECT_EQ(pasteOthersSee(QStringLiteral("text/plain")), text) << "the clipboard stays as it was";

    // Another program's copy takes the selection from this one.
    const quint64 before = clipboard->changeCount(Selection::clipboard);
    // The adapter must let go on its own once it hears of the new owner: ownText then gives
    // nullopt and no longer the text written above.
    WlCopy copy("theirs", {});
    ASSERT_TRUE(changedSince(before));
    EXPECT_FALSE(clipboard->isHeldByThisProgram(Selection::clipboard));
    EXPECT_EQ(clipboard->ownText(Selection::clipboard), std::nullopt);
}

TEST_F(WaylandClipboardTest, LargeContentsGoBothWays) {
    const QString type = QStringLiteral("application/x-talvex-test");
    // 8 << 20 is 8388608 bytes, far more than a Linux pipe holds by default (64 KiB), so the
    // transfer takes many partial reads and writes in both directions.
    const QByteArray large = randomBytes(8 << 20);
    {
        const quint64 before = clipboard->changeCount(Selection::clipboard);
        WlCopy copy(large, {QStringLiteral("--type"), type});
        ASSERT_TRUE(changedSince(before));
        const ClipboardContents contents =
            clipboard->readItems(Selection::clipboard, ClipboardSnapshot::pasteLimits());
        EXPECT_TRUE(contents.complete);
        ASSERT_EQ(contents.items.size(), 1);
        // Compared inside EXPECT_TRUE so that a failure does not print both 8 MiB arrays.
        EXPECT_TRUE(contents.items.first().value(type) == large) << "8 MiB read from wl-copy";

        // Over the memory bound the format is left out, and the read is still complete.
        ClipboardReadLimits small = ClipboardSnapshot::pasteLimits();
        // 1 << 20 is 1048576 bytes, an eighth of the data. The item stays in the list although its
        // large format is missing, and `complete` stays true: leaving out by size does not count
        // as a failed read.
        small.maxBytes = 1 << 20;
        const ClipboardContents bounded = clipboard->readItems(Selection::clipboard, small);
        EXPECT_TRUE(bounded.complete);
        ASSERT_EQ(bounded.items.size(), 1);
        EXPECT_FALSE(bounded.items.first().contains(type));
    }
    // Now the adapter is the owner. The large format sits beside a short text, so it has to be
    // found by its type.
    clipboard->writeItems(Selection::clipboard, {{{plainText, "large"}, {type, large}}});
    EXPECT_TRUE(pasteOthersSee(type) == large) << "8 MiB read by wl-paste";
}

TEST_F(WaylandClipboardTest, ChangesOfOwnerAreCountedAndReported) {
    // Atomic, because the handler may run on another thread than the one that checks the counters.
    std::atomic<int> clipboardChanges{0};
    std::atomic<int> primaryChanges{0};
    clipboard->setChangeHandler([&](Selection selection) {
        // Both branches are lvalues of the same type, so the increment works on the chosen counter
        // itself and not on a copy.
        ++(selection == Selection::clipboard ? clipboardChanges : primaryChanges);
    });
    const quint64 before = clipboard->changeCount(Selection::clipboard);
    {
        WlCopy copy("one", {});
        ASSERT_TRUE(changedSince(before));
        // The count and the handler call are waited for separately: seeing the new count does not
        // mean that the handler has already run.
        EXPECT_TRUE(waitUntil([&]() { return clipboardChanges >= 1; }, 2000));
    }
    // A new copy by the program that already holds it counts too, and so does this program's own.
    const quint64 afterOne = clipboard->changeCount(Selection::clipboard);
    ASSERT_TRUE(clipboard->writeText(Selection::clipboard, QStringLiteral("mine")));
    // No wait here: a write by this program must be counted by the time writeText returns, so a
    // caller can take its baseline right after it.
    EXPECT_GT(clipboard->changeCount(Selection::clipboard), afterOne);
    const quint64 afterMine = clipboard->changeCount(Selection::clipboard);
    ASSERT_TRUE(clipboard->writeText(Selection::clipboard, QStringLiteral("mine again")));
    EXPECT_GT(clipboard->changeCount(Selection::clipboard), afterMine);
    EXPECT_EQ(primaryChanges, 0);

    // The handler refers to local counters while the adapter belongs to the fixture and outlives
    // them, so it has to be removed before the test returns.
    clipboard->setChangeHandler({});
    const int seen = clipboardChanges;
    ASSERT_TRUE(clipboard->writeText(Selection::clipboard, QStringLiteral("unreported")));
    EXPECT_EQ(clipboardChanges, seen) << "a replaced handler is not called again";
}

// A paste is over when its application asks for the text: each format another program takes is a read,
// the list of formats alone is not.
TEST_F(WaylandClipboardTest, ReadsCountWhatAnotherProgramTakes) {
    std::atomic<int> heard{0};
    clipboard->setReadHandler([&](Selection selection) {
        if (selection == Selection::clipboard) {
            ++heard;
        }
    });
    ASSERT_TRUE(clipboard->writeText(Selection::clipboard, QStringLiteral("dictated")));
    // Taken after the write, so the increase seen below can come only from wl-paste. Listing the
    // types in between must leave it as it is, since the compositor hands out that list without
    // asking the owner for data.
    const quint64 before = clipboard->readCount(Selection::clipboard);
    EXPECT_TRUE(typesOthersSee().contains(plainText));
    EXPECT_EQ(clipboard->readCount(Selection::clipboard), before);
    EXPECT_EQ(pasteOthersSee(plainText), "dictated");
    // wl-paste may be done before the adapter has updated its count or called the handler, so both
    // are waited for.
    EXPECT_TRUE(waitUntil([&]() { return clipboard->readCount(Selection::clipboard) > before; }, 2000));
    EXPECT_TRUE(waitUntil([&]() { return heard >= 1; }, 2000));

    // Nothing of another program's copy is counted here.
    {
        WlCopy copy("theirs", {});
        ASSERT_TRUE(waitUntil([]() { return pasteOthersSee(plainText) == "theirs"; }, 3000));
        // The baseline comes after the wait: its first polls may still have been answered with the
        // adapter's own text and counted as reads.
        const quint64 mine = clipboard->readCount(Selection::clipboard);
        EXPECT_EQ(pasteOthersSee(plainText), "theirs");
        EXPECT_EQ(clipboard->readCount(Selection::clipboard), mine);
    }
    // The handler writes to the local `heard`, so it must not stay behind in the adapter.
    clipboard->setReadHandler({});
}

// The paste borrows the clipboard and puts back everything the other program had there; a copy the
// user makes while the paste is under way is the user's and stays.
TEST_F(WaylandClipboardTest, PasteRestoresEveryFormatAndKeepsAFreshCopy) {
    // The third format starts with a NUL byte. Its length is given explicitly because the
    // constructor would otherwise stop there and make an empty array.
    const ClipboardItem theirs{{plainText, "their text"},
                               {QStringLiteral("text/html"), "<b>their</b> text"},
                               {QStringLiteral("application/x-their-own"), QByteArray("\x00\x01\x02", 3)}};
    struct Case {
        const char* label;
        QList<ClipboardItem> before;
        bool freshCopy;
    };
    const Case cases[] = {
        {"several formats", {theirs}, false},
        {"an empty clipboard", {}, false},
        {"a fresh copy during the paste", {theirs}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A connection of its own makes the adapter under test see a foreign owner. It lives to
        // the end of the case, so its data can still be asked for when the paste saves it.
        std::shared_ptr<WaylandClipboard> other = WaylandClipboard::connect();
        ASSERT_TRUE(other);
        if (c.before.isEmpty()) {
            QProcess::execute(QStringLiteral("wl-copy"), {QStringLiteral("--clear")});
            ASSERT_TRUE(waitUntil([]() { return typesOthersSee().isEmpty(); }, 3000));
        } else {
            other->writeItems(Selection::clipboard, c.before);
            ASSERT_TRUE(other->isHeldByThisProgram(Selection::clipboard));
        }

        auto log = std::make_shared<QStringList>();
        InsertionTiming timing;
        timing.restoreDelayMs = 1500; // room for wl-paste to look in between
        // No real key press is involved: wl-paste below takes the part of the application that
        // reads the pasted text.
        TextInsertionService service(
            {nullptr, nullptr, clipboard, std::make_shared<fakes::FakeKeystrokePoster>(log)}, timing);
        ASSERT_TRUE(service.pasteWithClipboardFallback(QStringLiteral("dictated")));
        EXPECT_EQ(pasteOthersSee(plainText), "dictated");

        // Declared outside the `if` so that wl-copy is still running at the final check; ended
        // earlier, it would take "fresh" with it.
        std::unique_ptr<WlCopy> fresh;
        if (c.freshCopy) {
            const quint64 before = clipboard->changeCount(Selection::clipboard);
            fresh = std::make_unique<WlCopy>("fresh", QStringList{});
            // The adapter must have noticed the new owner before the restore is due, 1500 ms after
            // the paste. That is what lets the restore see that the clipboard is no longer its
            // own.
            ASSERT_TRUE(changedSince(before));
        }
        // 1500 + 500 = 2000 ms, counted from after the paste, so the restore delay has certainly
        // passed.
        testsupport::settle(timing.restoreDelayMs + 500);

        if (c.freshCopy) {
            EXPECT_EQ(pasteOthersSee(plainText), "fresh");
        } else if (c.before.isEmpty()) {
            EXPECT_TRUE(typesOthersSee().isEmpty())
                << "the dictated text stayed: " << typesOthersSee().join(' ').toStdString();
        } else {
            // Every format is asked for by its own type, so losing just the HTML or the private
            // format fails the case.
            const ClipboardItem& item = c.before.first();
            for (auto it = item.begin(); it != item.end(); ++it) {
                EXPECT_EQ(pasteOthersSee(it.key()), it.value()) << it.key().toStdString();
            }
            // The old owner does not get the selection back: the saved data is written again by
            // this adapter, which serves it from then on.
            EXPECT_TRUE(clipboard->isHeldByThisProgram(Selection::clipboard)) << "the restore holds it now";
        }
    }
}

TEST_F(WaylandClipboardTest, AHungOwnerCostsOneBound) {
    const quint64 before = clipboard->changeCount(Selection::clipboard);
    // Two formats are offered so that the bound is seen to hold for the whole read: waiting it out
    // once per format would exceed the limit checked below.
    HungOwner hung({"text/plain;charset=utf-8", "text/html"});
    ASSERT_TRUE(hung.isReady());
    ASSERT_TRUE(changedSince(before));

    ClipboardReadLimits limits = ClipboardSnapshot::pasteLimits();
    QElapsedTimer elapsed;
    elapsed.start();
    const ClipboardContents contents = clipboard->readItems(Selection::clipboard, limits);
    EXPECT_FALSE(contents.complete) << "an owner that never wrote cannot have handed over everything";
    EXPECT_LT(elapsed.elapsed(), limits.totalTimeoutMs + 1000);

    // A read called off from another thread ends within a poll, however long its bounds.
    std::atomic<bool> cancelled{false};
    // With 60 s bounds, a read that ends in under 5 s can have ended only through the flag.
    // `cancelled` is passed by pointer and must live as long as the read.
    ClipboardReadLimits patient;
    patient.answerTimeoutMs = 60000;
    patient.totalTimeoutMs = 60000;
    patient.cancelled = &cancelled;
    std::thread canceller([&]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancelled = true;
    });
    elapsed.restart();
    // Not a fatal check: returning from the test before join() would destroy a running
    // std::thread, which terminates the program.
    EXPECT_FALSE(clipboard->readItems(Selection::clipboard, patient).complete);
    canceller.join();
    EXPECT_LT(elapsed.elapsed(), 5000);

    // The next owner is read as usual.
    const quint64 afterHung = clipboard->changeCount(Selection::clipboard);
    WlCopy copy("answered", {});
    ASSERT_TRUE(changedSince(afterHung));
    const ClipboardContents next = clipboard->readItems(Selection::clipboard, limits);
    EXPECT_TRUE(next.complete);
    // value(0) gives an empty item when the list is empty, so a failed read shows up as a mismatch
    // and not as an access out of range.
    EXPECT_EQ(next.items.value(0).value(plainText), "answered");
}

TEST(WaylandClipboardConnectTest, NoCompositorGivesNoClipboard) {
    EXPECT_FALSE(WaylandClipboard::connect("/nonexistent/wayland-socket"));
    // The variable belongs to the whole process and later tests connect through it, so it is put
    // back. The check in between is not fatal, so that the last line is reached.
    const QByteArray display = qgetenv("WAYLAND_DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    EXPECT_FALSE(WaylandClipboard::connect());
    qputenv("WAYLAND_DISPLAY", display);
}

// A compositor of the test's own, stopped under the adapter.
TEST(WaylandClipboardLostTest, ACompositorThatGoesAwayGivesErrorsNotHangs) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString script = QStringLiteral(TALVEX_WAYLAND_SESSION_SCRIPT);
    const QString sessionDir = dir.filePath(QStringLiteral("session"));
    const int started = QProcess::execute(script, {QStringLiteral("start"), sessionDir});
    // Exit code 77 from the script leads to a skip; any other code but 0 fails the test.
    if (started == 77) {
        GTEST_SKIP() << "no second compositor can run here";
    }
    ASSERT_EQ(started, 0);
    // Stops the compositor on every way out of the test, failed assertions included. Declared
    // after `dir`, it runs before the temporary directory is removed. After the explicit stop
    // below it runs the script once more and ignores the result.
    struct Stop {
        QString script, dir;
        ~Stop() { QProcess::execute(script, {QStringLiteral("stop"), dir}); }
    } stop{script, sessionDir};

    QFile env(sessionDir + QStringLiteral("/env.wayland"));
    ASSERT_TRUE(env.open(QIODevice::ReadOnly));
    QByteArray socket;
    // The script leaves shell lines; from "export WAYLAND_DISPLAY=abc" this takes "abc". The name
    // goes straight to connect(), so this process's own environment stays on the main session.
    for (const QByteArray& line : env.readAll().split('\n')) {
        if (line.startsWith("export WAYLAND_DISPLAY=")) {
            socket = line.mid(int(std::strlen("export WAYLAND_DISPLAY=")));
        }
    }
    ASSERT_FALSE(socket.isEmpty());
    std::shared_ptr<WaylandClipboard> clipboard = WaylandClipboard::connect(socket);
    ASSERT_TRUE(clipboard);
    // Something has to be held before the compositor goes, or the later checks that nothing is
    // held would prove nothing.
    ASSERT_TRUE(clipboard->writeText(Selection::clipboard, QStringLiteral("held")));

    ASSERT_EQ(QProcess::execute(script, {QStringLiteral("stop"), sessionDir}), 0);
    // The loss is awaited first and the clock started afterwards, so the 2 s bound covers just the
    // calls on a dead connection.
    EXPECT_TRUE(waitUntil([&]() { return !clipboard->isConnected(); }, 5000));

    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_FALSE(clipboard->writeText(Selection::clipboard, QStringLiteral("lost")));
    EXPECT_FALSE(clipboard->readItems(Selection::clipboard, ClipboardSnapshot::pasteLimits()).complete);
    EXPECT_FALSE(clipboard->isHeldByThisProgram(Selection::clipboard));
    EXPECT_EQ(clipboard->ownText(Selection::clipboard), std::nullopt);
    // Two calls in a row must differ once the connection is lost. Whoever compares a saved count
    // with a new one then sees a change and does not rely on old contents.
    EXPECT_NE(clipboard->changeCount(Selection::clipboard), clipboard->changeCount(Selection::clipboard))
        << "nothing read earlier may pass for current";
    clipboard->writeItems(Selection::clipboard, {{{plainText, "lost"}}});
    // The adapter is destroyed inside the measured time, so a destructor that waited for the
    // compositor would fail the bound too.
    clipboard.reset();
    EXPECT_LT(elapsed.elapsed(), 2000) << "every call fails at once";
}

} // namespace
} // namespace talvex
