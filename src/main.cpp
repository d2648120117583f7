#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("TalvexVoice"));
    QApplication::setApplicationName(QStringLiteral("TalvexVoice"));
    QApplication::setQuitOnLastWindowClosed(false);
    return QApplication::exec();
}
