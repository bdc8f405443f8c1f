// SPDX-License-Identifier: Apache-2.0
#include "app_fixture.h"

#include "app/delay_box.h"

#include <QApplication>
#include <QCheckBox>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionSpinBox>
#include <QTest>
#include <QWheelEvent>

#include <ostream>
#include <string>
#include <vector>

namespace vantrel::test {
namespace {

constexpr const char* kToggle = "/shutdown/session/toggle";
constexpr const char* kDelay = "/shutdown/session/delay";
constexpr const char* kStatus = "/shutdown/session/status";

std::string delay_body(long long seconds) {
    return R"({"streamer_token": "tok-1", "shutdown_delay_sec": )" + std::to_string(seconds) + "}";
}

std::string toggle_body(bool allow) {
    return std::string(R"({"streamer_token": "tok-1", "allow_shutdown": )") +
           (allow ? "true" : "false") + "}";
}

// Records the allow box as each message box appears, to tell what happened
// before a dialog from what happened after it was closed.
class AllowBoxAtDialog final : public QObject {
public:
    explicit AllowBoxAtDialog(const QCheckBox* box) : box_(box) { qApp->installEventFilter(this); }
    ~AllowBoxAtDialog() override { qApp->removeEventFilter(this); }

    std::vector<bool> ticked;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && qobject_cast<QMessageBox*>(watched))
            ticked.push_back(box_->isChecked());
        return false;
    }

private:
    const QCheckBox* box_;
};

class SettingsFixture : public AppFixture {
protected:
    void start_quiet_app(long long default_delay = 20) {
        AppConfig config = make_config();
        config.default_delay = default_delay;
        start_app(std::move(config));
        // Focus only moves inside an active window.
        root->activateWindow();
        QApplication::setActiveWindow(root);
        ASSERT_TRUE(wait_until([&] { return root->isActiveWindow(); }));
    }

    // The service stores whatever delay it is sent and reports it back.
    void echo_delay() {
        service.on("POST", kDelay, [](const RecordedRequest& request) {
            const Json sent = Json::parse(request.body);
            return CannedResponse{200, Json{{"shutdown_delay_sec", sent.at("shutdown_delay_sec")}}.dump()};
        });
    }

    vantrel::DelayBox* delay_box() const { return widget<vantrel::DelayBox>("delayBox"); }
    QCheckBox* allow_box() const { return widget<QCheckBox>("allowBox"); }

    void focus_delay_box() {
        delay_box()->setFocus(Qt::MouseFocusReason);
        ASSERT_TRUE(wait_until([&] { return delay_box()->hasFocus(); }));
    }
    void leave_delay_box() {
        widget<QLineEdit>("nameField")->setFocus(Qt::TabFocusReason);
        ASSERT_FALSE(delay_box()->hasFocus());
    }

    // Replaces the box's text the way a user does: select all, erase, type.
    // Text beyond ASCII (full-width digits) arrives through the input method.
    void type_delay(const QString& text) {
        focus_delay_box();
        delay_box()->findChild<QLineEdit*>()->selectAll();
        QTest::keyClick(delay_box(), Qt::Key_Backspace);
        bool latin1 = true;
        for (QChar c : text) latin1 = latin1 && c.unicode() < 0x80;
        if (latin1) {
            QTest::keyClicks(delay_box(), text);
        } else {
            QInputMethodEvent typed;
            typed.setCommitString(text);
            QApplication::sendEvent(delay_box(), &typed);
        }
        ASSERT_EQ(delay_box()->text_value(), text);
        ASSERT_EQ(app->delay_var.get(), text);
    }

    void wheel_delay_box(int delta) {
        const QPointF at(5, 5);
        QWheelEvent wheel(at, delay_box()->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(delay_box(), &wheel);
    }

    void click_delay_up_button() {
        QStyleOptionSpinBox option;
        option.initFrom(delay_box());
        option.frame = delay_box()->hasFrame();
        option.buttonSymbols = delay_box()->buttonSymbols();
        option.subControls = QStyle::SC_SpinBoxFrame | QStyle::SC_SpinBoxEditField |
                             QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown;
        option.stepEnabled = QAbstractSpinBox::StepUpEnabled | QAbstractSpinBox::StepDownEnabled;
        const QRect up = delay_box()->style()->subControlRect(QStyle::CC_SpinBox, &option,
                                                              QStyle::SC_SpinBoxUp, delay_box());
        ASSERT_TRUE(up.isValid());
        QTest::mouseClick(delay_box(), Qt::LeftButton, {}, up.center());
    }

    // A real click on the check box's indicator.
    void click_allow_box() {
        QStyleOptionButton option;
        option.initFrom(allow_box());
        const QRect indicator =
            allow_box()->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, allow_box());
        QTest::mouseClick(allow_box(), Qt::LeftButton, {}, indicator.center());
    }

    // Waits until the delay request number `n` has been answered.
    bool delay_sent(size_t n) {
        return wait_until([&] { return service.count(kDelay) == n && idle(); });
    }
};

using AllowBox = SettingsFixture;
using DelayBox = SettingsFixture;

// ---- allow box --------------------------------------------------------------

TEST_F(AllowBox, BeforeStartItIsUntickedAgainBeforeTheNotice) {
    start_quiet_app();
    AllowBoxAtDialog at_dialog(allow_box());
    click_allow_box();

    ASSERT_EQ(dialogs.count(), 1u);  // modal: answered before the click returns
    EXPECT_EQ(dialogs.seen()[0].title, "안내");
    EXPECT_EQ(dialogs.seen()[0].text, "먼저 시작 버튼을 눌러줘.");
    EXPECT_EQ(dialogs.seen()[0].icon, QMessageBox::Information);
    ASSERT_EQ(at_dialog.ticked.size(), 1u);
    EXPECT_FALSE(at_dialog.ticked[0]);
    EXPECT_FALSE(allow_box()->isChecked());
    EXPECT_FALSE(app->allow_var.get());
    EXPECT_FALSE(app->is_busy());
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(AllowBox, WhileTheFirstStartIsInFlightThereIsNoTokenYet) {
    start_quiet_app();
    service.on("POST", "/shutdown/session/create",
               CannedResponse{200,
                              R"({"streamer_token": "tok-1", "manager_code": "C", "allow_shutdown": true})",
                              "application/json", std::chrono::seconds(30)});
    click("startButton");
    ASSERT_TRUE(wait_until([&] { return service.count("/shutdown/session/create") == 1; }));

    // The missing token is told, not swallowed by the busy flag.
    click_allow_box();
    ASSERT_EQ(dialogs.count(), 1u);
    EXPECT_EQ(dialogs.seen()[0].title, "안내");
    EXPECT_FALSE(allow_box()->isChecked());

    service.release_held();
    ASSERT_TRUE(wait_until([&] { return app->has_token() && idle(); }));
    EXPECT_TRUE(allow_box()->isChecked());  // from the create response
    EXPECT_EQ(service.count(kToggle), 0u);
}

TEST_F(AllowBox, EachClickSendsTheNewStateAndReportsIt) {
    start_quiet_app();
    start_session();
    service.on("POST", kToggle, CannedResponse{200, "{}"});

    size_t sent = 0;
    for (const bool ticked : {false, true}) {  // the session started with shutdown allowed
        click_allow_box();
        EXPECT_EQ(allow_box()->isChecked(), ticked);
        ASSERT_TRUE(wait_until([&] { return service.count(kToggle) == sent + 1 && idle(); }));
        ++sent;
        EXPECT_EQ(service.requests_to(kToggle).back().body, toggle_body(ticked));
        EXPECT_EQ(app->status_var.get(), ticked ? "종료 허용 켜짐" : "종료 허용 꺼짐");
        EXPECT_EQ(allow_box()->isChecked(), ticked);
        EXPECT_EQ(app->allow_var.get(), ticked);
    }
    EXPECT_EQ(dialogs.count(), 0u);
}

TEST_F(AllowBox, AFailedToggleIsRolledBackBeforeTheErrorIsShown) {
    start_quiet_app();
    start_session();
    service.on("POST", kToggle, CannedResponse{403, R"({"detail": "허용을 바꿀 수 없는 세션입니다"})"});
    AllowBoxAtDialog at_dialog(allow_box());

    for (const bool before : {false, true}) {
        app->allow_var.set(before);
        const size_t shown = dialogs.count();
        click_allow_box();
        ASSERT_TRUE(wait_until([&] { return dialogs.count() == shown + 1 && idle(); }));
        EXPECT_EQ(service.requests_to(kToggle).back().body, toggle_body(!before));
        EXPECT_EQ(dialogs.seen().back().title, "오류");
        EXPECT_EQ(dialogs.seen().back().text, "허용을 바꿀 수 없는 세션입니다");
        ASSERT_EQ(at_dialog.ticked.size(), shown + 1);
        EXPECT_EQ(at_dialog.ticked.back(), before) << "not rolled back before the dialog";
        EXPECT_EQ(allow_box()->isChecked(), before);
        EXPECT_EQ(app->allow_var.get(), before);
        EXPECT_EQ(app->status_var.get(), "대기 중");
    }
    // The roll-back itself sends nothing.
    EXPECT_EQ(service.count(kToggle), 2u);
}

TEST_F(AllowBox, AClickWhileACallIsInFlightIsUndoneAndSendsNothing) {
    start_quiet_app();
    start_session();
    service.on("GET", kStatus,
               CannedResponse{200, R"({"manager_code": "ABC123"})", "application/json",
                              std::chrono::seconds(30)});
    service.on("POST", kToggle, CannedResponse{200, "{}"});
    app->poll_status();
    ASSERT_TRUE(wait_until([&] { return service.count(kStatus) == 1; }));
    ASSERT_TRUE(app->is_busy());

    for (const bool before : {false, true}) {
        app->allow_var.set(before);
        click_allow_box();
        EXPECT_EQ(allow_box()->isChecked(), before);
        EXPECT_EQ(app->allow_var.get(), before);
    }
    EXPECT_EQ(app->status_var.get(), "대기 중");

    service.release_held();
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_EQ(service.count(kToggle), 0u);
    EXPECT_EQ(dialogs.count(), 0u);
    EXPECT_TRUE(allow_box()->isChecked());
}

TEST_F(AllowBox, FormValuesSetByTheProgramStartNothing) {
    start_quiet_app();
    app->allow_var.set(true);  // no token: a toggle would show the notice
    app->allow_var.set(false);
    EXPECT_EQ(dialogs.count(), 0u);

    answer_create("tok-1", "ABC123", /*allow=*/true);
    click("startButton");
    ASSERT_TRUE(wait_until([&] { return app->has_token() && idle(); }));
    EXPECT_TRUE(allow_box()->isChecked());

    app->allow_var.set(false);
    EXPECT_FALSE(allow_box()->isChecked());
    app->allow_var.set(true);
    app->delay_var.set("7");
    EXPECT_EQ(delay_box()->text_value(), "7");
    EXPECT_FALSE(app->is_busy());  // a started call would hold the flag
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_EQ(service.requests().size(), 1u);  // the create alone
    EXPECT_EQ(dialogs.count(), 0u);
}

// ---- delay box --------------------------------------------------------------

TEST_F(DelayBox, LeavingTheBoxWritesBackAndSendsTheDelayInRange) {
    const struct {
        const char* typed;
        const char* shown;
        long long sent;  // -1: nothing is sent
    } cases[] = {
        {"150", "120", 120},
        {"-7", "0", 0},
        {" 45 ", "45", 45},
        {"007", "7", 7},
        {"", "20", 20},                  // empty stands for the default
        {"\uff14\uff15", "45", 45},      // full-width digits
        {"abc", "20", -1},
        {"4.5", "20", -1},
    };
    start_quiet_app();
    start_session();
    echo_delay();

    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        type_delay(QString::fromUtf8(c.typed));
        const size_t before = service.count(kDelay);
        app->status_var.set("대기 중");
        leave_delay_box();
        EXPECT_EQ(delay_box()->text_value(), c.shown);
        EXPECT_EQ(app->delay_var.get(), c.shown);
        if (c.sent < 0) {
            EXPECT_FALSE(app->is_busy());  // run_bg was not asked
            EXPECT_EQ(service.count(kDelay), before);
            EXPECT_EQ(app->status_var.get(), "대기 중");
            continue;
        }
        ASSERT_TRUE(delay_sent(before + 1));
        EXPECT_EQ(service.requests_to(kDelay).back().body, delay_body(c.sent));
        EXPECT_EQ(app->status_var.get(), QString("지연 %1초").arg(c.sent));
    }
    EXPECT_EQ(dialogs.count(), 0u);
}

TEST_F(DelayBox, ADefaultAboveTheRangeIsClampedOnlyWhenSent) {
    start_quiet_app(/*default_delay=*/500);
    EXPECT_EQ(delay_box()->text_value(), "500");
    start_session();
    echo_delay();

    type_delay("");
    leave_delay_box();
    EXPECT_EQ(delay_box()->text_value(), "120");
    ASSERT_TRUE(delay_sent(1));
    EXPECT_EQ(service.requests_to(kDelay).back().body, delay_body(120));

    type_delay("abc");
    leave_delay_box();
    EXPECT_EQ(delay_box()->text_value(), "500");
    EXPECT_FALSE(app->is_busy());
    EXPECT_EQ(service.count(kDelay), 1u);

    focus_delay_box();
    leave_delay_box();
    EXPECT_EQ(delay_box()->text_value(), "120");
    ASSERT_TRUE(delay_sent(2));
    EXPECT_EQ(service.requests_to(kDelay).back().body, delay_body(120));

    // A step from text that is no number starts at the default, brought into range.
    type_delay("abc");
    QTest::keyClick(delay_box(), Qt::Key_Down);
    EXPECT_EQ(delay_box()->text_value(), "119");
    ASSERT_TRUE(delay_sent(3));
    EXPECT_EQ(service.requests_to(kDelay).back().body, delay_body(119));
}

TEST_F(DelayBox, LeavingItUnchangedSendsTheSameDelayAgain) {
    start_quiet_app();
    start_session();
    echo_delay();

    for (size_t n = 1; n <= 2; ++n) {
        app->status_var.set("대기 중");
        focus_delay_box();
        leave_delay_box();
        ASSERT_TRUE(delay_sent(n));
        EXPECT_EQ(service.requests_to(kDelay).back().body, delay_body(20));
        EXPECT_EQ(app->status_var.get(), "지연 20초");
    }
    EXPECT_EQ(delay_box()->text_value(), "20");
}

TEST_F(DelayBox, EveryArrowStepWritesTheBoxAndSends) {
    start_quiet_app();
    start_session();
    echo_delay();
    focus_delay_box();

    QTest::keyClick(delay_box(), Qt::Key_Up);
    EXPECT_EQ(app->delay_var.get(), "21");
    ASSERT_TRUE(delay_sent(1));
    EXPECT_EQ(service.requests_to(kDelay).back().body, delay_body(21));
    EXPECT_EQ(app->status_var.get(), "지연 21초");

    wheel_delay_box(-120);
    EXPECT_EQ(app->delay_var.get(), "20");
    ASSERT_TRUE(delay_sent(2));
    EXPECT_EQ(service.requests_to(kDelay).back().body, delay_body(20));

    click_delay_up_button();
    EXPECT_EQ(app->delay_var.get(), "21");
    ASSERT_TRUE(delay_sent(3));
    EXPECT_EQ(service.requests_to(kDelay).back().body, delay_body(21));

    // Ctrl does not turn a step into ten.
    QTest::keyClick(delay_box(), Qt::Key_Up, Qt::ControlModifier);
    EXPECT_EQ(app->delay_var.get(), "22");
    ASSERT_TRUE(delay_sent(4));
    EXPECT_EQ(service.requests_to(kDelay).back().body, delay_body(22));

    EXPECT_EQ(delay_box()->text_value(), "22");
    EXPECT_EQ(dialogs.count(), 0u);
}

TEST_F(DelayBox, TypingAloneSendsNothing) {
    start_quiet_app();
    start_session();
    echo_delay();
    focus_delay_box();
    delay_box()->findChild<QLineEdit*>()->selectAll();
    QTest::keyClicks(delay_box(), "45");

    EXPECT_EQ(app->delay_var.get(), "45");
    EXPECT_FALSE(app->is_busy());
    EXPECT_EQ(service.count(kDelay), 0u);

    // The typed value goes out with the next focus loss.
    leave_delay_box();
    ASSERT_TRUE(delay_sent(1));
    EXPECT_EQ(service.requests_to(kDelay).back().body, delay_body(45));
}

TEST_F(DelayBox, AStepWhileACallIsInFlightWritesTheBoxOnly) {
    start_quiet_app();
    start_session();
    service.on("POST", kDelay,
               CannedResponse{200, R"({"shutdown_delay_sec": 21})", "application/json",
                              std::chrono::seconds(30)});
    focus_delay_box();
    QTest::keyClick(delay_box(), Qt::Key_Up);
    ASSERT_TRUE(wait_until([&] { return service.count(kDelay) == 1; }));

    QTest::keyClick(delay_box(), Qt::Key_Up);
    EXPECT_EQ(delay_box()->text_value(), "22");
    EXPECT_EQ(app->delay_var.get(), "22");

    service.release_held();
    ASSERT_TRUE(delay_sent(1));
    EXPECT_EQ(app->status_var.get(), "지연 21초");
    EXPECT_EQ(delay_box()->text_value(), "22");  // a value the service never received

    echo_delay();
    leave_delay_box();
    ASSERT_TRUE(delay_sent(2));
    EXPECT_EQ(service.requests_to(kDelay).back().body, delay_body(22));
}

TEST_F(DelayBox, WithoutASessionStepsStayInRangeAndNothingIsSent) {
    const struct {
        const char* from;
        int key;
        const char* to;
    } cases[] = {
        {"119", Qt::Key_Up, "120"},
        {"120", Qt::Key_Up, "120"},  // no wrap to 0
        {"1", Qt::Key_Down, "0"},
        {"0", Qt::Key_Down, "0"},    // no wrap to 120
        {"500", Qt::Key_Down, "119"},  // out of range: from the nearest end
        {"500", Qt::Key_Up, "120"},
        {"-7", Qt::Key_Up, "1"},
        {"-7", Qt::Key_Down, "0"},
        {" 45 ", Qt::Key_Up, "46"},
        {"abc", Qt::Key_Up, "21"},   // no number: from the default
        {"", Qt::Key_Down, "19"},
    };
    start_quiet_app();

    type_delay("500");
    leave_delay_box();
    EXPECT_EQ(delay_box()->text_value(), "500");  // left as typed

    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + (c.key == Qt::Key_Up ? " up" : " down"));
        type_delay(c.from);
        QTest::keyClick(delay_box(), Qt::Key(c.key));
        EXPECT_EQ(delay_box()->text_value(), c.to);
        EXPECT_EQ(app->delay_var.get(), c.to);
    }
    // Part of a notch (touch pads) is no step.
    type_delay("abc");
    wheel_delay_box(30);
    EXPECT_EQ(delay_box()->text_value(), "abc");

    leave_delay_box();
    EXPECT_FALSE(app->is_busy());
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(dialogs.count(), 0u);
}

TEST_F(DelayBox, TheStatusShowsTheValueTheServiceReports) {
    start_quiet_app();
    start_session();
    service.on("POST", kDelay, CannedResponse{200, R"({"shutdown_delay_sec": 90})"});
    type_delay("30");
    leave_delay_box();
    ASSERT_TRUE(delay_sent(1));
    EXPECT_EQ(service.requests_to(kDelay).back().body, delay_body(30));
    EXPECT_EQ(app->status_var.get(), "지연 90초");
    EXPECT_EQ(delay_box()->text_value(), "30");
}

TEST_F(DelayBox, EachAnswerSaysWhatHappenedAndTheBoxKeepsItsValue) {
    const QString failed = "지연 시간 저장 실패: ";
    const QString accepted_without_value = "지연 30초 보냄 (응답에 저장된 값이 없음)";
    const struct {
        int status;
        const char* body;
        QString says;  // the whole status line, or for a failure a word it must hold
        bool exact;
    } cases[] = {
        {500, R"({"detail": "저장 실패"})", failed + "저장 실패", true},
        {502, "<html>", failed + "502", false},
        // Accepted, only the stored value is not told.
        {200, "{}", accepted_without_value, true},
        {200, R"({"shutdown_delay_sec": null})", accepted_without_value, true},
        {200, "[30]", accepted_without_value, true},
    };
    start_quiet_app();
    start_session();

    size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        service.on("POST", kDelay, CannedResponse{c.status, c.body});
        type_delay("30");
        leave_delay_box();
        ASSERT_TRUE(delay_sent(++sent));
        const QString status = app->status_var.get();
        if (c.exact) {
            EXPECT_EQ(status, c.says);
        } else {
            EXPECT_TRUE(status.startsWith(failed)) << status.toStdString();
            EXPECT_TRUE(status.contains(c.says.mid(failed.size()))) << status.toStdString();
        }
        EXPECT_EQ(delay_box()->text_value(), "30");
    }
    EXPECT_EQ(dialogs.count(), 0u);
}

}  // namespace
}  // namespace vantrel::test
