// SPDX-License-Identifier: Apache-2.0
#include "app_fixture.h"

#include "service/outside_text.h"

#include <QElapsedTimer>
#include <QLabel>

#include <atomic>
#include <memory>
#include <deque>

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;

// Polls driven one by one, each answered by the next scripted status.
class Polling : public AppFixture {
protected:
    // The handler goes in before start_app, so even the first status request meets the script.
    // Each request takes the front entry of the queue, and one that finds it empty gets an empty
    // object, which the app treats as an idle poll.
    void SetUp() override {
        service.on("GET", "/shutdown/session/status", [this](const RecordedRequest&) {
            // Handlers run on the server's threads while the test body pushes entries, so both
            // sides take this mutex around the queue.
            std::lock_guard lock(script_mutex_);
            if (script_.empty()) return CannedResponse{200, "{}"};
            CannedResponse next = script_.front();
            script_.pop_front();
            return next;
        });
        service.on("POST", "/shutdown/consume", CannedResponse{200, R"({"ok": true})"});
        start_app();
        start_session("tok-1", "CODE01");
    }

    // One poll tick answered with the given status; waits for its completion.
    void poll(CannedResponse response) {
        {
            // The lock ends with this block. Held through the wait below, it would block the
            // handler, no answer would arrive and the wait would run out.
            std::lock_guard lock(script_mutex_);
            script_.push_back(std::move(response));
        }
        // Counted before the tick so the wait can ask for exactly one more request. The request
        // being counted says only that it reached the server; idle() is what makes the caller's
        // expectations run after the app has dealt with the answer. A failed wait leaves this
        // helper only, and the calling test goes on.
        const size_t before = service.count("/shutdown/session/status");
        app->poll_status();
        ASSERT_TRUE(wait_until([&] { return service.count("/shutdown/session/status") == before + 1 && idle(); }));
    }
    void poll(const Json& status) { poll(CannedResponse{200, status.dump()}); }

    // The id is taken as Json so that its type survives into the body: pending("7") sends a text
    // and pending(7) a number. Members of extra are written last and replace the defaults, as when
    // a test passes its own manager_code.
    static Json pending(const Json& id, const Json& extra = Json::object()) {
        Json status{{"manager_code", "CODE01"}, {"shutdown_requested", true}, {"shutdown_request_id", id}};
        for (const auto& [key, value] : extra.items()) status[key] = value;
        return status;
    }

    // Counts the calls recorded since the log was last cleared, so tests that loop over cases
    // clear it first. A launch made to fail through fail_with adds nothing.
    size_t executed() const { return shutdowns->calls.size(); }

private:
    std::mutex script_mutex_;
    std::deque<CannedResponse> script_;
};

// The size check also shows that no poll other than the one driven here reached the service.
TEST_F(Polling, TheStatusRequestCarriesTheTokenInItsQuery) {
    poll(Json::object());
    const auto sent = service.requests_to("/shutdown/session/status");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].target, "/shutdown/session/status?streamer_token=tok-1");
    EXPECT_EQ(sent[0].body, "");
}

TEST_F(Polling, ShowsTheCodeAndTheManager) {
    // The code and the manager follow different rules. A missing or null code becomes the dashes,
    // while an empty text is shown as it is. The manager counts as connected by truthiness, so 1
    // connects and an empty text does not; once connected, an empty or missing name falls back to
    // "manager".
    const struct {
        Json status;
        const char* code;
        const char* manager;
    } cases[] = {
        {Json::object(), "------", "연결된 매니저 없음"},
        {{{"manager_code", ""}}, "", "연결된 매니저 없음"},
        {{{"manager_code", nullptr}}, "------", "연결된 매니저 없음"},
        {{{"manager_code", 123456}}, "123456", "연결된 매니저 없음"},
        {{{"manager_code", "X"}, {"manager_connected", true}, {"manager_name", "김매니저"}}, "X", "매니저 연결: 김매니저"},
        {{{"manager_connected", 1}}, "------", "매니저 연결: manager"},
        {{{"manager_connected", true}, {"manager_name", ""}}, "------", "매니저 연결: manager"},
        {{{"manager_connected", true}, {"manager_name", 7}}, "------", "매니저 연결: 7"},
        {{{"manager_connected", false}, {"manager_name", "김매니저"}}, "------", "연결된 매니저 없음"},
        {{{"manager_connected", ""}, {"manager_name", "김매니저"}}, "------", "연결된 매니저 없음"},
    };
    for (const auto& c : cases) {
        // Overwritten before each poll, so the idle text expected below must have been written by
        // that poll and not left over from the case before.
        app->status_var.set("다른 글");
        poll(c.status);
        EXPECT_EQ(app->code_var.get(), c.code) << c.status.dump();
        EXPECT_EQ(app->manager_var.get(), c.manager) << c.status.dump();
        EXPECT_EQ(app->status_var.get(), "대기 중");
    }
    EXPECT_EQ(executed(), 0u);
}

TEST_F(Polling, APendingRequestNeedsBothMembersSet) {
    // Each row has one member missing or falsy: an empty text, 0, null or false. The id must also
    // stay unrecorded, or a later valid request with that id could be taken for one already
    // handled.
    const Json not_pending[] = {
        {{"shutdown_requested", true}},
        {{"shutdown_requested", true}, {"shutdown_request_id", ""}},
        {{"shutdown_requested", true}, {"shutdown_request_id", 0}},
        {{"shutdown_requested", true}, {"shutdown_request_id", nullptr}},
        {{"shutdown_request_id", "r1"}},
        {{"shutdown_requested", false}, {"shutdown_request_id", "r1"}},
        {{"shutdown_requested", 0}, {"shutdown_request_id", "r1"}},
    };
    for (const auto& status : not_pending) {
        poll(status);
        EXPECT_EQ(app->status_var.get(), "대기 중") << status.dump();
        EXPECT_EQ(app->last_request_id(), "") << status.dump();
    }
    EXPECT_EQ(executed(), 0u);

    // The opposite side of the rule: a non-empty text and a non-empty array are both truthy, so
    // neither member needs a particular type.
    poll(Json{{"shutdown_requested", "yes"}, {"shutdown_request_id", Json::array({1})}});
    EXPECT_EQ(executed(), 1u);
}

TEST_F(Polling, ActsOnceForEachNewId) {
    // executed_after is the running total since the case began, not what this step alone added.
    // The steps 1, 1, 2 mean that the first and third polls each started a command.
    struct Step {
        CannedResponse response;
        size_t executed_after;
    };
    const Json failed_poll = Json{{"detail", "서버 점검 중"}};
    // The app remembers the id of the latest request, and only a successful poll without a request
    // forgets it. So r1, idle, r1 runs twice, while r1, a 503, r1 runs once. Ids are compared as
    // JSON values: the text "7" differs from the number 7, but 5 equals 5.0.
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"same id on several polls",
         {{{200, pending("r1").dump()}, 1}, {{200, pending("r1").dump()}, 1}, {{200, pending("r1").dump()}, 1}}},
        {"same id after an idle poll",
         {{{200, pending("r1").dump()}, 1}, {{200, "{}"}, 1}, {{200, pending("r1").dump()}, 2}}},
        {"same id after a failed poll",
         {{{200, pending("r1").dump()}, 1}, {{503, failed_poll.dump()}, 1}, {{200, pending("r1").dump()}, 1}}},
        {"a number after a text with the same digits",
         {{{200, pending("7").dump()}, 1}, {{200, pending(7).dump()}, 2}}},
        {"equal numbers", {{{200, pending(5).dump()}, 1}, {{200, pending(5.0).dump()}, 1}}},
        {"two different ids", {{{200, pending("a").dump()}, 1}, {{200, pending("b").dump()}, 2}}},
    };
    for (const auto& c : cases) {
        poll(Json::object());  // forget any earlier id
        shutdowns->calls.clear();
        for (const auto& step : c.steps) {
            poll(step.response);
            EXPECT_EQ(executed(), step.executed_after) << c.name;
        }
    }
}

TEST_F(Polling, ARequestWhileShutdownIsNotAllowedIsRefusedAndNotRetried) {
    app->allow_var.set(false);
    poll(pending("r1", {{"request_actor", "김 매니저"}}));
    EXPECT_EQ(executed(), 0u);
    EXPECT_EQ(service.count("/shutdown/consume"), 0u);
    EXPECT_EQ(app->status_var.get(), "종료 허용이 꺼져 있어 종료 요청을 거절했어.");
    // A refusal records the id just as an execution does, and that is what keeps r1 refused once
    // the permission is back.
    EXPECT_EQ(app->last_request_id(), "r1");
    EXPECT_FALSE(app->notice_window());

    // Allowed afterwards: the refused request stays refused, a new one is carried out.
    app->allow_var.set(true);
    // No idle poll may come between the refusal and this one: it would clear the recorded id, and
    // r1 would then count as new and be carried out.
    poll(pending("r1"));
    EXPECT_EQ(executed(), 0u);
    poll(pending("r2"));
    EXPECT_EQ(executed(), 1u);
    EXPECT_EQ(app->status_var.get(), "종료 예약됨 (20초)");
}

TEST_F(Polling, TextsFromTheServiceAreCutWhereTheyEnter) {
    const std::string huge = std::string(300000, 'x') + "끝";
    // The expected text comes from the function that does the cutting, so comparing with it alone
    // would also pass if nothing were cut. The length check below rules that out for the
    // 300001-character input.
    const QString cut = QString::fromStdString(readable_excerpt(huge));
    ASSERT_LT(cut.size(), 320);
    poll(pending("r1", {{"request_actor", huge},
                        {"manager_connected", true},
                        {"manager_name", huge},
                        {"manager_code", huge}}));
    EXPECT_EQ(app->code_var.get(), cut);
    EXPECT_EQ(app->manager_var.get(), "매니저 연결: " + cut);
    ASSERT_EQ(executed(), 1u);
    // The comment is whole: the actor was cut before it, not the sentence's end.
    EXPECT_EQ(shutdowns->calls[0].comment, cut + " 요청으로 종료합니다.");
    ASSERT_TRUE(app->notice_window());
    EXPECT_EQ(app->notice_window()->findChild<QLabel*>("noticeMessage")->text(),
              cut + "가 종료를 요청했어.\n확인을 누르지 않아도 20초 후 자동 종료돼.");
}

TEST_F(Polling, AFailedPollShowsTheErrorAndChangesNothingElse) {
    poll(pending("r1", {{"manager_connected", true}, {"manager_name", "김매니저"}}));
    poll(CannedResponse{503, R"({"detail": "서버 점검 중"})"});
    EXPECT_EQ(app->status_var.get(), "연결 오류: 서버 점검 중");
    EXPECT_EQ(app->code_var.get(), "CODE01");
    EXPECT_EQ(app->manager_var.get(), "매니저 연결: 김매니저");
    EXPECT_EQ(app->last_request_id(), "r1");

    // The same request reported again: not executed again, the error stays.
    poll(pending("r1"));
    // A repeated request leaves the status line alone, unlike an idle poll, which would have
    // replaced the error with the waiting text.
    EXPECT_EQ(app->status_var.get(), "연결 오류: 서버 점검 중");
    EXPECT_EQ(executed(), 1u);
    EXPECT_EQ(dialogs.count(), 0u);
}

TEST_F(Polling, AResultThatIsNotAnObjectIsAConnectionError) {
    // All four bodies are valid JSON sent with status 200, so it is the kind of value that is
    // rejected, not the parsing or the HTTP status.
    for (const char* body : {"[1, 2]", "\"text\"", "7", "null"}) {
        app->code_var.set("KEEP");
        poll(CannedResponse{200, body});
        EXPECT_TRUE(app->status_var.get().startsWith("연결 오류: ")) << body;
        // The reason's wording is left open; the length only proves that something follows the
        // prefix.
        EXPECT_GT(app->status_var.get().size(), QString("연결 오류: ").size()) << body;
        EXPECT_EQ(app->code_var.get(), "KEEP") << body;
    }
}

TEST_F(Polling, TakesTheActorAndTheDelayFromTheStatus) {
    // Numbers and numeric texts are both read: 12.9 is truncated to 12 and " 15 " gives 15.
    // Readable values are then clamped to 0..315360000, while unreadable ones give the default of
    // 20 and not 0. 18446744073709551615 fits only an unsigned 64-bit integer and would turn into
    // -1 if converted to a signed one, ending at 0 instead of the upper limit.
    const struct {
        Json extra;
        long long delay;
        const char* actor;
    } cases[] = {
        {Json::object(), 20, "manager"},                           // no delay: the default
        {{{"shutdown_delay_sec", 45}, {"request_actor", "김 매니저"}}, 45, "김 매니저"},
        {{{"shutdown_delay_sec", 300}, {"request_actor", ""}}, 300, "manager"},
        {{{"shutdown_delay_sec", 12.9}}, 12, "manager"},
        {{{"shutdown_delay_sec", " 15 "}}, 15, "manager"},
        {{{"shutdown_delay_sec", nullptr}}, 20, "manager"},        // unreadable: the default
        {{{"shutdown_delay_sec", "abc"}}, 20, "manager"},
        {{{"shutdown_delay_sec", Json::array()}}, 20, "manager"},
        {{{"shutdown_delay_sec", -5}}, 0, "manager"},               // into the command's range
        {{{"shutdown_delay_sec", 400000000}}, 315360000, "manager"},
        // Beyond 64 bits: still numbers, clamped the same way.
        {{{"shutdown_delay_sec", 1e300}}, 315360000, "manager"},
        {{{"shutdown_delay_sec", -1e300}}, 0, "manager"},
        {{{"shutdown_delay_sec", Json::parse("18446744073709551616")}}, 315360000, "manager"},
        {{{"shutdown_delay_sec", 18446744073709551615ull}}, 315360000, "manager"},
        {{{"shutdown_delay_sec", "-99999999999999999999"}}, 0, "manager"},
        {{{"request_actor", 42}}, 20, "42"},
    };
    int id = 0;
    for (const auto& c : cases) {
        shutdowns->calls.clear();
        // Every row needs a fresh id. No idle poll separates the rows, so a repeated id would be
        // taken as already handled and nothing would be executed.
        poll(pending("r" + std::to_string(++id), c.extra));
        ASSERT_EQ(executed(), 1u) << c.extra.dump();
        EXPECT_EQ(shutdowns->calls[0].delay_sec, c.delay) << c.extra.dump();
        EXPECT_EQ(shutdowns->calls[0].comment, QString("%1 요청으로 종료합니다.").arg(c.actor));
        EXPECT_EQ(app->status_var.get(), QString("종료 예약됨 (%1초)").arg(c.delay));
    }
}

TEST_F(Polling, AFailedExecutionIsNotRetriedWhileTheServiceReportsIt) {
    // The two failures fall on either side of the launch. A command that cannot start is never
    // reported to the service, hence 0 and 0; a refused report comes after the command was
    // recorded, hence 1 and 1.
    const struct {
        const char* name;
        std::string launch_failure;
        CannedResponse consume;
        size_t launched;
        size_t reported;
        const char* status;
    } cases[] = {
        {"the command cannot start", "execve: No such file or directory", {200, "{}"}, 0, 0,
         "종료 실행 실패: execve: No such file or directory"},
        {"the report is refused", "", {500, R"({"detail": "처리할 수 없습니다"})"}, 1, 1,
         "종료 예약됨 (20초), 서버에 알리지 못함: 처리할 수 없습니다"},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string request_id = "f" + std::to_string(++id);
        service.on("POST", "/shutdown/consume", c.consume);
        shutdowns->calls.clear();
        shutdowns->fail_with = c.launch_failure;
        // The service and the dialog driver keep counting across cases, so each case compares
        // against what was there when it began.
        const size_t reports = service.count("/shutdown/consume");
        const size_t shown = dialogs.count();

        // Each poll is finished before the next starts, so a retry would not be hidden by a busy
        // app: it would show as three launches, reports or dialogs.
        for (int i = 0; i < 3; ++i) poll(pending(request_id));
        EXPECT_EQ(executed(), c.launched);
        EXPECT_EQ(service.count("/shutdown/consume") - reports, c.reported);
        EXPECT_EQ(dialogs.count(), shown + 1);  // one failure, shown once
        EXPECT_EQ(app->status_var.get(), c.status);
        EXPECT_EQ(app->last_request_id(), request_id);
    }
}

// Real ticks on a short interval while an error dialog stays open.
class PollsDuringADialog : public AppFixture {};

TEST_F(PollsDuringADialog, PollsGoOnAndTheFlagClearsWhileAnErrorDialogIsOpen) {
    // Shared: the server's threads may still be in a handler as the test body ends.
    const auto reported = std::make_shared<std::atomic<bool>>(false);
    service.on("GET", "/shutdown/session/status", [reported](const RecordedRequest&) {
        // The request is reported until the app tries to consume it, and from then on the polls
        // are idle ones. That lets a later poll replace the failure text while the dialog is still
        // open.
        return *reported ? CannedResponse{200, R"({"manager_code": "CODE02"})"}
                         : CannedResponse{200, R"({"shutdown_requested": true, "shutdown_request_id": "r1"})"};
    });
    service.on("POST", "/shutdown/consume", [reported](const RecordedRequest&) {
        *reported = true;
        return CannedResponse{503, R"({"detail": "서버 점검 중"})"};
    });

    // Watched from inside the dialog's own event loop, which the driver's
    // timer runs in: the dialog stays open for three seconds.
    QElapsedTimer open_for;
    size_t polls_at_open = 0, polls_while_open = 0;
    bool flag_cleared = false;
    QString status_while_open;
    dialogs.hold_while([&] {
        // The first call marks the opening of the dialog: it starts the clock and takes the
        // baseline for the requests counted afterwards.
        if (!open_for.isValid()) {
            open_for.start();
            polls_at_open = service.count("/shutdown/session/status");
        }
        // Latched, because later polls make the app busy again; one sighting of the cleared flag
        // is enough. The two values below are overwritten on each call and end up as last seen
        // before the dialog closes.
        flag_cleared = flag_cleared || !app->is_busy();
        polls_while_open = service.count("/shutdown/session/status") - polls_at_open;
        status_while_open = app->status_var.get();
        return open_for.elapsed() < 3000;
    });

    start_app(make_config(100));
    start_session();
    // Waiting for the answer as well as the dialog ensures that the three seconds are over and the
    // watched values are final before they are checked.
    ASSERT_TRUE(wait_until([&] { return dialogs.count() == 1 && dialogs.answered() == 1; }, 20s));
    EXPECT_EQ(dialogs.seen()[0].text, "manager 요청으로 20초 후 컴퓨터가 종료돼.\n서버에는 알리지 못했어: 서버 점검 중");
    EXPECT_TRUE(flag_cleared);
    // At 100 ms a tick, three seconds have room for about thirty polls; asking for five leaves
    // slack for a slow machine.
    EXPECT_GE(polls_while_open, 5u);
    EXPECT_EQ(status_while_open, "대기 중");  // a poll wrote over the failure meanwhile
    EXPECT_EQ(shutdowns->calls.size(), 1u);
}

// Ticks on a short interval, counted rather than timed.
class PollTicks : public AppFixture {};

TEST_F(PollTicks, ABusyTickSkipsItsRequestButKeepsTicking) {
    // The answer is held back for 30 seconds, which keeps the first poll in flight while the
    // following ticks come and go.
    service.on("GET", "/shutdown/session/status",
               CannedResponse{200, "{}", "application/json", std::chrono::seconds(30)});
    start_app(make_config(25));
    answer_create();
    click("startButton");
    // No wait for the flag to clear: the next tick takes it at once.
    ASSERT_TRUE(wait_until([&] { return app->has_token(); }));
    ASSERT_TRUE(wait_until([&] { return service.count("/shutdown/session/status") == 1; }));
    const int ticks = app->poll_ticks();
    // Four more ticks while the request is held show that the timer runs on. The request count
    // below still being 1 shows that those ticks sent nothing.
    ASSERT_TRUE(wait_until([&] { return app->poll_ticks() >= ticks + 4; }));
    EXPECT_EQ(service.count("/shutdown/session/status"), 1u);  // at most one in flight

    // The quick answer is installed before the held one is released. The other way round, the next
    // tick could meet the slow answer and be held in its turn.
    service.on("GET", "/shutdown/session/status", CannedResponse{200, "{}"});
    service.release_held();
    // Three means the released request and at least two new ones, so polling has resumed and not
    // merely finished its pending request.
    ASSERT_TRUE(wait_until([&] { return service.count("/shutdown/session/status") >= 3; }));
    EXPECT_EQ(app->status_var.get(), "대기 중");
}

}  // namespace
}  // namespace vantrel::test
