#pragma once

#include <linux/input.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace talvex::evdev {

// One input device node opened for reading only. It is never grabbed: every key still reaches the
// desktop. Main thread only.
class EvdevDevice {
public:
    enum class ReadResult { drained, more, gone };

    virtual ~EvdevDevice() = default;
    virtual std::string name() const = 0;
    // Whether the device can send the key (EV_KEY capability).
    virtual bool hasKey(std::uint16_t code) const = 0;
    // The keys the device reports down now, as it was opened.
    virtual std::vector<std::uint16_t> keysDown() const = 0;
    // Becomes readable when events wait; -1 when nothing can be watched.
    virtual int fileDescriptor() const = 0;
    // Appends the events waiting, never blocking and at most `limit` of them: `more` when some are left
    // for the next call, `gone` when the device was unplugged (what came before it is still appended).
    // After the kernel dropped events, the differences that bring the state up to date are among them.
    virtual ReadResult read(std::vector<input_event>& events, std::size_t limit) = 0;
};

// The input device nodes of the system (/dev/input/event*) and their comings and goings. Main thread only.
class EvdevDevices {
public:
    struct Opened {
        std::unique_ptr<EvdevDevice> device;
        int error = 0; // errno when the node could not be opened (EACCES: not in the `input` group)
    };
    // `added` is true for a node that appeared, false for one that went away.
    using Watcher = std::function<void(const std::string& node, bool added)>;

    virtual ~EvdevDevices() = default;
    // The event device nodes present now.
    virtual std::vector<std::string> nodes() = 0;
    virtual Opened open(const std::string& node) = 0;
    // Tells of nodes that come and go until `unwatch`, on the main thread; false when hot-plug cannot be
    // followed (nothing is then reported).
    virtual bool watch(Watcher watcher) = 0;
    virtual void unwatch() = 0;

    // udev and libevdev.
    static std::shared_ptr<EvdevDevices> system();
};

// A keyboard for the program: a device that has every letter key. Mice, power buttons, lid switches,
// volume knobs and the like are left alone.
bool isKeyboard(const EvdevDevice& device);

} // namespace talvex::evdev
