#include "platform/linux/uinput/UinputKeystrokePoster.h"
#include "models/EvdevKeyMap.h"
#include "models/HotKey.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <libevdev/libevdev.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace talvex::uinput {
namespace {

// The kernel drops, without a word, the events of a key the device did not announce: every key the
// poster can post must be among the device's keys.
TEST(UinputKeystrokePosterTest, DeviceAnnouncesEveryKeyThePosterCanPost) {
    const std::vector<std::uint16_t> keys = UinputKeystrokePoster::deviceKeys();
    const auto announced = [&](std::uint32_t code) {
        return std::binary_search(keys.begin(), keys.end(), code);
    };
    for (const EvdevKeyMap::Entry& entry : EvdevKeyMap::entries()) {
        const std::optional<std::uint32_t> posted = EvdevKeyMap::evdevCode(entry.macKeyCode);
        ASSERT_TRUE(posted.has_value());
        EXPECT_TRUE(announced(*posted)) << "evdev key " << *posted;
    }
    for (const std::uint16_t modifier : EvdevKeyStrokes::modifierCodes()) {
        EXPECT_TRUE(announced(modifier)) << "modifier key " << modifier;
    }
}

TEST(UinputKeystrokePosterTest, NoPosterWithoutAWritableNode) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QByteArray missing = QFile::encodeName(folder.filePath(QStringLiteral("uinput")));
    EXPECT_FALSE(UinputKeystrokePoster::isWritable(missing));
    EXPECT_EQ(UinputKeystrokePoster::create(missing), nullptr);
}

// The device read back through its event node, grabbed so that no compositor or console on this machine
// acts on the keys.
TEST(UinputKeystrokePosterTest, PasteChordIsReadBackFromTheDevice) {
    if (!UinputKeystrokePoster::isWritable()) {
        GTEST_SKIP() << UinputKeystrokePoster::defaultPath << " is not writable here ("
                     << std::strerror(errno) << "): no virtual keyboard can be made";
    }
    auto poster = UinputKeystrokePoster::create();
    ASSERT_NE(poster, nullptr);
    const QByteArray node = poster->deviceNode();
    ASSERT_FALSE(node.isEmpty());
    int fd = -1;
    // udev gives the node its group and mode a moment after it appears.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        fd = ::open(node.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0;
    })) << node.constData();
    libevdev* reader = nullptr;
    ASSERT_EQ(libevdev_new_from_fd(fd, &reader), 0);
    ASSERT_EQ(libevdev_grab(reader, LIBEVDEV_GRAB), 0);
    EXPECT_STREQ(libevdev_get_name(reader), UinputKeystrokePoster::deviceName);
    EXPECT_TRUE(libevdev_has_event_code(reader, EV_KEY, KEY_V));
    EXPECT_FALSE(libevdev_has_event_type(reader, EV_REP));

    ASSERT_TRUE(poster->postKey(keycodes::v, eventflags::control, true).ok());
    ASSERT_TRUE(poster->postKey(keycodes::v, eventflags::control, false).ok());

    std::vector<std::pair<std::uint16_t, int>> keys;
    const std::vector<std::pair<std::uint16_t, int>> expected = {
        {KEY_LEFTCTRL, 1}, {KEY_V, 1}, {KEY_V, 0}, {KEY_LEFTCTRL, 0}};
    EXPECT_TRUE(testsupport::waitUntil([&] {
        input_event event{};
        while (libevdev_next_event(reader, LIBEVDEV_READ_FLAG_NORMAL, &event) ==
               LIBEVDEV_READ_STATUS_SUCCESS) {
            if (event.type == EV_KEY) {
                keys.emplace_back(event.code, event.value);
            }
        }
        return keys.size() >= expected.size();
    }));
    EXPECT_EQ(keys, expected);
    libevdev_grab(reader, LIBEVDEV_UNGRAB);
    libevdev_free(reader);
    ::close(fd);
}

} // namespace
} // namespace talvex::uinput
