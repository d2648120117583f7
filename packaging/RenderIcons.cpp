// Writes the application icon as an installation needs it, drawn by the same code the program draws its
// window icon with: <out>/<n>x<n>/apps/<id>.png for each size and <out>/scalable/apps/<id>.svg.
//
//     talvex-render-icons OUT_DIR ICON_NAME

#include "ui/tray/TrayIcons.h"

#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QSvgGenerator>

#include <cstdio>

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fputs("usage: talvex-render-icons OUT_DIR ICON_NAME\n", stderr);
        return 2;
    }
    // Rendering needs no screen; this also runs on build machines without one.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QDir out(QFile::decodeName(argv[1]));
    const QString name = QFile::decodeName(argv[2]);

    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QString folder = QStringLiteral("%1x%1/apps").arg(size);
        const QString file = out.filePath(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
        if (!out.mkpath(folder) || !talvex::trayicons::applicationIconImage(size).save(file, "PNG")) {
            std::fprintf(stderr, "talvex-render-icons: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }

    // The vector form replays the 256-pixel drawing into an SVG document of the same size.
    const QString folder = QStringLiteral("scalable/apps");
    const QString file = out.filePath(folder + QLatin1Char('/') + name + QStringLiteral(".svg"));
    if (!out.mkpath(folder)) {
        std::fprintf(stderr, "talvex-render-icons: cannot create %s\n", qPrintable(out.filePath(folder)));
        return 1;
    }
    QSvgGenerator svg;
    svg.setFileName(file);
    svg.setSize(QSize(256, 256));
    svg.setViewBox(QRect(0, 0, 256, 256));
    svg.setTitle(QStringLiteral("TalvexVoice"));
    {
        QPainter painter;
        if (!painter.begin(&svg)) {
            std::fprintf(stderr, "talvex-render-icons: cannot write %s\n", qPrintable(file));
            return 1;
        }
        talvex::trayicons::paintApplicationIcon(painter, 256);
    }
    return QFileInfo(file).size() > 0 ? 0 : 1;
}
