// SPDX-License-Identifier: Apache-2.0
// The whole road of a shutdown request: the client in process against the session service's
// own binary, a manager through its documented API, and a stand-in for the shutdown.

#include "app/streamer_app.h"
#include "app_fixture.h"
#include "dialog_driver.h"
#include "manager_api.h"
#include "scoped_env.h"
#include "service_process.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <chrono>
#include <future>
#include <iostream>

namespace vantrel::test {
namespace {

using Clock = std::chrono::steady_clock;

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.start()) << service.error(); }
    // A service that went through all of this still stops cleanly.
    void TearDown() override {
        if (!ServiceProcess::control_refused() && service.running()) {
            EXPECT_TRUE(service.stop()) << service.error();
        }
    }

    AppConfig config(int poll_ms) const {
        AppConfig c;
        c.server_url = service.url();
        c.default_delay = 20;
        c.poll_interval_ms = poll_ms;
        c.first_poll_ms = poll_ms;
        return c;
    }

    // Start, as the streamer presses it; returns the manager code the window shows.
    std::string start_session(StreamerApp& app, QWidget& root) {
        app.streamer_name_var.set("방송인");
        root.findChild<QPushButton*>("startButton")->click();
        EXPECT_TRUE(wait_until([&] { return app.has_token() && app.code_var.get() != "------"; }));
        return app.code_var.get().toStdString();
    }

    // The allow box, clicked until the service has taken it: a click counts only when no
    // poll is in flight, and the status line says whether it took.
    static bool allow(StreamerApp& app, QWidget& root) {
        auto* box = root.findChild<QCheckBox*>("allowBox");
        return wait_until([&] {
            if (!app.is_busy() && !box->isChecked()) box->click();
            return app.status_var.get() == "종료 허용 켜짐";
        });
    }

    static nlohmann::ordered_json wait_for_state(ManagerApi& manager, const std::string& state) {
        nlohmann::ordered_json request;
        wait_until([&] {
            request = manager.session().request();
            return request.is_object() && request.value("state", "") == state;
        });
        return request;
    }

    ServiceProcess service;
};

TEST_F(EndToEnd, AManagersRequestReachesTheRecorderOnceAndTheManagerSeesItExecuted) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString args_file = dir.filePath("args");
    const QString log_file = dir.filePath("log");
    ScopedEnv args_env("VANTREL_REHEARSAL_ARGS_FILE", args_file);
    ScopedEnv log_env("VANTREL_REHEARSAL_LOG", log_file);

    AppConfig settings = config(50);
    settings.shutdown_program = recorder_program().toStdString();
    DialogDriver dialogs;
    QPointer<QWidget> root = new QWidget();
    auto app = std::make_unique<StreamerApp>(root, settings, make_shutdown_launcher(settings.shutdown_program));
    root->show();
    // Polls come every 50 ms and overwrite the status line; keep its history.
    QStringList status_history;
    QObject::connect(&app->status_var, &TextValue::changed,
                     [&](const QString& text) { status_history.append(text); });

    const std::string code = start_session(*app, *root);
    ASSERT_FALSE(HasFailure());

    // The manager joins with the code the streamer hands over; it is spent by the join.
    ManagerApi manager(service.host(), service.port());
    const auto joined = manager.join(code, "김 매니저");
    ASSERT_EQ(joined.status, 200) << joined.body.dump();
    EXPECT_EQ(joined.body["session"]["streamer_name"], "방송인");
    EXPECT_EQ(joined.body["session"]["allow_shutdown"], false);
    EXPECT_TRUE(joined.body["session"]["request"].is_null());
    ASSERT_TRUE(wait_until([&] { return app->manager_var.get() == "매니저 연결: 김 매니저"; }));
    EXPECT_TRUE(wait_until([&] { return app->code_var.get() == "------"; }));

    // Refused until the streamer allows it.
    const auto refused = manager.shutdown();
    EXPECT_EQ(refused.status, 409) << refused.body.dump();
    ASSERT_TRUE(allow(*app, *root));
    EXPECT_EQ(manager.session().body["allow_shutdown"], true);

    const auto requested = manager.shutdown();
    ASSERT_EQ(requested.status, 202) << requested.body.dump();
    const auto request = requested.request();
    ASSERT_TRUE(request["id"].is_number_integer()) << requested.body.dump();
    EXPECT_EQ(request["state"], "sent");
    EXPECT_EQ(request["delay_sec"], 20);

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

    const auto executed = wait_for_state(manager, "executed");
    ASSERT_EQ(executed.value("state", ""), "executed") << executed.dump();
    EXPECT_EQ(executed["id"], request["id"]);
    EXPECT_EQ(executed["shutdown_at"].get<long long>() - executed["executed_at"].get<long long>(), 20000);

    const qsizetype received = status_history.indexOf("김 매니저 요청 수신");
    ASSERT_GE(received, 0) << status_history.join(" | ").toStdString();
    EXPECT_EQ(status_history.value(received + 1), "종료 예약됨 (20초)");
    ASSERT_TRUE(app->notice_window());
    EXPECT_EQ(app->notice_window()->findChild<QLabel*>("noticeMessage")->text(),
              "김 매니저가 종료를 요청했어.\n확인을 누르지 않아도 20초 후 자동 종료돼.");

    // Once consumed, polls go on and never bring it back.
    const int ticks = app->poll_ticks();
    ASSERT_TRUE(wait_until([&] { return app->poll_ticks() >= ticks + 10 && app->status_var.get() == "대기 중"; }));
    QFile log(log_file);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_EQ(log.readAll().count('\n'), 1);
    EXPECT_EQ(dialogs.count(), 0u);

    delete root.data();
    ASSERT_TRUE(wait_until([&] { return !app->is_busy(); }));
}

// A request the client had not read when the service went down hard: the service keeps it
// on disk, and the client carries it out once, after the service is back.
TEST_F(EndToEnd, ARequestMadeBeforeTheServiceIsKilledArrivesOnceAfterItsRestart) {
    if (const auto reason = ServiceProcess::control_refused()) GTEST_SKIP() << *reason;

    auto shutdowns = std::make_shared<RecordingLauncher::Log>();
    DialogDriver dialogs;
    QPointer<QWidget> root = new QWidget();
    auto app = std::make_unique<StreamerApp>(root, config(100), std::make_unique<RecordingLauncher>(shutdowns));
    root->show();

    const std::string code = start_session(*app, *root);
    ASSERT_FALSE(HasFailure());
    ManagerApi manager(service.host(), service.port());
    ASSERT_EQ(manager.join(code, "김 매니저").status, 200);
    ASSERT_TRUE(allow(*app, *root));
    ASSERT_TRUE(wait_until([&] { return app->manager_var.get() == "매니저 연결: 김 매니저"; }));

    // The client busy with a call of its own: its polls are dropped until it is released.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(wait_until([&] { return !app->is_busy(); }));
    ASSERT_TRUE(app->run_bg([released] { released.wait(); return Json(); }, [](const Outcome&) {}));

    const auto asked_at = Clock::now();
    const auto requested = manager.shutdown();
    ASSERT_EQ(requested.status, 202) << requested.body.dump();
    const auto id = requested.request()["id"];
    // Not read by anyone yet.
    ASSERT_EQ(manager.session().request().value("state", ""), "sent");
    const int port = service.port();
    ASSERT_TRUE(service.kill_hard()) << service.error();
    const auto killed_at = Clock::now();

    // Polls against nothing fail, and go on failing.
    release.set_value();
    ASSERT_TRUE(wait_until([&] { return app->connection_broken(); }));
    const auto broken_at = Clock::now();
    EXPECT_TRUE(shutdowns->calls.empty());

    ASSERT_TRUE(service.restart()) << service.error();
    const auto restarted_at = Clock::now();
    if (service.port() != port) {
        GTEST_SKIP() << "port " << port << " was taken by another program while the service was down; "
                     << "the client cannot follow it to port " << service.port();
    }

    ASSERT_TRUE(wait_until([&] { return !shutdowns->calls.empty(); }));
    const auto delivered_at = shutdowns->calls.front().at;
    const auto executed = wait_for_state(manager, "executed");
    const auto consumed_seen_at = Clock::now();
    ASSERT_EQ(executed.value("state", ""), "executed") << executed.dump();
    EXPECT_EQ(executed["id"], id);
    EXPECT_EQ(shutdowns->calls.front().delay_sec, 20);
    EXPECT_EQ(shutdowns->calls.front().comment, "김 매니저 요청으로 종료합니다.");

    const int ticks = app->poll_ticks();
    ASSERT_TRUE(wait_until([&] { return app->poll_ticks() >= ticks + 10 && app->status_var.get() == "대기 중"; }));
    EXPECT_EQ(shutdowns->calls.size(), 1u);
    EXPECT_FALSE(app->connection_broken());
    EXPECT_EQ(manager.session().request(), executed);
    EXPECT_EQ(dialogs.count(), 0u);

    auto ms = [&](Clock::time_point t) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(t - asked_at).count()) + " ms";
    };
    std::cout << "restart account: request " << id.dump() << " accepted (202, state sent) at 0 ms; "
              << "service killed (SIGKILL) at " << ms(killed_at) << "; the client's polls failed, three "
              << "in a row by " << ms(broken_at) << "; restarted on the same data and port "
              << port << " at " << ms(restarted_at) << "; delivered to the client (shutdown program "
              << "started once, /t 20) at " << ms(delivered_at) << "; consume accepted, the manager saw "
              << "\"executed\" by " << ms(consumed_seen_at) << " (service clock: executed "
              << executed["executed_at"].get<long long>() - executed["requested_at"].get<long long>()
              << " ms after the request); " << app->poll_ticks() - ticks
              << " further polls, none delivered it again." << std::endl;

    delete root.data();
    ASSERT_TRUE(wait_until([&] { return !app->is_busy(); }));
}

}  // namespace
}  // namespace vantrel::test
