#pragma once

// The composition root of the Linux desktop program: which adapter stands behind each port.

#include "app/AppModel.h"

#include <QString>

namespace talvex {

struct CloudEndpoints {
    QString groqApiBase;   // empty: the built-in deployment constant
    QString geminiApiBase; // empty: the built-in deployment constant
};

// Everything the application model is built from, with the real adapters: X11 keys (XInput2, XTest),
// PulseAudio, the Secret Service, the cloud clients, the recording island, the settings window, the
// sounds and the autostart entry.
AppModelDependencies makeLinuxDependencies(const CloudEndpoints& endpoints = {});

} // namespace talvex
