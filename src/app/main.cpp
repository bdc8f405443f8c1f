// SPDX-License-Identifier: Apache-2.0
#include "app/config.h"
#include "app/korean_font.h"
#include "app/qt_translation.h"
#include "app/single_instance.h"
#include "app/streamer_app.h"
#include "app/tray_icon.h"
#include "app/widget_util.h"
#include "app/window_hooks.h"
#include "shutdown/shutdown_launcher.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    // The HTTP library is set up by the first request (http_json), on its
    // worker thread: nothing of it is needed to open the window.
    QApplication app(argc, argv);

    // Qt's own buttons (Yes/No/OK) in Korean, like every other text, in a font that holds
    // Hangul itself.
    vantrel::install_qt_korean(app);
    vantrel::use_korean_ui_font();

    vantrel::AppConfig config;
    try {
        config = vantrel::config_from_env(vantrel::process_env);
    } catch (const vantrel::ConfigError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        vantrel::show_message_box(nullptr, QMessageBox::Critical, QStringLiteral("오류"),
                                  QString::fromStdString(e.what()), QMessageBox::Ok);
        return 2;
    }

    // One client per user: a second start brings the running copy's window up and ends,
    // before it has sent anything.
    vantrel::SingleInstance instance(vantrel::instance_name());
    // Said in the status line as well when this copy runs unguarded: a program started from
    // the desktop has no console.
    QString unguarded_line;
    switch (instance.claim()) {
        case vantrel::SingleInstance::Claim::First:
            break;
        case vantrel::SingleInstance::Claim::RunningElsewhere:
            std::fprintf(stderr, "%s\n",
                         instance.other_copy_answered()
                             ? "이미 실행 중이야: 그 창을 앞으로 가져왔어."
                             : "이미 실행 중이야: 그 창이 아직 답하지 않았어.");
            return 0;
        case vantrel::SingleInstance::Claim::Unguarded:
            unguarded_line = QStringLiteral("다른 실행을 확인하지 못했어: 이대로 시작해.");
            std::fprintf(stderr, "다른 실행을 확인하지 못했어 (%s): 이대로 시작해.\n",
                         qUtf8Printable(instance.failure()));
            break;
        case vantrel::SingleInstance::Claim::NotOurs:
            // Another account or program holding the name must not keep the client from running.
            unguarded_line = QStringLiteral("실행 확인 이름을 다른 프로그램이 쓰고 있어: 이대로 시작해.");
            std::fprintf(stderr, "실행 확인 이름을 다른 프로그램이 쓰고 있어 (%s): 이대로 시작해.\n",
                         qUtf8Printable(instance.failure()));
            break;
    }

    auto* root = new QWidget();
    vantrel::TrayIcon tray(root);
    vantrel::StreamerApp streamer(root, config,
                                  tray.watch(vantrel::make_shutdown_launcher(config.shutdown_program)));
    tray.follow(streamer);
    if (!unguarded_line.isEmpty()) streamer.status_var.set(unguarded_line);
    QObject::connect(&instance, &vantrel::SingleInstance::raise_requested, root,
                     [root] { vantrel::bring_to_front(root); });
    app.setQuitOnLastWindowClosed(false);
    // Once the window goes, a new start is no longer handed to this copy (the socket file
    // goes with it on Linux: the exit below runs no destructors).
    QObject::connect(root, &QObject::destroyed, &instance, &vantrel::SingleInstance::close);
    QObject::connect(root, &QObject::destroyed, &app, &QCoreApplication::quit);
    root->show();
    const int rc = app.exec();

    // Workers still in a request are abandoned: leave without tearing down
    // the libraries they are using.
    std::fflush(nullptr);
    std::_Exit(rc);
}
