#pragma once

// Keyboards a test can type on: the server's own keyboard device (as a person would) and another XTest
// client (as xdotool or a remote-desktop server would).

#include <QByteArray>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <cstring>
#include <set>

namespace talvex::testing {

// X11 key codes of the server's evdev keymap.
namespace xkey {
inline constexpr unsigned escape = 9, a = 38, v = 55, space = 65, f12 = 96;
inline constexpr unsigned shiftL = 50, shiftR = 62, controlL = 37, controlR = 105, altL = 64, altR = 108,
                          superL = 133, superR = 134;
} // namespace xkey

// The "Xvfb keyboard" device: its keys look exactly like a person's.
class PhysicalKeyboard {
public:
    explicit PhysicalKeyboard(const QByteArray& displayName = {}) {
        display_ = XOpenDisplay(displayName.isEmpty() ? nullptr : displayName.constData());
        if (!display_) {
            return;
        }
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
        for (int i = 0; devices && i < count; ++i) {
            if (devices[i].use == XISlaveKeyboard && std::strcmp(devices[i].name, "Xvfb keyboard") == 0) {
                device_ = XOpenDevice(display_, static_cast<XID>(devices[i].deviceid));
            }
        }
        if (devices) {
            XIFreeDeviceInfo(devices);
        }
    }
    ~PhysicalKeyboard() {
        if (display_) {
            for (const unsigned keyCode : std::set<unsigned>(down_)) {
                release(keyCode);
            }
            if (device_) {
                XCloseDevice(display_, device_);
            }
            XCloseDisplay(display_);
        }
    }
    PhysicalKeyboard(const PhysicalKeyboard&) = delete;
    PhysicalKeyboard& operator=(const PhysicalKeyboard&) = delete;

    bool isReady() const { return display_ && device_; }
    void press(unsigned keyCode) { send(keyCode, true); }
    void release(unsigned keyCode) { send(keyCode, false); }
    void tap(unsigned keyCode) {
        press(keyCode);
        release(keyCode);
    }
    // Sends the key and returns without waiting for the server to take it.
    void sendWithoutSync(unsigned keyCode, bool press) {
        XTestFakeDeviceKeyEvent(display_, device_, keyCode, press ? True : False, nullptr, 0, CurrentTime);
        XFlush(display_);
        if (press) {
            down_.insert(keyCode);
        } else {
            down_.erase(keyCode);
        }
    }
    // Whether the server's core keyboard holds the key down.
    bool serverHoldsDown(unsigned keyCode) {
        char keymap[32] = {};
        XQueryKeymap(display_, keymap);
        return (static_cast<unsigned char>(keymap[keyCode / 8]) >> (keyCode % 8)) & 1;
    }

private:
    void send(unsigned keyCode, bool press) {
        sendWithoutSync(keyCode, press);
        XSync(display_, False);
    }

    Display* display_ = nullptr;
    XDevice* device_ = nullptr;
    std::set<unsigned> down_;
};

// Another client typing through XTest.
class ForeignXTestClient {
public:
    ForeignXTestClient() : display_(XOpenDisplay(nullptr)) {}
    ~ForeignXTestClient() {
        if (display_) {
            XCloseDisplay(display_);
        }
    }
    ForeignXTestClient(const ForeignXTestClient&) = delete;
    ForeignXTestClient& operator=(const ForeignXTestClient&) = delete;

    void press(unsigned keyCode) { send(keyCode, true); }
    void release(unsigned keyCode) { send(keyCode, false); }

private:
    void send(unsigned keyCode, bool press) {
        XTestFakeKeyEvent(display_, keyCode, press ? True : False, CurrentTime);
        XSync(display_, False);
    }
    Display* display_;
};

} // namespace talvex::testing
