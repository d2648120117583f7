// Main-thread time of one paste (the 50 ms and 20 ms waits included) and of one accessibility write into
// small Qt and GTK targets, with the frontmost-application lookup on its own. Needs the test session:
//   scripts/with-session.sh DIR build/bench/insertion/bench_insertion
// Each figure is reported as the median (and maximum) of the iterations, in milliseconds.
#include "integration/insertion/InsertionSession.h"
#include "support/WaitUntil.h"

#include "platform/linux/insertion/AtspiAccessibility.h"
#include "platform/linux/insertion/X11Clipboard.h"
#include "platform/linux/insertion/X11Workspace.h"
#include "platform/linux/keyboard/X11KeystrokePoster.h"
#include "services/insertion/TextInsertionService.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <vector>

using namespace talvex;
using namespace talvex::testing;
using talvex::testsupport::settle;
using talvex::testsupport::waitUntil;

namespace {

// The adapters and the service stay alive for a whole benchmark, so building them is not part of
// any sample. Members are initialised in declaration order: `workspace` and `accessibility` have
// to stay above `service`, whose initialiser copies both pointers.
struct Insertion {
    std::shared_ptr<x11::X11Workspace> workspace = std::make_shared<x11::X11Workspace>();
    std::shared_ptr<atspi::AtspiAccessibility> accessibility = std::make_shared<atspi::AtspiAccessibility>();
    TextInsertionService service{{workspace, accessibility, std::make_shared<x11::X11Clipboard>(),
                                  std::make_shared<x11::X11KeystrokePoster>()}};
};

// Takes its own copy of the samples, since the median needs them sorted. With none, as when the
// first iteration never ran, it adds no counters; `back()` on an empty vector would be undefined.
void report(benchmark::State& state, std::vector<double> samples) {
    if (samples.empty()) {
        return;
    }
    std::sort(samples.begin(), samples.end());
    // The middle of an odd count, the upper of the two middle values of an even one: index 7 of 15
    // samples, index 20 of 40.
    state.counters["median_ms"] = samples[samples.size() / 2];
    state.counters["max_ms"] = samples.back();
}

// Null means the error is already recorded in `state`, so the caller only has to return. Otherwise
// the caller owns the target, with its "plain" field focused and emptied.
std::unique_ptr<TargetProgram> focusedTarget(benchmark::State& state, const char* program) {
    auto target = std::make_unique<TargetProgram>(QString::fromUtf8(program));
    if (!target->isReady() || !target->activate()) {
        state.SkipWithError("no target window: run inside the test session");
        return nullptr;
    }
    target->focus("plain");
    target->set("plain", QString());
    settle(200);
    return target;
}

// Each paste starts from a clipboard another program holds, as after a copy in another application.
void BM_PasteMainThreadTime(benchmark::State& state) {
    Insertion insertion;
    auto target = focusedTarget(state, TALVEX_QT_TARGET);
    if (!target) {
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        // Done before the clock starts, so the other program's copy is not counted.
        target->command({"copy", encodeField(QStringLiteral("text/plain")), "copied by the user"});
        QElapsedTimer clock;
        clock.start();
        const bool pasted = insertion.service.pasteWithClipboardFallback(QStringLiteral("dictated text"),
                                                                         PasteChord::controlV());
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        // Manual time is given in seconds: 75 ms is passed as 0.075.
        state.SetIterationTime(ms / 1e3);
        samples.push_back(ms);
        // The clock was read before this wait, so the text's arrival is checked but not timed. Any
        // text in the field counts, which is why it must be empty before each paste.
        if (!pasted || !waitUntil([&]() { return !target->text("plain").isEmpty(); }, 3000)) {
            state.SkipWithError("the paste did not arrive");
            break;
        }
        target->set("plain", QString());
        // Without this pause the restore of one paste could fall into the next iteration, after
        // its fresh copy.
        settle(600); // the restore
    }
    report(state, samples);
}
// The count is fixed because the untimed pauses dominate: 15 iterations spend 9 s in the 600 ms
// settle alone.
BENCHMARK(BM_PasteMainThreadTime)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

// Shared by the Qt and GTK benchmarks, so their figures differ only by the target. Success is the
// service's return value; the field is not read back.
void accessibilityInsert(benchmark::State& state, const char* program) {
    Insertion insertion;
    auto target = focusedTarget(state, program);
    if (!target) {
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        const bool written =
            insertion.service.insertWithAccessibility(QStringLiteral("dictated text"), target->pid());
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        state.SetIterationTime(ms / 1e3);
        samples.push_back(ms);
        if (!written) {
            state.SkipWithError("the accessibility write was refused");
            break;
        }
        target->set("plain", QString());
        settle(20);
    }
    report(state, samples);
}

void BM_AccessibilityInsertQt(benchmark::State& state) {
    accessibilityInsert(state, TALVEX_QT_TARGET);
}
BENCHMARK(BM_AccessibilityInsertQt)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

void BM_AccessibilityInsertGtk(benchmark::State& state) {
    accessibilityInsert(state, TALVEX_GTK_TARGET);
}
BENCHMARK(BM_AccessibilityInsertGtk)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

// What every insertion pays first; the coordinator also asks it on a worker thread.
void BM_FrontmostApplication(benchmark::State& state) {
    // Never written to here: it is kept open so that an activated window exists for the lookup to
    // find.
    auto target = focusedTarget(state, TALVEX_QT_TARGET);
    if (!target) {
        return;
    }
    x11::X11Workspace workspace;
    std::vector<double> samples;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        benchmark::DoNotOptimize(workspace.frontmostApplication());
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        state.SetIterationTime(ms / 1e3);
        samples.push_back(ms);
    }
    report(state, samples);
}
BENCHMARK(BM_FrontmostApplication)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Created first because the benchmarks use Qt windows' events and timers. Each of the two
    // calls removes the arguments it recognises from `argc` and `argv`.
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
