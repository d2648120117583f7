#pragma once

#include "ports/KeyEventSource.h"

#include <memory>

namespace talvex {

class PortalShortcutSource;

// What the permission checks ask of a key source, answered for the portal, which observes no keys of its
// own: "input monitoring" means the shortcut can reach the program, that is, no binding has failed (the
// first registration finds out), and asking for it shows the desktop's dialog again. Main thread only.
class PortalListenAccess : public KeyEventSource {
public:
    explicit PortalListenAccess(std::shared_ptr<PortalShortcutSource> source) : source_(std::move(source)) {}

    // The portal delivers only its bound shortcuts: nothing to tap.
    std::unique_ptr<KeyEventTap> createTap(std::uint64_t, Callback) override { return nullptr; }
    bool hasListenAccess() override;
    void requestListenAccess() override;
    bool canObserveFnKey() const override { return false; }
    QString listenAccessGuidance() override;

private:
    std::shared_ptr<PortalShortcutSource> source_;
};

} // namespace talvex
