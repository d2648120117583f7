// A GoogleTest main for the tests that run in the headless sway session: the Qt platform is Wayland, so
// the program sees what it would see on a Wayland desktop. Exits 77 (skipped) where that cannot be had.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLibraryInfo>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "skipped: no Wayland compositor (WAYLAND_DISPLAY is not set)\n");
        return 77;
    }
    // Without the plugin Qt would abort; a machine without qt6-wayland cannot run these tests.
    const QDir platforms(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms"));
    if (platforms.entryList({QStringLiteral("libqwayland-generic*")}).isEmpty()) {
        std::fprintf(stderr, "skipped: Qt's Wayland platform plugin is missing (package qt6-wayland)\n");
        return 77;
    }
    qputenv("QT_QPA_PLATFORM", "wayland");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
