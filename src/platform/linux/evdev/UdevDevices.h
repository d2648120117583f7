#pragma once

#include "platform/linux/evdev/EvdevDevices.h"

#include <QObject>

struct udev;
struct udev_monitor;
class QSocketNotifier;

namespace talvex::evdev {

// The system's event devices: nodes from udev (the /dev/input folder when udev cannot be asked), hot-plug
// from a udev monitor watched by the Qt event loop, devices read through libevdev. Main thread only.
class UdevDevices : public QObject, public EvdevDevices {
public:
    explicit UdevDevices(QObject* parent = nullptr);
    ~UdevDevices() override;

    std::vector<std::string> nodes() override;
    Opened open(const std::string& node) override;
    bool watch(Watcher watcher) override;
    void unwatch() override;

private:
    void receive();

    struct udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    QSocketNotifier* notifier_ = nullptr;
    Watcher watcher_;
};

} // namespace talvex::evdev
