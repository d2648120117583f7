#pragma once

#include "models/DictationError.h"

#include <QString>
#include <QStringList>

#include <chrono>

namespace talvex {

// What the sound server says about itself, on a connection of its own that lives only for the question:
// for --diagnose, which must not start the program's audio thread. Nothing is recorded or changed.
struct SoundServerFacts {
    QString server;        // name and version
    QString defaultSource; // empty when there is none
    QStringList sources;   // every source but the monitors of outputs

    // Waits at most `timeout`; the error says what failed, as the sound server or libpulse put it.
    static Result<SoundServerFacts> query(std::chrono::milliseconds timeout);
};

} // namespace talvex
