// The source against the kernel: virtual keyboards made through uinput, read back through /dev/input.
// Needs /dev/uinput writable (and, for hot-plug, a running udev); skipped with the reason where not.
#include "InputEventScript.h"
#include "platform/linux/evdev/EvdevKeyEventSource.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace talvex::evdev {
namespace {

using testing::describe;
using testsupport::waitUntil;

// Keys only, none that changes anything on the desktop the test runs on: Shift, fn and F13.
class UinputKeyboard {
public:
    // Returns null after recording the failure itself, because the ASSERT macros do not work in a
    // function that returns a value. Callers still have to check the pointer.
    static std::unique_ptr<UinputKeyboard> create(const char* name, bool withFn) {
        libevdev* device = libevdev_new();
        libevdev_set_name(device, name);
        libevdev_enable_event_type(device, EV_KEY);
        // Announces a full range of keys, far more than the tests press, so that the source takes
        // the device for a keyboard.
        for (std::uint16_t code = KEY_ESC; code <= KEY_F24; ++code) {
            libevdev_enable_event_code(device, EV_KEY, code, nullptr);
        }
        // KEY_FN lies beyond the range above and has to be added on its own.
        if (withFn) {
            libevdev_enable_event_code(device, EV_KEY, KEY_FN, nullptr);
        }
        libevdev_uinput* uinput = nullptr;
        // In managed mode libevdev opens /dev/uinput itself and closes it again when the device is
        // destroyed.
        const int status = libevdev_uinput_create_from_device(device, LIBEVDEV_UINPUT_OPEN_MANAGED, &uinput);
        if (status < 0) {
            // Nothing owns the device yet, so it is freed by hand on this path.
            libevdev_free(device);
            ADD_FAILURE() << "no uinput device: " << std::strerror(-status);
            return nullptr;
        }
        // From here on the object owns both handles, and the early return below releases them. The
        // constructor is private, which rules out make_unique.
        auto keyboard = std::unique_ptr<UinputKeyboard>(new UinputKeyboard(device, uinput));
        // udev gives the node its group and mode a moment after it appears.
        const bool readable = waitUntil([&] {
            const char* node = libevdev_uinput_get_devnode(uinput);
            // Really opening the node is the test of whether it is readable; the descriptor is
            // closed at once. The name may be null at first, which counts as not ready.
            const int fd = node ? ::open(node, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
            if (fd >= 0) {
                ::close(fd);
            }
            return fd >= 0;
        });
        if (!readable) {
            ADD_FAILURE() << "the virtual keyboard's node never became readable";
            return nullptr;
        }
        return keyboard;
    }
    // Destroying the uinput device makes its node disappear, so dropping the object is how a test
    // pulls the keyboard out.
    ~UinputKeyboard() {
        libevdev_uinput_destroy(uinput_);
        libevdev_free(device_);
    }
    // A copy would destroy the same two handles a second time.
    UinputKeyboard(const UinputKeyboard&) = delete;
    UinputKeyboard& operator=(const UinputKeyboard&) = delete;

    // The name cannot be null here, since create has opened the node by it.
    std::string node() const { return libevdev_uinput_get_devnode(uinput_); }
    // The report event ends the packet; without it the kernel would hold the key back from
    // readers.
    void key(std::uint16_t code, int value) {
        libevdev_uinput_write_event(uinput_, EV_KEY, code, value);
        libevdev_uinput_write_event(uinput_, EV_SYN, SYN_REPORT, 0);
    }

private:
    UinputKeyboard(libevdev* device, libevdev_uinput* uinput) : device_(device), uinput_(uinput) {}
    libevdev* device_;
    libevdev_uinput* uinput_;
};

class EvdevLiveTest : public ::testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running.
    void SetUp() override {
        if (::access("/dev/uinput", W_OK) != 0) {
            GTEST_SKIP() << "/dev/uinput is not writable here (" << std::strerror(errno)
                         << "): no virtual keyboard can be made";
        }
    }

    // Only the keys the test presses: a real keyboard may be typed on meanwhile.
    std::unique_ptr<KeyEventTap> tapOn(EvdevKeyEventSource& source) {
        // Codes 63, 105 and 56 are what fn, F13 and the left Shift arrive as. The text is built as
        // describe joins a list, so it can be compared in one piece.
        auto tap = source.createTap(
            keymask::keyDown | keymask::keyUp | keymask::flagsChanged, [this](const KeyEvent& event) {
                if (event.keyCode == 63 || event.keyCode == 105 || event.keyCode == 56) {
                    seen += (seen.empty() ? "" : ", ") + describe(event);
                }
            });
        if (tap) {
            tap->setEnabled(true);
        }
        return tap;
    }
    bool isRead(const EvdevKeyEventSource& source, const std::string& node) const {
        const auto nodes = source.keyboardNodes();
        return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
    }

    std::string seen;
};

TEST_F(EvdevLiveTest, AVirtualKeyboardIsReadWithFnAndWithoutRepeats) {
    auto keyboard = UinputKeyboard::create("talvex test keyboard", true);
    ASSERT_TRUE(keyboard);
    EvdevKeyEventSource source;
    auto tap = tapOn(source);
    ASSERT_TRUE(tap && tap->isEnabled());
    ASSERT_TRUE(isRead(source, keyboard->node()));
    EXPECT_TRUE(source.canObserveFnKey());

    keyboard->key(KEY_FN, 1);
    keyboard->key(KEY_F13, 1);
    // The repeat must leave no trace: the expected text has a single "down 105" between the fn
    // changes.
    keyboard->key(KEY_F13, 2);
    keyboard->key(KEY_F13, 0);
    keyboard->key(KEY_FN, 0);
    const std::string expected = "flags 63 fn, down 105 fn, up 105 fn, flags 63";
    EXPECT_TRUE(waitUntil([&] { return seen == expected; })) << seen;
}

TEST_F(EvdevLiveTest, AKeyboardPluggedInIsReadAndItsRemovalReleasesItsShift) {
    // Without udev the second keyboard would never be announced, and the wait for it would fail
    // for a reason outside the source.
    if (::access("/run/udev/control", F_OK) != 0) {
        GTEST_SKIP() << "udev is not running here: no hot-plug notices";
    }
    // Ensures one readable keyboard on any machine, so the tap can be made and stays enabled after
    // the second keyboard is gone.
    auto first = UinputKeyboard::create("talvex test keyboard", false);
    ASSERT_TRUE(first);
    EvdevKeyEventSource source;
    auto tap = tapOn(source);
    ASSERT_TRUE(tap && tap->isEnabled());

    auto second = UinputKeyboard::create("talvex test keyboard 2", false);
    ASSERT_TRUE(second);
    // Copied now, because the path is still needed after the keyboard is destroyed.
    const std::string node = second->node();
    // Shift must wait until the source reads the node. Pressed earlier, it could be taken as
    // already held on opening and bring no event.
    ASSERT_TRUE(waitUntil([&] { return isRead(source, node); }));
    second->key(KEY_LEFTSHIFT, 1);
    ASSERT_TRUE(waitUntil([&] { return seen == "flags 56 shift"; })) << seen;
    // Removed with Shift still down, so the release has to come without a key event from the test.
    second.reset();
    EXPECT_TRUE(waitUntil([&] { return seen == "flags 56 shift, flags 56"; })) << seen;
    EXPECT_FALSE(isRead(source, node));
    EXPECT_TRUE(tap->isEnabled());
}

} // namespace
} // namespace talvex::evdev
