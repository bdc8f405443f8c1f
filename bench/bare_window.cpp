// The floor for every ratio the benchmark prints: a Qt Widgets window of the
// client's size with nothing in it. Width and height may be given so that it
// matches the client's window exactly.

#include <QApplication>
#include <QWidget>

#include <cstdlib>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    int width = 320;
    int height = 235;
    if (argc == 3) {
        width = std::atoi(argv[1]);
        height = std::atoi(argv[2]);
    }
    QWidget window;
    window.setWindowTitle(QStringLiteral("Vantrel - 스트리머"));
    window.setFixedSize(width, height);
    window.show();
    return app.exec();
}
