#pragma once

// The program's command line: --help, --version and --diagnose, answered before the window system is
// touched, so they work without a display; --verbose for the log.

#include <QString>
#include <QStringList>

#include <optional>

namespace talvex::commandline {

enum class Stage {
    // Before the application object exists: Qt's own options (-platform, -display, ...) are still in the
    // list, so options that are not ours are passed over.
    beforeApplication,
    // After it: Qt has taken its own options out, so whatever is left and not ours is a mistake.
    afterApplication,
};

struct Outcome {
    enum class Action { run, help, version, diagnose, fail };
    Action action = Action::run;
    QString text;         // help or version for the standard output, the mistake for the standard error
    bool verbose = false; // --verbose: the log's info and debug lines too
};

// What `arguments` (the program's name first) ask for.
Outcome evaluate(const QStringList& arguments, Stage stage);

// Prints what `evaluate` says; the exit code when the program ends here (not for run and diagnose, which
// main() carries out).
std::optional<int> answer(const QStringList& arguments, Stage stage);
// For main(), before the application object: argv decoded as Qt will.
QStringList argumentsOf(int argc, char* argv[]);

} // namespace talvex::commandline
