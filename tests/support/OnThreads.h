#pragma once

// For ports that promise any thread may call them: the same call from several threads at once.

#include <QList>
#include <QThread>

#include <atomic>
#include <functional>

namespace talvex::testsupport {

// Runs `call` `perThread` times on each of `threads` threads, all at once; how many calls gave true.
inline int countTrueOnThreads(int threads, int perThread, const std::function<bool()>& call) {
    std::atomic<int> count{0};
    QList<QThread*> running;
    for (int t = 0; t < threads; ++t) {
        running.append(QThread::create([&]() {
            for (int i = 0; i < perThread; ++i) {
                if (call()) {
                    ++count;
                }
            }
        }));
        running.last()->start();
    }
    for (QThread* thread : running) {
        thread->wait();
        delete thread;
    }
    return count.load();
}

} // namespace talvex::testsupport
