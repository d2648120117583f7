#pragma once

#include "ports/Accessibility.h"

namespace talvex::atspi {

// Accessibility writes through AT-SPI (libatspi). There is no system-wide focused element on AT-SPI: the
// focused element is found by walking the active window of the frontmost application for the FOCUSED
// state, leaving out subtrees that are not showing and containers that manage their own descendants
// (lists and tables with thousands of rows).
//
// "Selected text" replaces the selection or inserts at the caret; "value" sets the whole text. Both
// refuse read-only elements and count a call that changed nothing as refused (the text is read back).
// A write the target took stays done when the target is then too slow to answer the read-back: it counts
// as written (the caller must not write the text again some other way), and the selection it could not
// see replaced is left as it is.
// Lengths and offsets are in the target's own units: UTF-16 code units for Qt, characters elsewhere (with
// the inserted length in UTF-8 bytes, as ATK takes it).
//
// Bounded: each call waits at most `callTimeoutMs`; one call that runs into that bound marks the target
// as hung and every later call of the same write fails at once; the whole write, from finding the focused
// element on, stops after `budgetMs`. Never asks this process, whose own accessibility bridge would have
// to answer on the thread that is waiting. Main thread only.
class AtspiAccessibility : public Accessibility {
public:
    struct Limits {
        int callTimeoutMs = 250;
        int budgetMs = 1000;
        int maxWalkedElements = 2000;
    };

    AtspiAccessibility();
    explicit AtspiAccessibility(Limits limits);

    // Nothing at once when there is no accessibility bus or the application does not expose itself.
    std::shared_ptr<AccessibleElement> focusedElement(qint64 applicationPid) override;

    // Whether libatspi could reach the accessibility bus (tried once, on first use).
    bool isAvailable();

private:
    Limits limits_;
    int initState_ = 0; // 0 not tried, 1 available, -1 unavailable
};

} // namespace talvex::atspi
