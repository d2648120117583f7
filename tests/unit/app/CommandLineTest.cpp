/*
 * Checks how evaluate() turns an argument list and a stage into an Outcome: an action, the text to
 * print and a verbose flag. A table of argument lists runs through one parameterised test, and two
 * plain tests cover what the table leaves out, the verbose flag and the complete version text. The
 * stage is part of the input because the same list can hold words meant for Qt early on and not
 * later, so the rows that expect a failure run with the later stage.
 */
#include "app/CommandLine.h"

#include "BuildConfig.h"

#include <gtest/gtest.h>

using namespace talvex::commandline;
using Action = Outcome::Action;

namespace {

struct Case {
    const char* name;
    QStringList arguments; // after the program's name
    Stage stage;
    Action action;
    const char* textHas; // a part of the printed text; empty: nothing printed
};

class CommandLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineTest, AnswersOrRuns) {
    const Case& c = GetParam();
    // evaluate() takes the list with the program's name in front, as main() receives it, so the
    // name is put before the row's own arguments.
    const Outcome outcome =
        evaluate(QStringList{QStringLiteral("/usr/bin/talvexvoice")} + c.arguments, c.stage);
    EXPECT_EQ(outcome.action, c.action);
    // An empty literal starts with its terminator, so this asks whether the row names a text at
    // all. Such a row needs its own branch: every string contains the empty one, and contains()
    // would pass whatever was printed.
    if (*c.textHas) {
        EXPECT_TRUE(outcome.text.contains(QString::fromUtf8(c.textHas))) << outcome.text.toStdString();
    } else {
        EXPECT_TRUE(outcome.text.isEmpty()) << outcome.text.toStdString();
    }
}

const auto before = Stage::beforeApplication;
const auto after = Stage::afterApplication;

// The last lambda makes test names out of the rows' names, so these must be unique and free of
// spaces and dashes.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTest,
    ::testing::Values(
        Case{"nothing", {}, before, Action::run, ""}, Case{"nothingAfter", {}, after, Action::run, ""},
        Case{"version", {QStringLiteral("--version")}, before, Action::version, "TalvexVoice "},
        Case{"shortVersion", {QStringLiteral("-v")}, before, Action::version, "TalvexVoice "},
        Case{"help", {QStringLiteral("--help")}, before, Action::help, "Usage: talvexvoice [options]\n"},
        Case{"helpListsVersion", {QStringLiteral("-h")}, before, Action::help, "--version"},
        Case{"helpListsDiagnose", {QStringLiteral("-h")}, before, Action::help, "--diagnose"},
        Case{"helpListsVerbose", {QStringLiteral("-h")}, before, Action::help, "--verbose"},
        // Decided before the application object, which would need a display.
        Case{"diagnose", {QStringLiteral("--diagnose")}, before, Action::diagnose, ""},
        Case{"diagnoseBesideQtOptions",
             {QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("--diagnose")},
             before,
             Action::diagnose,
             ""},
        Case{"verboseRuns", {QStringLiteral("--verbose")}, after, Action::run, ""},
        Case{"helpBesideAMistake",
             {QStringLiteral("--bogus"), QStringLiteral("--help")},
             after,
             Action::help,
             "Usage: talvexvoice"},
        // Qt's own options are still there before the application object takes them out; single-dash words
        // are not bundles of short options ("-reverse" holds a v, "-stylesheet" an h).
        Case{"qtPlatform",
             {QStringLiteral("-platform"), QStringLiteral("offscreen")},
             before,
             Action::run,
             ""},
        Case{"qtReverse", {QStringLiteral("-reverse")}, before, Action::run, ""},
        Case{"qtStylesheet",
             {QStringLiteral("-stylesheet"), QStringLiteral("a.qss")},
             before,
             Action::run,
             ""},
        Case{"versionBesideQtOptions",
             {QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("--version")},
             before,
             Action::version,
             "TalvexVoice "},
        Case{"unknownOption",
             {QStringLiteral("--bogus")},
             after,
             Action::fail,
             "talvexvoice: Unknown option 'bogus'.\nTry 'talvexvoice --help'"},
        Case{"stray",
             {QStringLiteral("notes.txt")},
             after,
             Action::fail,
             "talvexvoice: Unexpected argument 'notes.txt'."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLineVerbose, IsCarriedByEveryOutcomeThatGoesOn) {
    const QString program = QStringLiteral("talvexvoice");
    const QString verbose = QStringLiteral("--verbose");
    EXPECT_TRUE(evaluate({program, verbose}, Stage::beforeApplication).verbose);
    EXPECT_TRUE(evaluate({program, verbose}, Stage::afterApplication).verbose);
    // The flag has to survive beside another option that decides the action.
    EXPECT_TRUE(evaluate({program, QStringLiteral("--diagnose"), verbose}, Stage::beforeApplication).verbose);
    EXPECT_FALSE(evaluate({program}, Stage::afterApplication).verbose);
}

TEST(CommandLineVersion, IsTheBuiltVersion) {
    const Outcome outcome =
        evaluate({QStringLiteral("talvexvoice"), QStringLiteral("--version")}, Stage::beforeApplication);
    // The table only looks for the name and a space; here the whole text counts, newline included.
    EXPECT_EQ(outcome.text,
              QStringLiteral("TalvexVoice %1\n").arg(QLatin1String(talvex::buildconfig::version)));
    // With an empty version both sides of the comparison above would hold just the name, a space
    // and a newline, and still be equal.
    EXPECT_FALSE(QString::fromLatin1(talvex::buildconfig::version).isEmpty());
}

} // namespace
