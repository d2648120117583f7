#pragma once

// The program's command line: --help and --version, answered before the window system is touched, so they
// work without a display.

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
    enum class Action { run, help, version, fail };
    Action action = Action::run;
    QString text; // help or version for the standard output, the mistake for the standard error
};

// What `arguments` (the program's name first) ask for.
Outcome evaluate(const QStringList& arguments, Stage stage);

// Prints what `evaluate` says; the exit code when the program ends here.
std::optional<int> answer(const QStringList& arguments, Stage stage);
// For main(), before the application object: decodes argv as Qt will.
std::optional<int> answerBeforeApplication(int argc, char* argv[]);

} // namespace talvex::commandline
