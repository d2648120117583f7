// Insertion in a Wayland session, against a native Wayland window of the insertion tests' Qt program: a
// paste through the virtual keyboard with the data-control clipboard (until the text arrives, and until the
// user's clipboard is back), 100 characters typed through the virtual keyboard, the clipboard read ahead
// of a paste, and the frontmost-application lookup through foreign-toplevel. Needs the desktop test
// session and the headless sway beside it:
//   scripts/with-session.sh DIR scripts/wayland-session.sh exec WDIR bench_wayland_insertion
// Each figure is reported as the median (and maximum) of the iterations, in milliseconds.
#include "integration/insertion/InsertionSession.h"
#include "support/ScopedEnv.h"
#include "support/WaitUntil.h"

#include "platform/linux/wayland/clipboard/WaylandClipboard.h"
#include "platform/linux/wayland/virtualkeyboard/WaylandVirtualKeyboardPoster.h"
#include "platform/linux/wayland/workspace/WaylandWorkspace.h"
#include "services/insertion/ClipboardSnapshot.h"
#include "services/insertion/TextInsertionService.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QRandomGenerator>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace talvex;
using namespace talvex::testing;
using talvex::testsupport::settle;
using talvex::testsupport::waitUntil;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start, Clock::time_point end = Clock::now()) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// Median and maximum of each named series, as counters.
class Samples {
public:
    void add(const std::string& name, double ms) { series_[name].push_back(ms); }
    void report(benchmark::State& state) {
        for (auto& [name, values] : series_) {
            std::sort(values.begin(), values.end());
            state.counters[name + "_median_ms"] = values[values.size() / 2];
            state.counters[name + "_max_ms"] = values.back();
        }
    }

private:
    std::map<std::string, std::vector<double>> series_;
};

bool noCompositor(benchmark::State& state) {
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        state.SkipWithError("skipped: no Wayland compositor (WAYLAND_DISPLAY is not set; run it through "
                            "scripts/wayland-session.sh exec)");
        return true;
    }
    return false;
}

// Another program's view of the clipboard: a data-control connection of its own.
class ClipboardWatcher {
public:
    explicit ClipboardWatcher(std::shared_ptr<wayland::WaylandClipboard> clipboard)
        : clipboard_(std::move(clipboard)) {}

    // Serves this thread's events (the service's restore is a timer on it) until the clipboard holds
    // `text`; when that was seen (each look is a read through the compositor), or nothing after `limitMs`.
    std::optional<Clock::time_point> waitForText(const QString& text, int limitMs = 3000) {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
        while (Clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            if (this->text() == text) {
                return Clock::now();
            }
        }
        return std::nullopt;
    }

    QString text() {
        const ClipboardContents contents =
            clipboard_->readItems(Clipboard::Selection::clipboard, ClipboardSnapshot::pasteLimits());
        if (contents.items.isEmpty()) {
            return {};
        }
        const ClipboardItem& item = contents.items.first();
        return QString::fromUtf8(
            item.value(QStringLiteral("text/plain;charset=utf-8"), item.value(QStringLiteral("text/plain"))));
    }

private:
    std::shared_ptr<wayland::WaylandClipboard> clipboard_;
};

// The adapters the program uses in a wlroots session, and the Qt target on Qt's Wayland platform with
// the keyboard focus in its one-line field.
struct Session {
    std::shared_ptr<wayland::WaylandVirtualKeyboardPoster> keys;
    std::shared_ptr<wayland::WaylandClipboard> clipboard;
    std::unique_ptr<TargetProgram> target;

    // Null after the reason was given to the state.
    static std::unique_ptr<Session> open(benchmark::State& state) {
        if (noCompositor(state)) {
            return nullptr;
        }
        auto session = std::make_unique<Session>();
        // The seat has no keyboard, and no window the keyboard focus, until the virtual keyboard exists.
        session->keys = wayland::WaylandVirtualKeyboardPoster::create();
        session->clipboard = wayland::WaylandClipboard::connect();
        if (!session->keys || !session->clipboard) {
            state.SkipWithError("the compositor offers no virtual keyboard or no data-control clipboard");
            return nullptr;
        }
        {
            // No accessibility bus: a paste is the only way in.
            testsupport::ScopedEnv nativeWayland("QT_QPA_PLATFORM", "wayland");
            testsupport::ScopedEnv noBus("AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/at-spi");
            session->target = std::make_unique<TargetProgram>(QString::fromUtf8(TALVEX_QT_TARGET));
        }
        if (!session->target->isReady()) {
            state.SkipWithError("the Qt target program did not start on the Wayland platform");
            return nullptr;
        }
        session->target->focus("plain");
        // A first key proves the window has the keyboard focus.
        const bool focused = waitUntil(
            [&] {
                session->keys->typeText(QStringLiteral("x"));
                return waitUntil([&] { return !session->target->text("plain").isEmpty(); }, 300);
            },
            5000);
        session->target->set("plain", QString());
        if (!focused) {
            state.SkipWithError("sway never gave the target window the keyboard focus");
            return nullptr;
        }
        return session;
    }

    // Runs the event loop until the field holds `text`; false after `limitMs`.
    bool arrived(const QString& text, int limitMs = 3000) {
        return waitUntil([&] { return target->text("plain") == text; }, limitMs);
    }
};

// Each paste starts from a clipboard another program holds, as after a copy in another application.
// call: the main thread's time in the service (its 50 ms and 20 ms waits included); arrival: until the
// target's field holds the text; restore: until the user's clipboard was announced again (the service
// puts it back 500 ms after the keystroke).
void BM_WaylandPaste(benchmark::State& state) {
    auto session = Session::open(state);
    if (!session) {
        return;
    }
    TextInsertionService service{{nullptr, nullptr, session->clipboard, session->keys}};
    auto observer = wayland::WaylandClipboard::connect();
    if (!observer) {
        state.SkipWithError("no second data-control connection");
        return;
    }
    ClipboardWatcher watcher(observer);
    const QString dictated = QStringLiteral("dictated text");
    Samples samples;
    for (auto _ : state) {
        // A text of its own each time, so that the copy is told from the previous paste's restore.
        const QString copied = QStringLiteral("copied by the user %1").arg(state.iterations());
        // wl-copy serves it until the paste replaces it. (Copied in the target itself, the target would
        // paste its own copy: Qt 6.4 on Wayland does not take the clipboard back in time from data-control.)
        runTool(QStringLiteral("wl-copy"), {copied});
        if (!watcher.waitForText(copied)) {
            state.SkipWithError("the target's copy never reached the clipboard");
            break;
        }
        const Clock::time_point start = Clock::now();
        const bool pasted = service.pasteWithClipboardFallback(dictated, PasteChord::controlV());
        const double call = msSince(start);
        if (!pasted || !session->arrived(dictated)) {
            state.SkipWithError("the paste did not arrive");
            break;
        }
        const double arrival = msSince(start);
        state.SetIterationTime(arrival / 1e3);
        const std::optional<Clock::time_point> restored = watcher.waitForText(copied);
        if (!restored) {
            state.SkipWithError("the user's clipboard did not come back");
            break;
        }
        samples.add("call", call);
        samples.add("arrival", arrival);
        samples.add("restore", msSince(start, *restored));
        session->target->set("plain", QString());
    }
    samples.report(state);
}
BENCHMARK(BM_WaylandPaste)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

// What a dictation costs where the clipboard cannot be borrowed: the text typed on keymaps made for it.
void BM_WaylandType100Characters(benchmark::State& state) {
    auto session = Session::open(state);
    if (!session) {
        return;
    }
    TextInsertionService service{{nullptr, nullptr, nullptr, session->keys}};
    const QString text = QStringLiteral("The quick brown fox jumps over the lazy dog, then naps: "
                                        "\"why rush?\" it asks. Déjà vu at 9:45 (über).");
    if (text.size() != 100) {
        state.SkipWithError("the typed text is not 100 characters long");
        return;
    }
    Samples samples;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        const bool typed = service.insertText(text);
        const double call = msSince(start);
        if (!typed || !session->arrived(text, 10000)) {
            state.SkipWithError(
                ("the typed text did not arrive: " + session->target->text("plain")).toStdString().c_str());
            break;
        }
        const double arrival = msSince(start);
        state.SetIterationTime(arrival / 1e3);
        samples.add("call", call);
        samples.add("arrival", arrival);
        session->target->set("plain", QString());
        settle(50);
    }
    samples.report(state);
}
BENCHMARK(BM_WaylandType100Characters)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// A PNG that does not compress: about 1 MB, as a copied screenshot.
QByteArray noisePng() {
    QImage image(560, 560, QImage::Format_RGB888);
    QRandomGenerator random(7);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = image.scanLine(y);
        for (int x = 0; x < image.width() * 3; ++x) {
            line[x] = uchar(random.bounded(256));
        }
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// The read the paste makes of the user's clipboard (every format, bounded), from the target program.
void snapshotRead(benchmark::State& state, const QList<QByteArray>& copyCommand) {
    auto session = Session::open(state);
    if (!session) {
        return;
    }
    if (session->target->command(copyCommand, 10000).value(0) != "ok") {
        state.SkipWithError("the target did not copy");
        return;
    }
    settle(300);
    qint64 bytes = 0;
    Samples samples;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        const ClipboardSnapshot snapshot = ClipboardSnapshot::capture(*session->clipboard);
        const double ms = msSince(start);
        state.SetIterationTime(ms / 1e3);
        if (!snapshot.isComplete() || snapshot.items().isEmpty()) {
            state.SkipWithError("the read was incomplete");
            break;
        }
        bytes = 0;
        for (const QByteArray& data : snapshot.items().first()) {
            bytes += data.size();
        }
        samples.add("read", ms);
    }
    state.counters["bytes"] = double(bytes);
    samples.report(state);
}

void BM_WaylandSnapshotTextAndHtml(benchmark::State& state) {
    const QString text =
        QStringLiteral("A paragraph copied from a web page, a few sentences long. ").repeated(16);
    const QString html =
        QStringLiteral("<meta charset=\"utf-8\"><p style=\"font-family: sans-serif\">") +
        QStringLiteral("A paragraph <b>copied</b> from a <a href=\"https://example.org/\">web "
                       "page</a>, a few sentences long. ")
            .repeated(16) +
        QStringLiteral("</p>");
    snapshotRead(state, {"copy", encodeField(QStringLiteral("text/plain")), encodeField(text),
                         encodeField(QStringLiteral("text/html")), encodeField(html)});
}
BENCHMARK(BM_WaylandSnapshotTextAndHtml)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_WaylandSnapshotImage1MB(benchmark::State& state) {
    snapshotRead(state, {"copy", encodeField(QStringLiteral("image/png")), encodeField(noisePng())});
}
BENCHMARK(BM_WaylandSnapshotImage1MB)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

// What every insertion pays first: the activated toplevel, named by its desktop entry.
void BM_WaylandFrontmostApplication(benchmark::State& state) {
    auto session = Session::open(state);
    if (!session) {
        return;
    }
    auto workspace = wayland::WaylandWorkspace::create();
    if (!workspace || !workspace->frontmostApplication()) {
        state.SkipWithError("foreign-toplevel names no frontmost application");
        return;
    }
    Samples samples;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        benchmark::DoNotOptimize(workspace->frontmostApplication());
        const double ms = msSince(start);
        state.SetIterationTime(ms / 1e3);
        samples.add("lookup", ms);
    }
    samples.report(state);
}
BENCHMARK(BM_WaylandFrontmostApplication)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
