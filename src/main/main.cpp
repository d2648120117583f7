// The TalvexVoice program: one instance per session, living in the system tray.

#include "BuildConfig.h"
#include "app/BackendChoice.h"
#include "app/CommandLine.h"
#include "app/WindowPlatformChoice.h"
#include "main/Diagnosis.h"
#include "main/LinuxComposition.h"
#include "models/ApplicationId.h"
#include "models/Logging.h"
#include "platform/linux/desktop/DesktopNotifier.h"
#include "services/cloud/HttpSession.h"
#include "ui/settings/AppRelaunch.h"
#include "ui/tray/AppDelegate.h"
#include "ui/tray/QuitSignals.h"
#include "ui/tray/SingleInstance.h"

#include <QApplication>

namespace {

void logStart(const talvex::SessionFacts& session) {
    using talvex::lcSession;
    qCInfo(lcSession,
           "TalvexVoice %s, Qt %s; session type '%s', desktop '%s', WAYLAND_DISPLAY '%s', DISPLAY '%s'",
           talvex::buildconfig::version, qVersion(), qPrintable(session.sessionType),
           qPrintable(qEnvironmentVariable("XDG_CURRENT_DESKTOP")), qPrintable(session.waylandDisplay),
           qPrintable(session.x11Display));
    talvex::BackendSettings settings;
    settings.requestedQtPlatform = qEnvironmentVariable("QT_QPA_PLATFORM");
    const auto windows = talvex::backends::chooseWindows(session, settings);
    qCInfo(lcSession, "windows: %s (%s)", qPrintable(talvex::backends::name(windows.first().backend)),
           qPrintable(windows.first().reason));
}

} // namespace

int main(int argc, char* argv[]) {
    const QStringList arguments = talvex::commandline::argumentsOf(argc, argv);
    const talvex::commandline::Outcome early =
        talvex::commandline::evaluate(arguments, talvex::commandline::Stage::beforeApplication);
    if (early.verbose) {
        talvex::logging::enableVerbose();
    }
    if (early.action == talvex::commandline::Outcome::Action::diagnose) {
        return talvex::diagnosis::run(argc, argv); // no display needed: no QApplication
    }
    if (const auto exitCode =
            talvex::commandline::answer(arguments, talvex::commandline::Stage::beforeApplication)) {
        return *exitCode; // --help or --version, answered without a display
    }
    // A copy started by the settings window's restart waits for its predecessor to be gone (ending it if it
    // outstays the bound), so the single-instance check below does not hand over to the instance that is
    // quitting.
    const bool relaunched = talvex::relaunch::waitForPredecessor();

    const talvex::SessionFacts session = talvex::SessionFacts::fromEnvironment();
    logStart(session);
    if (const auto platform = talvex::windowPlatformFor(session, qEnvironmentVariable("QT_QPA_PLATFORM"))) {
        qputenv("QT_QPA_PLATFORM", platform->toUtf8());
    }
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("TalvexVoice"));
    QApplication::setApplicationName(QStringLiteral("TalvexVoice"));
    QGuiApplication::setDesktopFileName(QString::fromLatin1(talvex::applicationId));
    if (const auto exitCode = talvex::commandline::answer(QApplication::arguments(),
                                                          talvex::commandline::Stage::afterApplication)) {
        return *exitCode;
    }
    // Closing the settings window never ends the program; only Quit does.
    QApplication::setQuitOnLastWindowClosed(false);

    talvex::SingleInstance instance;
    const auto role = relaunched ? instance.claimAfterPredecessor() : instance.claim();
    if (role == talvex::SingleInstance::Role::secondary) {
        return 0; // the running instance shows its settings window
    }

    talvex::AppDelegate delegate(talvex::makeLinuxDependencies());
    // Problems reach the user also where no tray icon shows (stock GNOME), and so does the first start's
    // "ready", which the tray would otherwise carry.
    auto notifier = std::make_shared<talvex::DesktopNotifier>();
    delegate.setProblemNotifier(notifier);
    delegate.setNotifier([notifier](const QString& title, const QString& body) {
        notifier->show(QStringLiteral("ready"), title, body, {});
    });
    QObject::connect(&instance, &talvex::SingleInstance::reopenRequested, &delegate,
                     &talvex::AppDelegate::reopen);
    // Quit (popover, tray menu, a termination signal) first ends every exchange in flight: a worker that
    // is still uploading would otherwise hold up the model's teardown until the upload ends.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { talvex::HttpSession::abortAll(); });
    talvex::quitOnTerminationSignals();
    delegate.applicationDidFinishLaunching();
    return QApplication::exec();
}
