#pragma once

#include "ports/Clipboard.h"

#include <QByteArray>

namespace talvex::x11 {

// Reads a selection another program owns: every target it lists, the text first, each answer within the
// bounds of `limits` and all of them within its memory bound; large data comes in by INCR. Each read has
// a connection and window of its own, so that no late answer of a hung owner can reach a later read.
// Incomplete when the owner did not hand over everything in time. Safe on any thread.
ClipboardContents readSelection(const QByteArray& displayName, Clipboard::Selection selection,
                                const ClipboardReadLimits& limits);

} // namespace talvex::x11
