// SPDX-License-Identifier: Apache-2.0
// The floor for every ratio the benchmark prints: a Qt Widgets window of the
// client's size with nothing in it. Width and height may be given so that it
// matches the client's window exactly. With a third argument "text" it shows
// one line of Korean, which takes in what any window with Korean text loads
// (fontconfig, a CJK font, text shaping): a second, fairer floor.

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    int width = 320;
    int height = 235;
    if (argc >= 3) {
        width = std::atoi(argv[1]);
        height = std::atoi(argv[2]);
    }
    QWidget window;
    window.setWindowTitle(QStringLiteral("Vantrel - 스트리머"));
    if (argc >= 4 && std::strcmp(argv[3], "text") == 0) {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(new QLabel(QStringLiteral("연결 준비"), &window));
    }
    window.setFixedSize(width, height);
    window.show();
    return app.exec();
}
