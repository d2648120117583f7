#pragma once

#include "platform/linux/evdev/EvdevDevices.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <memory>
#include <set>
#include <unistd.h>

namespace talvex::evdev::testing {

// A device node of the fake system: what it can send, what it holds as it is opened, whether it may be
// opened at all, and, while it is open, the pipe its events travel through (so the source's socket
// notifier sees them as it would a real device's).
struct FakeNode {
    std::string name;
    std::set<std::uint16_t> keys;
    std::vector<std::uint16_t> keysDown;
    int openError = 0;

    int writeFd = -1;
    int opens = 0;
    std::size_t sent = 0;
    std::size_t consumed = 0;

    bool isOpen() const { return writeFd >= 0; }
    void closePipe() {
        if (writeFd >= 0) {
            ::close(writeFd);
            writeFd = -1;
        }
    }
};

class FakeEvdevDevice : public EvdevDevice {
public:
    FakeEvdevDevice(std::shared_ptr<FakeNode> node, int readFd)
        : node_(std::move(node)), readFd_(readFd), writeFd_(node_->writeFd) {}
    ~FakeEvdevDevice() override {
        ::close(readFd_);
        if (node_->writeFd == writeFd_) {
            node_->closePipe();
        }
    }
    FakeEvdevDevice(const FakeEvdevDevice&) = delete;
    FakeEvdevDevice& operator=(const FakeEvdevDevice&) = delete;

    std::string name() const override { return node_->name; }
    bool hasKey(std::uint16_t code) const override { return node_->keys.count(code) > 0; }
    std::vector<std::uint16_t> keysDown() const override { return node_->keysDown; }
    int fileDescriptor() const override { return readFd_; }

    ReadResult read(std::vector<input_event>& events, std::size_t limit) override {
        while (events.size() < limit) {
            input_event event{};
            const ssize_t count = ::read(readFd_, &event, sizeof event); // pipe writes of one event are whole
            if (count == static_cast<ssize_t>(sizeof event)) {
                events.push_back(event);
                ++node_->consumed;
            } else if (count == 0) {
                return ReadResult::gone; // the node was pulled out: every writer is gone
            } else if (errno == EAGAIN) {
                return ReadResult::drained;
            } else if (errno != EINTR) {
                return ReadResult::gone;
            }
        }
        return ReadResult::more;
    }

private:
    std::shared_ptr<FakeNode> node_;
    int readFd_;
    int writeFd_;
};

// The fake system: nodes come and go as the test says, hot-plug notices go to the watcher at once.
class FakeEvdevDevices : public EvdevDevices {
public:
    bool canWatch = true;
    bool watching() const { return static_cast<bool>(watcher_); }

    std::vector<std::string> nodes() override {
        std::vector<std::string> present;
        for (const auto& [path, node] : nodes_) {
            present.push_back(path);
        }
        return present;
    }

    Opened open(const std::string& path) override {
        const auto found = nodes_.find(path);
        if (found == nodes_.end()) {
            return {nullptr, ENOENT};
        }
        FakeNode& node = *found->second;
        if (node.openError) {
            return {nullptr, node.openError};
        }
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
            return {nullptr, errno};
        }
        node.closePipe(); // one open device per node is all the tests need
        node.writeFd = fds[1];
        ++node.opens;
        return {std::make_unique<FakeEvdevDevice>(found->second, fds[0]), 0};
    }

    bool watch(Watcher watcher) override {
        if (!canWatch) {
            return false;
        }
        watcher_ = std::move(watcher);
        return true;
    }
    void unwatch() override { watcher_ = nullptr; }

    // A node that is there from the start, or plugged in now (the watcher hears of it).
    std::shared_ptr<FakeNode> plug(const std::string& path, FakeNode node) {
        auto shared = std::make_shared<FakeNode>(std::move(node));
        nodes_[path] = shared;
        notify(path, true);
        return shared;
    }
    // The node goes away: an open device reads its end, and then the watcher hears of it (unless `quietly`,
    // as when the notice has not come yet).
    void unplug(const std::string& path, bool quietly = false) {
        const auto found = nodes_.find(path);
        if (found == nodes_.end()) {
            return;
        }
        found->second->closePipe();
        nodes_.erase(found);
        if (!quietly) {
            notify(path, false);
        }
    }
    // A hot-plug notice alone, as when udev tells of a node twice.
    void announce(const std::string& path, bool added) { notify(path, added); }
    // False when the node is not open (the event goes nowhere).
    bool send(const std::string& path, const input_event& event) {
        const auto found = nodes_.find(path);
        if (found == nodes_.end() || !found->second->isOpen()) {
            return false;
        }
        if (::write(found->second->writeFd, &event, sizeof event) != static_cast<ssize_t>(sizeof event)) {
            return false;
        }
        ++found->second->sent;
        return true;
    }
    std::shared_ptr<FakeNode> node(const std::string& path) const {
        const auto found = nodes_.find(path);
        return found == nodes_.end() ? nullptr : found->second;
    }

private:
    void notify(const std::string& path, bool added) {
        if (const Watcher watcher = watcher_) {
            watcher(path, added);
        }
    }

    std::map<std::string, std::shared_ptr<FakeNode>> nodes_;
    Watcher watcher_;
};

// Device profiles.
inline FakeNode keyboardNode(bool withFn = false) {
    FakeNode node{"keyboard", {}, {}, 0};
    for (std::uint16_t code = KEY_ESC; code <= KEY_MICMUTE; ++code) {
        node.keys.insert(code);
    }
    if (withFn) {
        node.keys.insert(KEY_FN);
    }
    return node;
}
inline FakeNode mouseNode() {
    return {"mouse", {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA}, {}, 0};
}
inline FakeNode powerButtonNode() {
    return {"power button", {KEY_POWER}, {}, 0};
}

} // namespace talvex::evdev::testing
