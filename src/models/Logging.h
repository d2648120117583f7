#pragma once

// The program's log, one category per area. Warnings and errors are on by default and go to the standard
// error, which journald keeps when the desktop starts the program; --verbose adds the decisions and stages
// (info and debug); QT_LOGGING_RULES overrides both, as in any Qt program.
//
// Never logged, at any level: an API key, a transcript or any dictated text, clipboard contents, the
// vocabulary. Log what happened and why (names, codes, sizes, durations), never what the user said.

#include <QLoggingCategory>

namespace talvex {

Q_DECLARE_LOGGING_CATEGORY(lcShortcut)      // talvex.shortcut: shortcut backends and the portal behind them
Q_DECLARE_LOGGING_CATEGORY(lcKeys)          // talvex.keys: key posting
Q_DECLARE_LOGGING_CATEGORY(lcClipboard)     // talvex.clipboard
Q_DECLARE_LOGGING_CATEGORY(lcAccessibility) // talvex.accessibility: AT-SPI
Q_DECLARE_LOGGING_CATEGORY(lcWorkspace)     // talvex.workspace: the frontmost application
Q_DECLARE_LOGGING_CATEGORY(lcAudio)         // talvex.audio
Q_DECLARE_LOGGING_CATEGORY(lcCloud)         // talvex.cloud: transcription and post-processing requests
Q_DECLARE_LOGGING_CATEGORY(lcKeyring)       // talvex.keyring: the Secret Service and the settings file
Q_DECLARE_LOGGING_CATEGORY(lcDictation)     // talvex.dictation: each dictation's stages
Q_DECLARE_LOGGING_CATEGORY(lcUi)            // talvex.ui: tray, windows, notifications
Q_DECLARE_LOGGING_CATEGORY(lcSession)       // talvex.session: the session, the Qt platform, start and quit

namespace logging {

// Turns on every category's info and debug lines (--verbose). QT_LOGGING_RULES still wins.
void enableVerbose();

} // namespace logging

} // namespace talvex
