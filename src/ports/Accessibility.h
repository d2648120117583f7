#pragma once

#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace talvex {

// An element of another application's accessibility tree (AT-SPI on Linux). Every call is bounded by
// a short time-out and reports failure rather than hanging.
class AccessibleElement {
public:
    virtual ~AccessibleElement() = default;
    // Replaces the selection, or inserts at the caret. True only when the text really changed.
    virtual bool setSelectedText(const QString& text) = 0;
    // Replaces the whole text. True only when the text really changed.
    virtual bool setValue(const QString& text) = 0;
    // The element's current text; nothing when it has no text interface.
    virtual std::optional<QString> text() = 0;
    // Nothing when the children cannot be read.
    virtual std::optional<QList<std::shared_ptr<AccessibleElement>>> children() = 0;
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
