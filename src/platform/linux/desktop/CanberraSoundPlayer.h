#pragma once

#include "ports/Desktop.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace talvex {

// Plays the program's own short sounds through libcanberra on the default output. Playing never waits on
// the sound server: requests go to a thread of their own, which also makes the connection on first use.
class CanberraSoundPlayer : public SoundPlayer {
public:
    // `searchDirectories` are looked through in order for "tink.wav" and "pop.wav".
    // How long the connection to the sound server stays open after the last sound.
    static constexpr std::chrono::seconds closeAfterIdle{10};

    explicit CanberraSoundPlayer(QStringList searchDirectories);
    ~CanberraSoundPlayer() override;

    // The folders a build or an installation keeps the sounds in, next to `applicationDirectory`.
    static QStringList standardDirectories(const QString& applicationDirectory);

    // "Tink" or "Pop"; anything else, or a missing file, plays nothing.
    void play(const QString& name) override;

    // The file `name` maps to; empty when there is none.
    QString soundFile(const QString& name) const;

private:
    void run();

    QStringList directories_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<QString> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace talvex
