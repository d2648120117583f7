// A GoogleTest main for the virtual keyboard tests: the test's own windows are native Wayland windows in
// the headless sway session. Exits 77 (skipped) where that cannot be had.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLibraryInfo>

#include <cstdio>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "skipped: no Wayland compositor (WAYLAND_DISPLAY is not set)\n");
        return 77;
    }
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
