#pragma once

// Recorded input event streams in a small text form, one event a line:
//
//     kbd0 EV_KEY KEY_LEFTCTRL 1      => flags 59 ctrl
//     kbd0 EV_SYN SYN_REPORT 0
//     kbd1 unplug                     => up
//
// A line names the device, then an event by libevdev's names (type, code, value) or `unplug`, the device
// going away. What follows `=>` is what the line must give (nothing when absent); each test says what that
// text describes. `#` starts a comment.

#include "ports/KeyEventSource.h"

#include <linux/input.h>

#include <string>
#include <vector>

namespace talvex::evdev::testing {

struct ScriptLine {
    std::string device;
    bool unplug = false;
    input_event event{};
    std::string expected;
    std::string text; // the line as written, for failure messages
};

// Fails the current test (and returns what was read so far) on a line it cannot read.
std::vector<ScriptLine> parseScript(const std::string& script);

// "down 0 ctrl+opt", "up 49", "flags 63 fn": type, virtual key code and the modifier flags set.
std::string describe(const KeyEvent& event);
std::string describe(const std::vector<KeyEvent>& events);

} // namespace talvex::evdev::testing
