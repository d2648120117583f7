#pragma once

namespace talvex {

// SIGTERM, SIGINT and SIGHUP end the program the way Quit does: the event loop returns and everything is
// torn down in order (exchanges in flight aborted, the clipboard handed to a clipboard manager). A second
// signal while that runs ends the process at once. Call once, on the main thread, with a Qt application.
void quitOnTerminationSignals();

} // namespace talvex
