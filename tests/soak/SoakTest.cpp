// Many dictations in a row through the whole program in this process: the shortcut pressed on the
// server's keyboard, a short recording from the virtual microphone, the transcript from a loopback
// server, the text pasted into a Qt field of another program (or set through accessibility, with
// TALVEX_SOAK_ROUTE=accessibility). Each dictation must leave the text in the
// field and the user's clipboard as it was; over the run, memory, file descriptors and threads must not
// grow. Run by scripts/soak.sh (TALVEX_SOAK_COUNT dictations, 500 unless set).

#include "services/insertion/InsertionRoute.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <malloc.h>
#include <thread>
#include <vector>

#include <unistd.h>

// Last: it ends with the X11 headers.
#include "integration/app/AppSession.h"

using namespace talvex;
using namespace talvex::testing;
using talvex::testsupport::settle;
using talvex::testsupport::waitUntil;

namespace {

struct ProcessFigures {
    qint64 rssKiB = 0;
    int threads = 0;
    int descriptors = 0;
    // From the C library's allocator: the bytes its callers hold, and what it has taken from the system
    // (arenas and separately mapped blocks). RSS rising with the first is memory kept; with only the second,
    // the heap's layout.
    qint64 heapInUseKiB = 0;
    qint64 heapFromSystemKiB = 0;
};

ProcessFigures sampleThisProcess() {
    ProcessFigures figures;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:")) {
                figures.rssKiB = line.mid(6).trimmed().split(' ').value(0).toLongLong();
            } else if (line.startsWith("Threads:")) {
                figures.threads = line.mid(8).trimmed().toInt();
            }
        }
    }
    figures.descriptors =
        int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
    const struct mallinfo2 heap = ::mallinfo2();
    figures.heapInUseKiB = qint64((heap.uordblks + heap.hblkhd) / 1024);
    figures.heapFromSystemKiB = qint64((heap.arena + heap.hblkhd) / 1024);
    return figures;
}

int envInt(const char* name, int fallback) {
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(name, &ok);
    return ok && value > 0 ? value : fallback;
}

double percentile(std::vector<qint64> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return double(values[index]);
}

class Soak : public AppSessionFixture<> {
protected:
    void SetUp() override {
        ASSERT_TRUE(keyboard_.isReady()) << "no Xvfb keyboard device";
        // Post-processing off: the fastest dictation the program allows.
        seedSettings(false, false);
        answerAsTheServices();
        openTarget();
        if (HasFatalFailure()) {
            return;
        }
        if (pasting()) {
            nameTheTargetNotes();
        }
        launch();
    }

    static bool pasting() {
        return qEnvironmentVariable("TALVEX_SOAK_ROUTE") != QStringLiteral("accessibility");
    }
};

TEST_F(Soak, ManyDictationsKeepTheTextTheClipboardAndTheResources) {
    const int count = envInt("TALVEX_SOAK_COUNT", 500);
    const int warmUp = std::min(envInt("TALVEX_SOAK_WARMUP", 20), std::max(1, count / 2));
    const int holdMs = envInt("TALVEX_SOAK_HOLD_MS", 400);
    const auto frontmost = x11::X11Workspace().frontmostApplication();
    ASSERT_TRUE(frontmost.has_value());
    ASSERT_EQ(routeFor(*frontmost).pasteFirst, pasting())
        << "the target is not taken for the route asked: " << frontmost->localizedName.toStdString();

    ProcessFigures atWarmUp;
    std::vector<qint64> cycleMs;
    std::vector<qint64> textMs;
    int textFailures = 0;
    int clipboardFailures = 0;
    QElapsedTimer total;
    total.start();

    // Every message of the dictation under way: one shown and dismissed during the wait is still told.
    QStringList messages;
    QObject::connect(&model(), &AppModel::errorMessageChanged, &model(), [&](const QString& message) {
        if (!message.isEmpty()) {
            messages.append(message);
        }
    });

    for (int i = 1; i <= count; ++i) {
        QElapsedTimer cycle;
        cycle.start();
        messages.clear();
        const QString userClipboard = QStringLiteral("copied by the user before dictation %1").arg(i);
        target_->set("plain", QString());
        ASSERT_TRUE(userCopies(userClipboard));

        QElapsedTimer sinceKeyDown;
        sinceKeyDown.start();
        qint64 firstAudioMs = -1;
        QObject audio;
        QObject::connect(&model(), &AppModel::audioLevelChanged, &audio, [&] {
            if (firstAudioMs < 0) {
                firstAudioMs = sinceKeyDown.elapsed();
            }
        });
        holdShortcut();
        if (HasFatalFailure()) {
            std::printf("dictation %d: the shortcut did not start\n", i);
            return;
        }
        if (i == 1) {
            // The first recording, pressed right at launch: how soon its audio comes is a figure of its own,
            // and the hold counts from it, so a slow first start shows as that figure, not as a lost text.
            waitUntil([&] { return firstAudioMs >= 0; }, 5000);
            std::printf(
                "[ soak ] dictation 1, pressed at launch: first audio %lld ms after the key went down\n",
                static_cast<long long>(firstAudioMs));
        }
        settle(holdMs); // silence is a recording too; the transcript comes from the loopback server
        QElapsedTimer afterRelease;
        afterRelease.start();
        releaseShortcut();

        const bool arrived =
            waitUntil([&] { return target_->text("plain") == appsession::cleanedText; }, 15000);
        textMs.push_back(afterRelease.elapsed());
        if (!arrived) {
            ++textFailures;
            ADD_FAILURE() << "dictation " << i << ": field holds \"" << target_->text("plain").toStdString()
                          << "\", messages: " << messages.join(QStringLiteral(" | ")).toStdString()
                          << ", kept for Copy Text: \"" << model().undeliveredText().toStdString() << "\"";
        }
        EXPECT_TRUE(waitUntil([&] { return !model().isTranscribing(); }, 15000)) << "dictation " << i;
        // The program puts the user's clipboard back a moment after the paste.
        QString clipboard;
        const bool restored = waitUntil(
            [&] {
                clipboard = clipboardText();
                return clipboard == userClipboard;
            },
            5000);
        if (!restored) {
            ++clipboardFailures;
            ADD_FAILURE() << "dictation " << i << ": clipboard holds \"" << clipboard.toStdString() << "\"";
        }
        // The loopback server keeps every request; forget them so its own memory does not count.
        server_.takeRequests();
        cycleMs.push_back(cycle.elapsed());

        if (i == warmUp) {
            settle(500);
            atWarmUp = sampleThisProcess();
        }
        if (i % 50 == 0) {
            const ProcessFigures now = sampleThisProcess();
            std::printf("[ soak ] %d/%d: RSS %lld KiB, heap in use %lld of %lld KiB, %d threads, %d fds, "
                        "%.1f s\n",
                        i, count, static_cast<long long>(now.rssKiB),
                        static_cast<long long>(now.heapInUseKiB),
                        static_cast<long long>(now.heapFromSystemKiB), now.threads, now.descriptors,
                        double(total.elapsed()) / 1000);
            std::fflush(stdout);
        }
        if (textFailures + clipboardFailures > 10) {
            std::printf("dictation %d: too many failures, stopping\n", i);
            break;
        }
    }
    settle(500);
    const ProcessFigures atEnd = sampleThisProcess();
    const int done = int(cycleMs.size());
    const qint64 rssGrowth = atEnd.rssKiB - atWarmUp.rssKiB;

    std::printf("\n[ soak ] %d dictations by %s (warm-up %d, shortcut held %d ms), %.1f s in all\n", done,
                pasting() ? "paste" : "accessibility", warmUp, holdMs, double(total.elapsed()) / 1000);
    std::printf("| figure                      | after warm-up | at the end | change |\n");
    std::printf("|-----------------------------|---------------|------------|--------|\n");
    std::printf("| RSS (KiB)                   | %13lld | %10lld | %+6lld |\n",
                static_cast<long long>(atWarmUp.rssKiB), static_cast<long long>(atEnd.rssKiB),
                static_cast<long long>(rssGrowth));
    std::printf("| heap in use (KiB)           | %13lld | %10lld | %+6lld |\n",
                static_cast<long long>(atWarmUp.heapInUseKiB), static_cast<long long>(atEnd.heapInUseKiB),
                static_cast<long long>(atEnd.heapInUseKiB - atWarmUp.heapInUseKiB));
    std::printf("| heap from the system (KiB)  | %13lld | %10lld | %+6lld |\n",
                static_cast<long long>(atWarmUp.heapFromSystemKiB),
                static_cast<long long>(atEnd.heapFromSystemKiB),
                static_cast<long long>(atEnd.heapFromSystemKiB - atWarmUp.heapFromSystemKiB));
    std::printf("| threads                     | %13d | %10d | %+6d |\n", atWarmUp.threads, atEnd.threads,
                atEnd.threads - atWarmUp.threads);
    std::printf("| file descriptors            | %13d | %10d | %+6d |\n", atWarmUp.descriptors,
                atEnd.descriptors, atEnd.descriptors - atWarmUp.descriptors);
    std::printf("| text wrong / clipboard lost | %13s | %10d | %6d |\n", "", textFailures, clipboardFailures);
    std::printf("| key-up to text (ms)         | median %.0f, p95 %.0f, max %.0f |\n",
                percentile(textMs, 0.5), percentile(textMs, 0.95), percentile(textMs, 1.0));
    std::printf("| whole dictation (ms)        | median %.0f, p95 %.0f, max %.0f |\n",
                percentile(cycleMs, 0.5), percentile(cycleMs, 0.95), percentile(cycleMs, 1.0));
    std::fflush(stdout);

    // For a heap profiler attached after the warm-up: what is still allocated while the program sits idle
    // after the last dictation, before the tear-down frees it, is what the run kept. Stop the process
    // during the pause to see it.
    if (const int holdS = envInt("TALVEX_SOAK_IDLE_AT_END_S", 0); holdS > 0) {
        std::printf("[ soak ] idle for %d s (pid %lld)\n", holdS, static_cast<long long>(::getpid()));
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(holdS));
    }

    EXPECT_EQ(textFailures, 0);
    EXPECT_EQ(clipboardFailures, 0);
    EXPECT_LT(rssGrowth, 2048) << "RSS grew by " << rssGrowth << " KiB after the warm-up";
    EXPECT_EQ(atEnd.descriptors, atWarmUp.descriptors);
}

} // namespace
