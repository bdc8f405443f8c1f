#include "app/config.h"
#include "app/qt_translation.h"
#include "app/streamer_app.h"
#include "app/widget_util.h"
#include "shutdown/shutdown_launcher.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    // The HTTP library is set up by the first request (http_json), on its
    // worker thread: nothing of it is needed to open the window.
    QApplication app(argc, argv);

    // Qt's own buttons (Yes/No/OK) in Korean, like every other text.
    vantrel::install_qt_korean(app);

    vantrel::AppConfig config;
    try {
        config = vantrel::config_from_env(vantrel::process_env);
    } catch (const vantrel::ConfigError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        vantrel::show_message_box(nullptr, QMessageBox::Critical, QStringLiteral("오류"),
                                  QString::fromStdString(e.what()), QMessageBox::Ok);
        return 2;
    }

    auto* root = new QWidget();
    vantrel::StreamerApp streamer(root, config,
                                  vantrel::make_shutdown_launcher(config.shutdown_program));
    app.setQuitOnLastWindowClosed(false);
    QObject::connect(root, &QObject::destroyed, &app, &QCoreApplication::quit);
    root->show();
    const int rc = app.exec();

    // Workers still in a request are abandoned: leave without tearing down
    // the libraries they are using.
    std::fflush(nullptr);
    std::_Exit(rc);
}
