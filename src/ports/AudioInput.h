#pragma once

#include "models/DictationError.h"

#include <QString>

#include <functional>
#include <vector>

namespace talvex {

// One buffer of microphone samples as the sound server delivered it: 32-bit float, interleaved.
struct AudioBuffer {
    double sampleRate = 0;
    int channels = 0;
    std::vector<float> samples; // frames * channels values
    std::size_t frameCount() const {
        return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0;
    }
};

// A source of the sound server that a user may record from.
struct AudioSource {
    QString name;        // the server's own name for it, which lasts across restarts and replugging
    QString description; // what the user is shown
    bool operator==(const AudioSource&) const = default;
};

// A microphone of the sound server (PulseAudio or PipeWire's Pulse service on Linux): the default one
// unless the user chose another.
class AudioInput {
public:
    using BufferHandler = std::function<void(AudioBuffer&&)>;
    // Called once when the source ends on its own (unplugged, server gone); what was delivered stays.
    using EndHandler = std::function<void(const QString& reason)>;

    virtual ~AudioInput() = default;
    // What availability() found.
    enum class Availability {
        available,
        // No microphone, or none the program may record.
        unavailable,
        // The sound service itself is missing or does not answer: nobody refused anything, and a start
        // would fail with the service's own reason.
        serviceUnreachable,
    };

    // Starts recording from the chosen source; buffers of about 2048 frames arrive on the input's own thread,
    // which the handler must not hold up. The error's message is readable by the user.
    virtual Result<void> start(BufferHandler onBuffer, EndHandler onEnd) = 0;
    // Stops delivery; no buffer handler call starts after this returns.
    virtual void stop() = 0;
    // Authorized: a sound server is reachable and has a default source.
    virtual bool isAvailable() = 0;
    // isAvailable() with the kind of no.
    virtual Availability availability() {
        return isAvailable() ? Availability::available : Availability::unavailable;
    }

    // The sources a user may choose from, in the server's order; monitors of outputs are left out (they
    // record what the speakers play). Asks the server, bounded; the error's message is readable.
    virtual Result<std::vector<AudioSource>> sources() { return std::vector<AudioSource>{}; }
    // Which source the following starts record from: a name from sources(), or empty for the server's
    // default. A start that does not find the chosen source records from the default instead.
    virtual void chooseSource(const QString& name) { (void)name; }
    // After a start that succeeded: the chosen source's name when it was not there and the default was
    // recorded instead; empty when the start recorded what was chosen.
    virtual QString missingSource() { return {}; }
};

} // namespace talvex
