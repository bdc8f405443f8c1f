// SPDX-License-Identifier: Apache-2.0
#include "app_fixture.h"

#include "app/delay_box.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QApplication>
#include <QInputMethodEvent>

namespace vantrel::test {
namespace {

using SessionStart = AppFixture;

Json body_of(const RecordedRequest& request) { return Json::parse(request.body); }

TEST_F(SessionStart, StartFillsTheFormFromTheResponse) {
    start_app();
    answer_create("tok-1", "K7Q2ZP", /*allow=*/true);
    // Korean arrives through the input method, as it does when typed.
    QInputMethodEvent typed;
    typed.setCommitString("  홍길동 ");
    QApplication::sendEvent(widget<QLineEdit>("nameField"), &typed);
    ASSERT_EQ(app->streamer_name_var.get(), "  홍길동 ");
    click("startButton");
    ASSERT_TRUE(wait_until([&] { return app->has_token() && idle(); }));

    EXPECT_EQ(app->code_var.get(), "K7Q2ZP");
    EXPECT_TRUE(widget<QCheckBox>("allowBox")->isChecked());
    EXPECT_EQ(app->status_var.get(), "대기 중");
    EXPECT_EQ(app->manager_var.get(), "연결된 매니저 없음");
    const auto sent = service.requests_to("/shutdown/session/create");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"streamer_name": "\ud64d\uae38\ub3d9", "shutdown_delay_sec": 20})");
    EXPECT_EQ(dialogs.count(), 0u);
}

// An input method in the middle of a syllable: the field shows it, but it is not the field's
// text until committed, which is what a focus change or the platform's commit does.
class ComposingInputMethod {
public:
    void compose(QWidget* field, const QString& syllable) {
        preedit_ = syllable;
        QInputMethodEvent composing(syllable, {});
        QApplication::sendEvent(field, &composing);
    }
    void commit() {
        if (preedit_.isEmpty() || !QApplication::focusWidget()) return;
        QInputMethodEvent committed;
        committed.setCommitString(preedit_);
        preedit_.clear();
        QApplication::sendEvent(QApplication::focusWidget(), &committed);
    }

private:
    QString preedit_;
};

TEST_F(SessionStart, ASyllableBeingComposedIsSentAsTheFieldShowsIt) {
    auto input_method = std::make_shared<ComposingInputMethod>();
    hooks.commit_text_input = [input_method] { input_method->commit(); };
    start_app();
    answer_create();
    auto* field = widget<QLineEdit>("nameField");
    QApplication::setActiveWindow(root);
    field->setFocus();
    ASSERT_TRUE(wait_until([&] { return field->hasFocus(); }));
    QInputMethodEvent typed;
    typed.setCommitString("홍길");
    QApplication::sendEvent(field, &typed);
    input_method->compose(field, "동");
    ASSERT_EQ(app->streamer_name_var.get(), "홍길");

    // The mouse on a button that takes no focus: the field keeps it, composing.
    click("startButton");
    ASSERT_TRUE(wait_until([&] { return app->has_token() && idle(); }));
    const auto sent = service.requests_to("/shutdown/session/create");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(body_of(sent[0])["streamer_name"], "홍길동");
    EXPECT_EQ(field->text(), "홍길동");
}

TEST_F(SessionStart, SendsTheTrimmedNameAndTheConvertedDelay) {
    const struct {
        const char* name;
        const char* delay;
        const char* sent_name;
        long long sent_delay;
    } cases[] = {
        {"\u3000스트리머\u3000", "", "스트리머", 20},  // empty box: the default
        {"   ", "500", "", 500},                    // not clamped here
        {"a", "-5", "a", -5},
        {"a", " 30 ", "a", 30},
        {"a", "\uff13\uff10", "a", 30},
    };
    start_app();
    answer_create();
    for (const auto& c : cases) {
        app->streamer_name_var.set(QString::fromUtf8(c.name));
        app->delay_var.set(QString::fromUtf8(c.delay));
        const size_t before = service.count("/shutdown/session/create");
        click("startButton");
        ASSERT_TRUE(wait_until([&] {
            return service.count("/shutdown/session/create") == before + 1 && idle();
        }));
        const Json body = body_of(service.requests_to("/shutdown/session/create").back());
        EXPECT_EQ(body["streamer_name"], c.sent_name) << c.name;
        EXPECT_EQ(body["shutdown_delay_sec"], c.sent_delay) << c.delay;
        // The box keeps what the user left there.
        EXPECT_EQ(widget<DelayBox>("delayBox")->text_value(), QString::fromUtf8(c.delay));
    }
    EXPECT_EQ(dialogs.count(), 0u);
}

TEST_F(SessionStart, ADelayThatIsNotIntegerTextSendsNothingAndSaysWhy) {
    start_app();
    answer_create();
    const struct {
        const char* delay;
        const char* reason;
    } cases[] = {
        {"   ", "정수가 아닙니다"},
        {"abc", "정수가 아닙니다"},
        {"4.5", "정수가 아닙니다"},
        {"99999999999999999999", "정수의 범위(-9223372036854775808 ~ 9223372036854775807)를 벗어났습니다"},
    };
    for (const auto& c : cases) {
        app->delay_var.set(c.delay);
        const size_t shown = dialogs.count();
        click("startButton");
        ASSERT_TRUE(wait_until([&] { return dialogs.count() == shown + 1 && idle(); }));
        EXPECT_EQ(dialogs.seen().back().title, "오류");
        EXPECT_EQ(dialogs.seen().back().text,
                  QString("지연 시간 \"%1\"은(는) %2. 초 단위의 정수를 입력해 주세요.").arg(c.delay, c.reason));
    }
    EXPECT_TRUE(service.requests().empty());
    EXPECT_FALSE(app->has_token());
}

TEST_F(SessionStart, AFailedStartShowsTheServiceTextAndKeepsTheSession) {
    start_app();
    start_session("tok-1", "OLD111");
    service.on("POST", "/shutdown/session/create",
               CannedResponse{409, R"({"detail": "이미 방송 중인 세션이 있습니다"})"});
    click("startButton");
    ASSERT_TRUE(wait_until([&] { return dialogs.count() == 1 && idle(); }));
    EXPECT_EQ(dialogs.seen()[0].title, "오류");
    EXPECT_EQ(dialogs.seen()[0].text, "이미 방송 중인 세션이 있습니다");
    EXPECT_EQ(app->code_var.get(), "OLD111");

    // The old token stays in use.
    service.on("POST", "/shutdown/session/refresh-code", CannedResponse{200, R"({"manager_code": "N"})"});
    dialogs.answer_next(QMessageBox::Yes);
    click("newCodeButton");
    ASSERT_TRUE(wait_until([&] { return service.count("/shutdown/session/refresh-code") == 1 && idle(); }));
    EXPECT_EQ(body_of(service.requests_to("/shutdown/session/refresh-code")[0])["streamer_token"], "tok-1");
}

TEST_F(SessionStart, AnIncompleteResponseAdoptsNothing) {
    const struct {
        const char* body;
        const char* named;
    } cases[] = {
        {R"({"streamer_token": "t"})", "manager_code"},
        {R"({"manager_code": "C"})", "streamer_token"},
        {R"({"streamer_token": "", "manager_code": "C"})", "streamer_token"},  // no token, no session
        {R"({"streamer_token": "t", "manager_code": null})", "manager_code"},
        {R"({"streamer_token": "t", "manager_code": 123})", "manager_code"},
        {R"(["t", "C"])", "JSON"},
    };
    start_app();
    for (const auto& c : cases) {
        service.on("POST", "/shutdown/session/create", CannedResponse{200, c.body});
        const size_t shown = dialogs.count();
        click("startButton");
        ASSERT_TRUE(wait_until([&] { return dialogs.count() == shown + 1 && idle(); }));
        EXPECT_TRUE(dialogs.seen().back().text.contains(c.named)) << c.body;
        EXPECT_FALSE(app->has_token());
        EXPECT_EQ(app->code_var.get(), "------");
        EXPECT_EQ(app->status_var.get(), "연결 준비");
    }
}

TEST_F(SessionStart, AnEmptyManagerCodeIsShownAsItIs) {
    start_app();
    start_session("tok-1", "");
    EXPECT_EQ(app->code_var.get(), "");
    EXPECT_EQ(app->status_var.get(), "대기 중");

    app->code_var.set("OLD111");
    service.on("POST", "/shutdown/session/refresh-code", CannedResponse{200, R"({"manager_code": ""})"});
    dialogs.answer_next(QMessageBox::Yes);
    click("newCodeButton");
    ASSERT_TRUE(wait_until([&] { return app->status_var.get() == "새 코드 발급 완료" && idle(); }));
    EXPECT_EQ(app->code_var.get(), "");
    EXPECT_EQ(dialogs.count(), 1u);  // the question only
}

TEST_F(SessionStart, AStartWhileACallIsInFlightIsDropped) {
    start_app();
    service.on("POST", "/shutdown/session/create",
               CannedResponse{200, R"({"streamer_token": "t", "manager_code": "C"})",
                              "application/json", std::chrono::seconds(30)});
    click("startButton");
    ASSERT_TRUE(wait_until([&] { return service.count("/shutdown/session/create") == 1; }));
    click("startButton");
    click("newCodeButton");  // no token yet: also a create, also dropped
    service.release_held();
    ASSERT_TRUE(wait_until([&] { return app->has_token() && idle(); }));
    EXPECT_EQ(service.count("/shutdown/session/create"), 1u);
    EXPECT_EQ(dialogs.count(), 0u);
}

TEST_F(SessionStart, ARepeatedStartReplacesTheSessionWithoutAQuestion) {
    start_app();
    start_session("tok-1", "AAA111");
    app->allow_var.set(true);
    app->manager_var.set("매니저 연결: 김매니저");
    answer_create("tok-2", "BBB222", /*allow=*/false);  // no allow flag ticked
    click("startButton");
    ASSERT_TRUE(wait_until([&] { return app->code_var.get() == "BBB222" && idle(); }));
    EXPECT_FALSE(app->allow_var.get());
    EXPECT_EQ(app->manager_var.get(), "매니저 연결: 김매니저");  // until the next poll
    EXPECT_EQ(dialogs.count(), 0u);
}

using NewCode = AppFixture;

TEST_F(NewCode, WithoutASessionItStartsOneWithoutAsking) {
    start_app();
    answer_create("tok-1", "FIRST1");
    click("newCodeButton");
    ASSERT_TRUE(wait_until([&] { return app->has_token() && idle(); }));
    EXPECT_EQ(dialogs.count(), 0u);
    EXPECT_EQ(service.count("/shutdown/session/refresh-code"), 0u);
    EXPECT_EQ(app->code_var.get(), "FIRST1");
}

TEST_F(NewCode, AskesFirstAndOnYesIssuesANewCode) {
    start_app();
    start_session("tok-1", "OLD111");
    service.on("POST", "/shutdown/session/refresh-code",
               CannedResponse{200, R"({"manager_code": "NEW222"})"});
    app->manager_var.set("매니저 연결: 김매니저");

    dialogs.answer_next(QMessageBox::No);
    click("newCodeButton");
    ASSERT_EQ(dialogs.count(), 1u);  // the question is modal: answered before click() returns
    EXPECT_EQ(dialogs.seen()[0].title, "새 코드");
    EXPECT_EQ(dialogs.seen()[0].text, "기존 매니저 연결이 끊겨. 새 코드를 만들까?");
    EXPECT_EQ(service.count("/shutdown/session/refresh-code"), 0u);
    EXPECT_EQ(app->code_var.get(), "OLD111");

    dialogs.answer_next(QMessageBox::Yes);
    click("newCodeButton");
    ASSERT_TRUE(wait_until([&] { return app->code_var.get() == "NEW222" && idle(); }));
    EXPECT_EQ(app->manager_var.get(), "연결된 매니저 없음");
    EXPECT_EQ(app->status_var.get(), "새 코드 발급 완료");
    const auto sent = service.requests_to("/shutdown/session/refresh-code");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"streamer_token": "tok-1"})");
}

TEST_F(NewCode, ReturnInTheQuestionAnswersYes) {
    start_app();
    start_session("tok-1", "OLD111");
    service.on("POST", "/shutdown/session/refresh-code", CannedResponse{200, R"({"manager_code": "NEW222"})"});
    dialogs.press_next(Qt::Key_Return);
    click("newCodeButton");
    ASSERT_EQ(dialogs.count(), 1u);
    EXPECT_EQ(dialogs.seen()[0].title, "새 코드");
    ASSERT_TRUE(wait_until([&] { return app->code_var.get() == "NEW222" && idle(); }));
    EXPECT_EQ(service.count("/shutdown/session/refresh-code"), 1u);
}

TEST_F(NewCode, AFailureKeepsTheOldCode) {
    start_app();
    start_session("tok-1", "OLD111");
    service.on("POST", "/shutdown/session/refresh-code",
               CannedResponse{500, "<html>oops</html>", "text/html"});
    dialogs.answer_next(QMessageBox::Yes);
    click("newCodeButton");
    ASSERT_TRUE(wait_until([&] { return dialogs.count() == 2 && idle(); }));
    EXPECT_EQ(dialogs.seen()[1].title, "오류");
    EXPECT_TRUE(dialogs.seen()[1].text.contains("500"));
    EXPECT_EQ(app->code_var.get(), "OLD111");
}

TEST_F(NewCode, YesWhileACallIsInFlightSendsNothing) {
    start_app();
    start_session();
    service.on("POST", "/shutdown/session/toggle",
               CannedResponse{200, "{}", "application/json", std::chrono::seconds(30)});
    app->allow_var.set(true);
    app->toggle_allow();
    ASSERT_TRUE(wait_until([&] { return service.count("/shutdown/session/toggle") == 1; }));
    dialogs.answer_next(QMessageBox::Yes);
    click("newCodeButton");
    EXPECT_EQ(dialogs.count(), 1u);
    service.release_held();
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_EQ(service.count("/shutdown/session/refresh-code"), 0u);
    EXPECT_EQ(dialogs.count(), 1u);
}

}  // namespace
}  // namespace vantrel::test
