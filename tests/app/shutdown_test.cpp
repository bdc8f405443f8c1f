// SPDX-License-Identifier: Apache-2.0
#include "app_fixture.h"

#include <QElapsedTimer>
#include <QAbstractButton>

#include <atomic>
#include <chrono>
#include <thread>
#include <QLabel>
#include <QPushButton>

namespace vantrel::test {
namespace {

class Shutdown : public AppFixture {
protected:
    void SetUp() override {
        AppConfig config = make_config();
        config.notice_close_ms = 1000;
        start_app(config);
        start_session("tok-1", "CODE01");
        connect_status_log();
    }

    void connect_status_log() {
        QObject::connect(&app->status_var, &TextValue::changed,
                         [this](const QString& text) { status_log.push_back(text); });
    }
    void consume_answers(CannedResponse response) {
        service.on("POST", "/shutdown/consume", [this, response](const RecordedRequest&) {
            // The UI thread is held in the report, so the launcher log is stable here.
            launched_before_report = shutdowns->calls.size();
            return response;
        });
    }

    std::vector<QString> status_log;
    size_t launched_before_report = 0;
};

TEST_F(Shutdown, SchedulesReportsAndShowsTheNotice) {
    consume_answers({200, R"({"ok": true})"});
    app->execute_shutdown(Json(17), "김 매니저", 30);

    ASSERT_EQ(shutdowns->calls.size(), 1u);
    EXPECT_EQ(shutdowns->calls[0].delay_sec, 30);
    EXPECT_EQ(shutdowns->calls[0].comment, "김 매니저 요청으로 종료합니다.");
    EXPECT_EQ(launched_before_report, 1u);
    const auto reports = service.requests_to("/shutdown/consume");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].body, R"({"streamer_token": "tok-1", "request_id": 17, "result": "executed"})");
    EXPECT_EQ(status_log, (std::vector<QString>{"김 매니저 요청 수신", "종료 예약됨 (30초)"}));
    ASSERT_TRUE(app->notice_window());
    EXPECT_EQ(dialogs.count(), 0u);
}

// Calls a function for each paint event of a widget.
class PaintSpy final : public QObject {
public:
    PaintSpy(QWidget* widget, std::function<void()> on_paint) : on_paint_(std::move(on_paint)) {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) on_paint_();
        return false;
    }

private:
    std::function<void()> on_paint_;
};

TEST_F(Shutdown, TheWholeReceivedTextShowsDuringTheReportAndTheCommandStartsFirst) {
    struct Painted {
        QString text;
        bool fits;
        size_t launched;
    };
    std::vector<Painted> painted;
    auto* line = widget<QLabel>("statusLine");
    PaintSpy spy(line, [&] {
        const QString shown = line->text();
        painted.push_back({shown, line->fontMetrics().horizontalAdvance(shown) <= line->contentsRect().width(),
                           shutdowns->calls.size()});
    });
    size_t painted_before_report = 0;
    service.on("POST", "/shutdown/consume", [&](const RecordedRequest&) {
        // The UI thread is held in the report: what it painted last is what shows.
        painted_before_report = painted.size();
        return CannedResponse{200, "{}"};
    });

    app->execute_shutdown(Json("r1"), "mgr", 20);

    ASSERT_GT(painted_before_report, 0u);
    const Painted& during = painted[painted_before_report - 1];
    EXPECT_EQ(during.text, "mgr 요청 수신");
    EXPECT_TRUE(during.fits);
    // The shutdown command was started before anything could wait on the paint.
    EXPECT_EQ(during.launched, 1u);
    EXPECT_EQ(status_log, (std::vector<QString>{"mgr 요청 수신", "종료 예약됨 (20초)"}));
}

TEST_F(Shutdown, ACommandThatCannotStartStopsTheRestAndIsShown) {
    consume_answers({200, "{}"});
    shutdowns->fail_with = "execve: No such file or directory";

    app->execute_shutdown(Json("r1"), "매니저", 20);

    EXPECT_TRUE(shutdowns->calls.empty());
    // The dialog opens once the handler has returned.
    ASSERT_TRUE(wait_until([&] { return dialogs.count() == 1; }));
    const SeenDialog& dialog = dialogs.seen().back();
    EXPECT_EQ(dialog.title, "오류");
    EXPECT_EQ(dialog.text, "execve: No such file or directory");
    EXPECT_EQ(status_log,
              (std::vector<QString>{"매니저 요청 수신", "종료 실행 실패: execve: No such file or directory"}));
    EXPECT_FALSE(app->notice_window());
    EXPECT_EQ(service.count("/shutdown/consume"), 0u);
}

// Once the command has started the computer shuts down whatever the service answers: a report
// that fails must not read as a failed shutdown, or the streamer starts broadcasting again
// and the shutdown cuts it off. Nothing is sent again.
TEST_F(Shutdown, AFailedReportStillSaysTheComputerShutsDown) {
    const struct {
        const char* name;
        CannedResponse consume;
        bool stop_service;
        const char* failure;  // empty: the transport's own words
    } cases[] = {
        {"report refused", {409, R"({"detail": "이미 처리된 요청입니다"})"}, false, "이미 처리된 요청입니다"},
        {"service under maintenance", {503, R"({"detail": "서버 점검 중"})"}, false, "서버 점검 중"},
        {"service unreachable", {200, "{}"}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        consume_answers(c.consume);
        shutdowns->calls.clear();
        status_log.clear();
        if (c.stop_service) service.stop();
        const size_t dialogs_before = dialogs.count();
        const size_t reports_before = service.count("/shutdown/consume");

        app->execute_shutdown(Json("r1"), "김 매니저", 45);

        ASSERT_EQ(shutdowns->calls.size(), 1u);
        ASSERT_TRUE(wait_until([&] { return dialogs.count() == dialogs_before + 1; }));
        ASSERT_EQ(status_log.size(), 2u);
        EXPECT_EQ(status_log[0], "김 매니저 요청 수신");
        const QString scheduled = "종료 예약됨 (45초), 서버에 알리지 못함: ";
        ASSERT_TRUE(status_log[1].startsWith(scheduled)) << status_log[1].toStdString();
        const QString failure = status_log[1].mid(scheduled.size());
        if (*c.failure) {
            EXPECT_EQ(failure, c.failure);
        }
        EXPECT_FALSE(failure.isEmpty());
        const SeenDialog& dialog = dialogs.seen().back();
        EXPECT_EQ(dialog.title, "오류");
        EXPECT_EQ(dialog.text, "김 매니저 요청으로 45초 후 컴퓨터가 종료돼.\n서버에는 알리지 못했어: " + failure);
        EXPECT_FALSE(app->notice_window());
        if (!c.stop_service) {
            EXPECT_EQ(service.count("/shutdown/consume"), reports_before + 1);
        }
    }
}

TEST_F(Shutdown, TheCommandGetsADelayAndCommentItAccepts) {
    consume_answers({200, "{}"});
    const QString long_actor(600, QChar(u'가'));
    app->execute_shutdown(Json("r1"), long_actor, -5);
    ASSERT_EQ(shutdowns->calls.size(), 1u);
    EXPECT_EQ(shutdowns->calls[0].delay_sec, 0);
    EXPECT_EQ(shutdowns->calls[0].comment.size(), 511);
    EXPECT_TRUE(shutdowns->calls[0].comment.endsWith(" 요청으로 종료합니다."));
    EXPECT_EQ(app->status_var.get(), "종료 예약됨 (0초)");
    EXPECT_TRUE(app->notice_window()->findChild<QLabel*>("noticeMessage")->text().contains("0초 후"));
}

TEST_F(Shutdown, TheNoticeWindowShowsWhoAndWhen) {
    app->show_shutdown_notice("manager", 0);
    QWidget* notice = app->notice_window();
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->windowTitle(), "종료 요청");
    EXPECT_EQ(notice->size(), QSize(360, 150));
    EXPECT_EQ(notice->minimumSize(), notice->maximumSize());
    EXPECT_TRUE(notice->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(notice->isWindow());
    EXPECT_EQ(notice->parentWidget(), root.data());
    EXPECT_EQ(notice->windowModality(), Qt::NonModal);
    EXPECT_EQ(notice->findChild<QLabel*>("noticeHeadline")->text(), "종료 요청이 접수됐어");
    EXPECT_EQ(notice->findChild<QLabel*>("noticeMessage")->text(),
              "manager가 종료를 요청했어.\n확인을 누르지 않아도 0초 후 자동 종료돼.");

    QPointer<QWidget> guard(notice);
    notice->findChild<QPushButton*>("noticeCloseButton")->click();
    ASSERT_TRUE(wait_until([&] { return guard.isNull(); }));
    EXPECT_FALSE(app->notice_window());
}

TEST_F(Shutdown, ANewNoticeReplacesTheOldAndEachTimerClosesOnlyItsOwn) {
    QElapsedTimer clock;
    clock.start();
    app->show_shutdown_notice("첫째", 20);
    QPointer<QWidget> first = app->notice_window();
    ASSERT_TRUE(wait_until([&] { return clock.elapsed() >= 500; }));

    app->show_shutdown_notice("둘째", 10);
    QPointer<QWidget> second = app->notice_window();
    ASSERT_TRUE(wait_until([&] { return first.isNull(); }, std::chrono::milliseconds(300)));
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->findChild<QLabel*>("noticeMessage")->text().startsWith("둘째가"));

    // The first window's time runs out: the second stays.
    ASSERT_TRUE(wait_until([&] { return clock.elapsed() >= 1150; }));
    EXPECT_TRUE(second);
    // Its own time closes it.
    ASSERT_TRUE(wait_until([&] { return second.isNull(); }));
    EXPECT_GE(clock.elapsed(), 1500);
}

// A click queued while the consume report holds the window runs only after the request
// has been carried out in full: no poll, click or dialog gets in between, and the newest
// request is what stays on screen.
TEST_F(AppFixture, NothingRunsInsideAnExecutionAndTheNewestRequestStaysOnScreen) {
    start_app(make_config(100));
    start_session("tok-1", "CODE01");
    auto state = std::make_shared<std::atomic<int>>(1);  // the request the service reports
    service.on("GET", "/shutdown/session/status", [state](const RecordedRequest&) {
        const bool first = *state == 1;
        return CannedResponse{200, Json{{"shutdown_requested", true},
                                        {"shutdown_request_id", first ? "r1" : "r2"},
                                        {"request_actor", first ? "첫째" : "둘째"},
                                        {"shutdown_delay_sec", first ? 20 : 60}}
                                       .dump()};
    });
    QPointer<QAbstractButton> new_code = widget<QAbstractButton>("newCodeButton");
    service.on("POST", "/shutdown/consume", [new_code](const RecordedRequest& request) {
        if (request.body.find("\"r1\"") != std::string::npos) {
            // The streamer clicks "새 코드" while the window is held; poll ticks fall due meanwhile.
            QMetaObject::invokeMethod(new_code, &QAbstractButton::click, Qt::QueuedConnection);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return CannedResponse{200, "{}"};
    });
    struct Seen {
        bool recorded = false;
        QString status;
        bool notice = false;
    };
    auto at_question = std::make_shared<Seen>();
    dialogs.answer_next(QMessageBox::No);
    dialogs.hold_while([this, at_question, state] {
        if (!at_question->recorded) {
            *at_question = {true, app->status_var.get(), !!app->notice_window()};
            // The manager asks again only now, so what the question saw cannot depend on how
            // soon the first look came; polls go on under the question and bring r2.
            *state = 2;
        }
        return false;
    });
    app->poll_status();

    ASSERT_TRUE(wait_until([&] { return shutdowns->calls.size() == 2 && dialogs.answered() == 1 && idle(); }, std::chrono::seconds(10)));
    ASSERT_TRUE(at_question->recorded);
    EXPECT_EQ(at_question->status, "종료 예약됨 (20초)");
    EXPECT_TRUE(at_question->notice);
    EXPECT_EQ(shutdowns->calls[0].delay_sec, 20);
    EXPECT_EQ(shutdowns->calls[1].delay_sec, 60);
    ASSERT_TRUE(wait_until([&] { return app->status_var.get() == "종료 예약됨 (60초)"; }));
    ASSERT_TRUE(app->notice_window());
    EXPECT_TRUE(app->notice_window()->findChild<QLabel*>("noticeMessage")->text().startsWith("둘째가"));
    EXPECT_EQ(service.count("/shutdown/session/refresh-code"), 0u);
}

}  // namespace
}  // namespace vantrel::test
