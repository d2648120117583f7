#pragma once

#include "models/DictationError.h"

#include <QList>
#include <QString>

#include <memory>

namespace talvex {

// An element of another application's accessibility tree (AT-SPI on Linux). Every call is bounded by
// a short time-out and reports failure rather than hanging.
class AccessibleElement {
public:
    virtual ~AccessibleElement() = default;
    // Replaces the selection, or inserts at the caret. A success only when the text really changed: a
    // write the element refused or ignored is an error.
    virtual Result<void> setSelectedText(const QString& text) = 0;
    // Replaces the whole text. A success only when the text really changed.
    virtual Result<void> setValue(const QString& text) = 0;
    // The element's current text; an error when it has no text interface or did not answer.
    virtual Result<QString> text() = 0;
    // An error when the children cannot be read.
    virtual Result<QList<std::shared_ptr<AccessibleElement>>> children() = 0;
};

class Accessibility {
public:
    virtual ~Accessibility() = default;
    // The element that has the keyboard focus in the active application, which `applicationPid` names
    // when it is known (0 otherwise). Nothing when there is none, no accessibility bus, or the application
    // does not expose itself. Never this program's own elements.
    virtual std::shared_ptr<AccessibleElement> focusedElement(qint64 applicationPid) = 0;
};

} // namespace talvex
