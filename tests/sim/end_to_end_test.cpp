// The whole road of a shutdown request: the client in process against the
// local simulator, with the rehearsal recorder standing in for the shutdown.

#include "app/streamer_app.h"
#include "dialog_driver.h"
#include "session_sim.h"
#include "test_util.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

namespace vantrel::test {
namespace {

Json post(int port, const std::string& path, const Json& body, int* status = nullptr) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(5);
    const auto res = client.Post(path, body.dump(), "application/json");
    if (!res) return Json();
    if (status) *status = res->status;
    return Json::parse(res->body, nullptr, false);
}

TEST(EndToEnd, AManagersRequestReachesTheRecorderAndIsReportedExecuted) {
    sim::SessionSimulator simulator;
    const int port = simulator.start();
    ASSERT_GT(port, 0);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString args_file = dir.filePath("args");
    qputenv("VANTREL_REHEARSAL_ARGS_FILE", args_file.toUtf8());
    qputenv("VANTREL_REHEARSAL_LOG", dir.filePath("log").toUtf8());

    AppConfig config;
    config.server_url = "http://127.0.0.1:" + std::to_string(port);
    config.default_delay = 20;
    config.poll_interval_ms = 50;
    config.first_poll_ms = 50;
    config.shutdown_program = test::recorder_program().toStdString();

    DialogDriver dialogs;
    QPointer<QWidget> root = new QWidget();
    auto app = std::make_unique<StreamerApp>(root, config,
                                             make_shutdown_launcher(config.shutdown_program));
    root->show();
    // Polls come every 50 ms and overwrite the status line; keep its history.
    QStringList status_history;
    QObject::connect(&app->status_var, &TextValue::changed,
                     [&](const QString& text) { status_history.append(text); });

    app->streamer_name_var.set("방송인");
    root->findChild<QPushButton*>("startButton")->click();
    ASSERT_TRUE(wait_until([&] { return app->has_token() && app->code_var.get() != "------"; }));
    const std::string code = app->code_var.get().toStdString();

    // The manager joins with the code the streamer hands over.
    int status = 0;
    const Json joined = post(port, "/shutdown/manager/join",
                             {{"manager_code", code}, {"manager_name", "김 매니저"}}, &status);
    ASSERT_EQ(status, 200) << joined.dump();
    ASSERT_TRUE(wait_until([&] { return app->manager_var.get() == "매니저 연결: 김 매니저"; }));

    // Refused until the streamer allows it.
    post(port, "/shutdown/manager/request", {{"manager_token", joined["manager_token"]}}, &status);
    EXPECT_EQ(status, 403);
    auto* allow_box = root->findChild<QCheckBox*>("allowBox");
    // A click only counts when no poll is in flight; the box says whether it took.
    ASSERT_TRUE(wait_until([&] {
        if (!app->is_busy() && !allow_box->isChecked()) allow_box->click();
        return app->status_var.get() == "종료 허용 켜짐";
    }));

    const Json requested =
        post(port, "/shutdown/manager/request", {{"manager_token", joined["manager_token"]}}, &status);
    ASSERT_EQ(status, 200) << requested.dump();

    QByteArray recorded;
    ASSERT_TRUE(wait_until([&] {
        QFile file(args_file);
        if (!file.open(QIODevice::ReadOnly)) return false;
        recorded = file.readAll();
        return !recorded.isEmpty();
    }));
    const QList<QByteArray> args = recorded.chopped(1).split('\0');
    EXPECT_EQ(args, (QList<QByteArray>{"/s", "/f", "/t", "20", "/c",
                                        QString("김 매니저 요청으로 종료합니다.").toUtf8()}));

    ASSERT_TRUE(wait_until([&] { return !simulator.consume_reports().empty(); }));
    const auto reports = simulator.consume_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["request_id"], requested["request_id"]);
    EXPECT_EQ(reports[0]["result"], "executed");
    const qsizetype received = status_history.indexOf("김 매니저 요청 수신");
    ASSERT_GE(received, 0) << status_history.join(" | ").toStdString();
    EXPECT_EQ(status_history.value(received + 1), "종료 예약됨 (20초)");
    ASSERT_TRUE(app->notice_window());
    EXPECT_EQ(app->notice_window()->findChild<QLabel*>("noticeMessage")->text(),
              "김 매니저가 종료를 요청했어.\n확인을 누르지 않아도 20초 후 자동 종료돼.");

    // Once consumed, the request is no longer pending and is not run again.
    ASSERT_TRUE(wait_until([&] { return app->status_var.get() == "대기 중"; }));
    EXPECT_EQ(simulator.consume_reports().size(), 1u);
    EXPECT_EQ(dialogs.count(), 0u);

    delete root.data();
    ASSERT_TRUE(wait_until([&] { return !app->is_busy(); }));
    app.reset();
    qunsetenv("VANTREL_REHEARSAL_ARGS_FILE");
    qunsetenv("VANTREL_REHEARSAL_LOG");
}

}  // namespace
}  // namespace vantrel::test
