#pragma once

#include "ports/Workspace.h"

#include <optional>

namespace talvex::fakes {

// The frontmost application is whatever the test says it is.
class FakeWorkspace : public Workspace {
public:
    std::optional<FrontmostApplication> app;
    std::optional<FrontmostApplication> frontmostApplication() override { return app; }
};

} // namespace talvex::fakes
