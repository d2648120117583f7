/*
 * Turns the tests' scripts into input events to send, and the key events that come back into short
 * text to compare. parseScript splits each line into a device, an event and the expected outcome,
 * and leaves the playing to its caller. The describe functions write a key event as type, key code
 * and flags, so a whole sequence can be checked against one string.
 */
#include "InputEventScript.h"

#include "models/HotKey.h"

#include <gtest/gtest.h>

#include <libevdev/libevdev.h>

#include <sstream>

namespace talvex::evdev::testing {

namespace {

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

} // namespace

// For "kbd0 EV_KEY KEY_FN 1 => down" the result holds device kbd0, the event with value 1, and
// expected "down". Without an arrow the expected text stays empty.
std::vector<ScriptLine> parseScript(const std::string& script) {
    std::vector<ScriptLine> lines;
    std::istringstream input(script);
    std::string raw;
    while (std::getline(input, raw)) {
        // Without a '#' the find gives npos, and substr then keeps the whole line.
        std::string text = trimmed(raw.substr(0, raw.find('#')));
        if (text.empty()) {
            continue;
        }
        ScriptLine line;
        line.text = text;
        if (const auto arrow = text.find("=>"); arrow != std::string::npos) {
            line.expected = trimmed(text.substr(arrow + 2));
            text = text.substr(0, arrow);
        }
        std::istringstream words(text);
        std::string type;
        std::string code;
        std::string value;
        words >> line.device >> type;
        // An unplug line has no event, so it is stored before the names are looked up.
        if (type == "unplug") {
            line.unplug = true;
            lines.push_back(line);
            continue;
        }
        words >> code >> value;
        const int typeNumber = libevdev_event_type_from_name(type.c_str());
        // The code is looked up within its type, so it is not tried when the type is unknown.
        const int codeNumber = typeNumber < 0 ? -1 : libevdev_event_code_from_name(typeNumber, code.c_str());
        if (typeNumber < 0 || codeNumber < 0 || value.empty()) {
            // Fails the running test and returns the lines read so far.
            ADD_FAILURE() << "unreadable script line: " << line.text;
            return lines;
        }
        line.event.type = static_cast<std::uint16_t>(typeNumber);
        line.event.code = static_cast<std::uint16_t>(codeNumber);
        line.event.value = std::stoi(value);
        lines.push_back(line);
    }
    return lines;
}

std::string describe(const KeyEvent& event) {
    std::string text = event.type == KeyEvent::keyDown        ? "down"
                       : event.type == KeyEvent::keyUp        ? "up"
                       : event.type == KeyEvent::flagsChanged ? "flags"
                                                              : "type" + std::to_string(event.type);
    text += " " + std::to_string(event.keyCode);
    const std::pair<std::uint64_t, const char*> names[] = {{eventflags::control, "ctrl"},
                                                           {eventflags::option, "opt"},
                                                           {eventflags::shift, "shift"},
                                                           {eventflags::command, "cmd"},
                                                           {eventflags::secondaryFn, "fn"}};
    std::string flags;
    // Holds the flag bits that have no name yet. They are printed as a number, so an unexpected
    // flag breaks the comparison instead of going unnoticed.
    std::uint64_t rest = event.flags;
    for (const auto& [bit, name] : names) {
        if (event.flags & bit) {
            flags += (flags.empty() ? "" : "+") + std::string(name);
            rest &= ~bit;
        }
    }
    if (rest) {
        flags += (flags.empty() ? "" : "+") + std::to_string(rest);
    }
    return flags.empty() ? text : text + " " + flags;
}

// An empty list gives an empty string.
std::string describe(const std::vector<KeyEvent>& events) {
    std::string text;
    for (const KeyEvent& event : events) {
        text += (text.empty() ? "" : ", ") + describe(event);
    }
    return text;
}

} // namespace talvex::evdev::testing
