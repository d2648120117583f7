// Cost of the recording island: one animation frame (bar update and redraw), and on a real X server the
// program's CPU share while the island animates, and its wake-ups while the island is hidden.
//
// Run the X figures inside the test session: scripts/with-session.sh DIR bench_island
#include "ui/island/RecordingIslandController.h"
#include "ui/island/RecordingIslandView.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <QWidget>

#include <cmath>
#include <ctime>

using namespace talvex;

namespace {

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Voluntary and involuntary context switches of the main thread, the one the island runs on: every time
// it slept and woke up again.
long contextSwitches() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    long total = 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:")) {
            total += line.mid(line.indexOf(':') + 1).trimmed().toLong();
        }
    }
    // /proc/self/status counts the thread group leader only; other threads have their own files.
    return total;
}

// Runs the event loop for `ms` milliseconds of wall time, sleeping whenever nothing is due.
void runEventLoop(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void BM_IslandFrame(benchmark::State& state) {
    RecordingIslandView view;
    view.resize(320, 36);
    QImage target(640, 72, QImage::Format_ARGB32_Premultiplied);
    target.setDevicePixelRatio(2.0);
    float level = 0.05f;
    for (auto _ : state) {
        level = level > 1.0f ? 0.05f : level + 0.01f;
        view.setAudioLevel(level);
        view.animateBars();
        target.fill(Qt::transparent);
        view.render(&target);
        benchmark::DoNotOptimize(target.constBits());
    }
    state.SetLabel("animateBars + redraw at device pixel ratio 2");
}
BENCHMARK(BM_IslandFrame)->Unit(benchmark::kMicrosecond);

void BM_IslandOnScreen(benchmark::State& state) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
        state.SkipWithError("needs an X display (run inside the test session)");
        return;
    }
    const int seconds = static_cast<int>(state.range(0));
    RecordingIslandController island;
    for (auto _ : state) {
        island.show();
        runEventLoop(500); // let the window map
        RecordingIslandView* view = island.islandView();

        // Animating, with a level that moves as a voice would (the model writes tens of levels a second).
        QTimer levels;
        levels.setInterval(21);
        int step = 0;
        QObject::connect(&levels, &QTimer::timeout, [&] {
            island.setAudioLevel(0.3f + 0.3f * static_cast<float>(std::sin(step++ * 0.3)));
        });
        levels.start();
        const quint64 ticksBefore = view->frameClock().ticks();
        const double cpuBefore = processCpuSeconds();
        QElapsedTimer wall;
        wall.start();
        runEventLoop(seconds * 1000);
        const double animatingWall = static_cast<double>(wall.nsecsElapsed()) / 1e9;
        const double animatingCpu = processCpuSeconds() - cpuBefore;
        const double frames = static_cast<double>(view->frameClock().ticks() - ticksBefore);
        levels.stop();

        // Hidden: nothing of the island may run.
        island.hide();
        runEventLoop(300);
        const quint64 hiddenTicksBefore = view->frameClock().ticks();
        const long switchesBefore = contextSwitches();
        const double hiddenCpuBefore = processCpuSeconds();
        wall.restart();
        runEventLoop(seconds * 1000);
        const double hiddenWall = static_cast<double>(wall.nsecsElapsed()) / 1e9;
        const double hiddenCpu = processCpuSeconds() - hiddenCpuBefore;

        state.counters["animating_cpu_percent"] = 100.0 * animatingCpu / animatingWall;
        state.counters["animating_frames_per_s"] = frames / animatingWall;
        state.counters["refresh_rate_hz"] = view->frameClock().refreshRate();
        state.counters["hidden_frame_ticks"] =
            static_cast<double>(view->frameClock().ticks() - hiddenTicksBefore);
        state.counters["hidden_main_thread_wakeups_per_s"] =
            static_cast<double>(contextSwitches() - switchesBefore) / hiddenWall;
        state.counters["hidden_cpu_percent"] = 100.0 * hiddenCpu / hiddenWall;
    }
}
BENCHMARK(BM_IslandOnScreen)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
