// The TalvexVoice program: one instance per session, living in the system tray.

#include "app/CommandLine.h"
#include "app/WindowPlatformChoice.h"
#include "main/LinuxComposition.h"
#include "models/ApplicationId.h"
#include "services/cloud/HttpSession.h"
#include "ui/settings/AppRelaunch.h"
#include "ui/tray/AppDelegate.h"
#include "ui/tray/QuitSignals.h"
#include "ui/tray/SingleInstance.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    if (const auto exitCode = talvex::commandline::answerBeforeApplication(argc, argv)) {
        return *exitCode; // --help or --version, answered without a display
    }
    // A copy started by the settings window's restart waits for its predecessor to be gone (ending it if it
    // outstays the bound), so the single-instance check below does not hand over to the instance that is
    // quitting.
    const bool relaunched = talvex::relaunch::waitForPredecessor();

    if (const auto platform = talvex::windowPlatformFor(talvex::SessionFacts::fromEnvironment(),
                                                        qEnvironmentVariable("QT_QPA_PLATFORM"))) {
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
    QObject::connect(&instance, &talvex::SingleInstance::reopenRequested, &delegate,
                     &talvex::AppDelegate::reopen);
    // Quit (popover, tray menu, a termination signal) first ends every exchange in flight: a worker that
    // is still uploading would otherwise hold up the model's teardown until the upload ends.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, [] { talvex::HttpSession::abortAll(); });
    talvex::quitOnTerminationSignals();
    delegate.applicationDidFinishLaunching();
    return QApplication::exec();
}
