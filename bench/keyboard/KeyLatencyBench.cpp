// How long a key takes to reach the hotkey monitor's callback on X11:
//  - from the moment the raw event is readable on the key source's X connection (what the program
//    itself adds), and
//  - from the moment a keyboard device's key is sent to the server (adds the X server's share).
// Run inside the test session: scripts/with-session.sh DIR bench_keyboard
#include "input/GlobalHotKeyMonitor.h"
#include "platform/linux/keyboard/X11KeyEventSource.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "integration/keyboard/XTestKeyboards.h" // X11 headers last: their macros clash with Qt's names

#include <poll.h>

#include <chrono>
#include <cstdio>

namespace talvex {
namespace {

using Clock = std::chrono::steady_clock;

struct Setup {
    std::shared_ptr<x11::X11KeyEventSource> source =
        std::make_shared<x11::X11KeyEventSource>(QByteArray(), std::make_shared<x11::InjectionLedger>());
    GlobalHotKeyMonitor monitor{source};
    testing::PhysicalKeyboard keyboard;
    Clock::time_point reported{};
    int fd = -1;

    bool start() {
        // The shortcut is the letter A alone: each key down and key up reports.
        if (!keyboard.isReady() || monitor.registerHotKey(HotKey{0, 0, false, false})) {
            return false;
        }
        monitor.onKeyDown = [this] { reported = Clock::now(); };
        monitor.onKeyUp = [this] { reported = Clock::now(); };
        const auto* notifier = source->findChild<QSocketNotifier*>();
        fd = notifier ? static_cast<int>(notifier->socket()) : -1;
        return fd >= 0;
    }

    // Runs the event loop until the monitor reports; the moment of the report.
    bool awaitReport() {
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        while (reported == Clock::time_point{}) {
            if (Clock::now() > deadline) {
                return false;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
        return true;
    }
};

void BM_ReadableConnectionToCallback(benchmark::State& state) {
    Setup setup;
    if (!setup.start()) {
        state.SkipWithError("no X display with an \"Xvfb keyboard\" device");
        return;
    }
    bool press = true;
    for (auto _ : state) {
        setup.reported = {};
        // Sent without waiting for the server, so nothing of ours reads the connection meanwhile.
        setup.keyboard.sendWithoutSync(testing::xkey::a, press);
        press = !press;
        pollfd readable{setup.fd, POLLIN, 0};
        if (poll(&readable, 1, 2000) != 1) {
            state.SkipWithError("the key never arrived");
            return;
        }
        const auto arrived = Clock::now();
        if (!setup.awaitReport()) {
            state.SkipWithError("the monitor never reported");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(setup.reported - arrived).count());
    }
}
BENCHMARK(BM_ReadableConnectionToCallback)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_DeviceKeyToCallback(benchmark::State& state) {
    Setup setup;
    if (!setup.start()) {
        state.SkipWithError("no X display with an \"Xvfb keyboard\" device");
        return;
    }
    bool press = true;
    for (auto _ : state) {
        setup.reported = {};
        const auto sent = Clock::now();
        setup.keyboard.sendWithoutSync(testing::xkey::a, press);
        press = !press;
        if (!setup.awaitReport()) {
            state.SkipWithError("the monitor never reported");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(setup.reported - sent).count());
    }
}
BENCHMARK(BM_DeviceKeyToCallback)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

} // namespace
} // namespace talvex

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
