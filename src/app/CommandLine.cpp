/*
 * Turns the argument list into an Outcome and, through answer(), into printed text and an exit
 * code. evaluate() decides and prints nothing; answer() writes what was decided. Both take a
 * Stage, because the same arguments are read differently before and after Qt has removed its own
 * options. The order of the checks in evaluate() is the order of precedence: help, version,
 * diagnose, then a run or a mistake.
 */
#include "app/CommandLine.h"

#include "BuildConfig.h"
#include "models/ApplicationId.h"

#include <QCommandLineParser>
#include <QFile>

#include <cstdio>

namespace talvex::commandline {

namespace {

QString programName() {
    return QString::fromLatin1(executableName);
}

} // namespace

Outcome evaluate(const QStringList& arguments, Stage stage) {
    QCommandLineParser parser;
    // "-platform" is one of Qt's options, not the short options p, l, a, t, f, o, r and m.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(QStringLiteral(
        "Push-to-talk dictation: hold the shortcut, speak, and the text appears at the cursor.\n"
        "TalvexVoice lives in the system tray; starting it again while it runs opens its "
        "settings window."));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Displays this help."));
    const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Displays version information."));
    const QCommandLineOption diagnose(
        QStringLiteral("diagnose"),
        QStringLiteral(
            "Prints what the program finds in this session (backends, portal, tray, keyring, sound "
            "server, API host) for a bug report, and exits: 0 when dictation can work, 1 otherwise. "
            "Changes nothing; works without a display."));
    const QCommandLineOption verbose(
        QStringLiteral("verbose"),
        QStringLiteral("Logs each decision and each dictation's stages on the standard error, beside the "
                       "warnings logged anyway (never keys or dictated text)."));
    parser.addOption(help);
    parser.addOption(version);
    parser.addOption(diagnose);
    parser.addOption(verbose);

    // parse() only records a mistake, where process() would print it and exit, so the options it
    // did recognise can still be asked for below.
    const bool parsed = parser.parse(arguments);
    // Asking for help or the version wins over any mistake beside it, as it does in most programs.
    if (parser.isSet(help)) {
        QString text = parser.helpText();
        // The usage line names the program as it is installed, however it was started.
        const qsizetype end = text.indexOf(QLatin1Char('\n'));
        text.replace(0, end, QStringLiteral("Usage: %1 [options]").arg(programName()));
        return {Outcome::Action::help, text};
    }
    if (parser.isSet(version)) {
        return {Outcome::Action::version,
                QStringLiteral("TalvexVoice %1\n").arg(QString::fromLatin1(buildconfig::version))};
    }
    if (parser.isSet(diagnose)) {
        return {Outcome::Action::diagnose, {}, parser.isSet(verbose)};
    }
    // Neither an unknown option nor a stray word counts yet: "-platform xcb" leaves one of each
    // here, the unknown option "platform" and the positional argument "xcb".
    if (stage == Stage::beforeApplication) {
        return {Outcome::Action::run, {}, parser.isSet(verbose)};
    }
    QString mistake;
    if (!parsed) {
        mistake = parser.errorText();
    } else if (!parser.positionalArguments().isEmpty()) {
        mistake = QStringLiteral("Unexpected argument '%1'.").arg(parser.positionalArguments().constFirst());
    } else {
        return {Outcome::Action::run, {}, parser.isSet(verbose)};
    }
    // Both values go in with one arg() call, so a "%1" that the user typed and the mistake quotes
    // is not replaced in its turn.
    return {Outcome::Action::fail,
            QStringLiteral("%1: %2\nTry '%1 --help' for the options.\n").arg(programName(), mistake)};
}

std::optional<int> answer(const QStringList& arguments, Stage stage) {
    const Outcome outcome = evaluate(arguments, stage);
    if (outcome.action == Outcome::Action::run || outcome.action == Outcome::Action::diagnose) {
        return std::nullopt;
    }
    const QByteArray text = outcome.text.toLocal8Bit();
    // A mistake goes to the standard error with exit code 1; help and version were asked for, so
    // they go to the standard output, where they can be piped, and count as success.
    const bool failed = outcome.action == Outcome::Action::fail;
    std::FILE* stream = failed ? stderr : stdout;
    std::fwrite(text.constData(), 1, size_t(text.size()), stream);
    std::fflush(stream);
    return failed ? 1 : 0;
}

// The program's name in argv[0] stays in the list: QCommandLineParser::parse() takes the first
// element for it and reads options from the second on.
QStringList argumentsOf(int argc, char* argv[]) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.append(QFile::decodeName(argv[i]));
    }
    return arguments;
}

} // namespace talvex::commandline
