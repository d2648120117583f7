// The TalvexVoice program: one instance per session, living in the system tray.

#include "ui/composition/LinuxComposition.h"
#include "ui/settings/AppRelaunch.h"
#include "ui/tray/AppDelegate.h"
#include "ui/tray/SingleInstance.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    // A copy started by the settings window's restart waits for its predecessor to be gone, so the
    // single-instance check below does not hand over to the instance that is quitting.
    talvex::relaunch::waitForPredecessor();

    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("TalvexVoice"));
    QApplication::setApplicationName(QStringLiteral("TalvexVoice"));
    QGuiApplication::setDesktopFileName(QStringLiteral("talvexvoice"));
    // Closing the settings window never ends the program; only Quit does.
    QApplication::setQuitOnLastWindowClosed(false);

    talvex::SingleInstance instance;
    if (instance.claim() == talvex::SingleInstance::Role::secondary) {
        return 0; // the running instance shows its settings window
    }

    talvex::AppDelegate delegate(talvex::makeLinuxDependencies());
    QObject::connect(&instance, &talvex::SingleInstance::reopenRequested, &delegate,
                     &talvex::AppDelegate::reopen);
    delegate.applicationDidFinishLaunching();
    return QApplication::exec();
}
