#include "models/Logging.h"

namespace talvex {

Q_LOGGING_CATEGORY(lcShortcut, "talvex.shortcut", QtWarningMsg)
Q_LOGGING_CATEGORY(lcKeys, "talvex.keys", QtWarningMsg)
Q_LOGGING_CATEGORY(lcClipboard, "talvex.clipboard", QtWarningMsg)
Q_LOGGING_CATEGORY(lcAccessibility, "talvex.accessibility", QtWarningMsg)
Q_LOGGING_CATEGORY(lcWorkspace, "talvex.workspace", QtWarningMsg)
Q_LOGGING_CATEGORY(lcAudio, "talvex.audio", QtWarningMsg)
Q_LOGGING_CATEGORY(lcCloud, "talvex.cloud", QtWarningMsg)
Q_LOGGING_CATEGORY(lcKeyring, "talvex.keyring", QtWarningMsg)
Q_LOGGING_CATEGORY(lcDictation, "talvex.dictation", QtWarningMsg)
Q_LOGGING_CATEGORY(lcUi, "talvex.ui", QtWarningMsg)
Q_LOGGING_CATEGORY(lcSession, "talvex.session", QtWarningMsg)

namespace logging {

void enableVerbose() {
    // Rules set here come before QT_LOGGING_CONF and QT_LOGGING_RULES, so the user's own rules still win.
    QLoggingCategory::setFilterRules(QStringLiteral("talvex.*.debug=true\ntalvex.*.info=true"));
}

} // namespace logging

} // namespace talvex
