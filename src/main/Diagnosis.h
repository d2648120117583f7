#pragma once

// talvexvoice --diagnose: probes the session and prints the report of app/DiagnosisReport. Makes no
// window-system application object (so it works without a display) and changes nothing: no autostart
// entry, no keyring or settings writes, no recording.

namespace talvex::diagnosis {

// The exit code: 0 when dictation can work, 1 otherwise.
int run(int argc, char* argv[]);

} // namespace talvex::diagnosis
