// SPDX-License-Identifier: Apache-2.0
#include "app_fixture.h"

#include "app/delay_box.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace vantrel::test {
namespace {

using MainWindow = AppFixture;

TEST_F(MainWindow, StartsWithTheInitialFormAndAFixedSize) {
    start_app();
    EXPECT_EQ(root->windowTitle(), "Vantrel - 스트리머");
    // Fixed: 320 wide, 235 high unless the fonts here need more.
    EXPECT_EQ(root->width(), 320);
    EXPECT_GE(root->height(), 235);
    // Equal minimum and maximum sizes are what keep the user from resizing the window.
    EXPECT_EQ(root->minimumSize(), root->size());
    EXPECT_EQ(root->maximumSize(), root->size());

    EXPECT_EQ(widget<QLineEdit>("nameField")->text(), "");
    EXPECT_EQ(widget<QPushButton>("startButton")->text(), "시작");
    EXPECT_EQ(widget<QPushButton>("newCodeButton")->text(), "새 코드");
    EXPECT_EQ(widget<QGroupBox>("codePanel")->title(), "접속 코드");
    // Placeholder shown until a session supplies a code.
    EXPECT_EQ(widget<QLabel>("codeLabel")->text(), "------");
    EXPECT_TRUE(widget<QLabel>("codeLabel")->font().bold());
    EXPECT_EQ(widget<QLabel>("codeLabel")->font().pointSize(), 22);
    EXPECT_EQ(widget<QCheckBox>("allowBox")->text(), "종료 허용");
    EXPECT_FALSE(widget<QCheckBox>("allowBox")->isChecked());
    EXPECT_EQ(widget<DelayBox>("delayBox")->text_value(), "20");
    EXPECT_EQ(widget<QLabel>("managerLine")->text(), "연결된 매니저 없음");
    EXPECT_EQ(widget<QLabel>("statusLine")->text(), "연결 준비");
    // Every widget fits inside the window at its full height: nothing is cut.
    for (const char* name : {"nameField", "startButton", "newCodeButton", "codePanel", "codeLabel",
                             "allowBox", "delayBox", "managerLine", "statusLine"}) {
        const QWidget* w = widget(name);
        // mapTo converts to the window's coordinates, which matters for widgets nested inside
        // others, whose own position is relative to their parent.
        EXPECT_TRUE(root->rect().contains(QRect(w->mapTo(root.data(), QPoint(0, 0)), w->size()))) << name;
        EXPECT_GE(w->height(), w->minimumSizeHint().height()) << name;
    }
}

TEST_F(MainWindow, WithoutASessionPollTicksSendNothing) {
    start_app(make_config(20));
    // Ticks are counted even when they send nothing. Waiting for five proves that the timer ran,
    // so the empty request list is not merely a poll that never came due.
    ASSERT_TRUE(wait_until([&] { return app->poll_ticks() >= 5; }));
    EXPECT_TRUE(service.requests().empty());
    EXPECT_EQ(app->status_var.get(), "연결 준비");
}

TEST_F(MainWindow, ClosingWithACallInFlightDeliversNothing) {
    // The answer is held for up to 30 seconds, long enough to close the window first. Had it been
    // delivered, the code would read NEW and a token would be set.
    service.on("POST", "/shutdown/session/create",
               CannedResponse{200, R"({"streamer_token": "t", "manager_code": "NEW"})",
                              "application/json", std::chrono::seconds(30)});
    start_app();
    click("startButton");
    ASSERT_TRUE(wait_until([&] { return service.count("/shutdown/session/create") == 1; }));

    root->close();
    // The window must be gone before the answer is released, or it could still be delivered
    // normally. The app object outlives the window, so its state can be read afterwards.
    ASSERT_TRUE(wait_until([&] { return root.isNull(); }));
    service.release_held();
    // The busy flag has to clear even though there is no window left to receive the result.
    ASSERT_TRUE(wait_until([&] { return !app->is_busy(); }));
    EXPECT_EQ(app->code_var.get(), "------");
    EXPECT_FALSE(app->has_token());
    EXPECT_EQ(dialogs.count(), 0u);
}

TEST_F(MainWindow, ClosingSendsNothingWhateverHadTheFocus) {
    for (const char* focused : {"delayBox", "nameField", "startButton"}) {
        SCOPED_TRACE(focused);
        start_app();
        start_session();
        // hasFocus() is true only in the active window, so the window is activated before the
        // focus is set.
        QApplication::setActiveWindow(root);
        widget(focused)->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(wait_until([&] { return widget(focused)->hasFocus(); }));
        // Taken after the session has started and the focus has settled, so only requests caused
        // by closing can change the count.
        const size_t sent = service.requests().size();

        root->close();
        ASSERT_TRUE(wait_until([&] { return root.isNull(); }));
        // A request asked for during teardown would hold the busy flag now.
        EXPECT_FALSE(app->is_busy());
        // Waits for background calls to finish, so that a late request would already be in the
        // service's list when it is counted.
        ASSERT_TRUE(wait_until([] { return background_calls_in_flight() == 0; }));
        EXPECT_EQ(service.requests().size(), sent);
        // Drops this round's app before the next round builds a new one.
        app.reset();
    }
}

TEST_F(MainWindow, ClosingTakesTheNoticeWindowAlong) {
    start_app();
    app->show_shutdown_notice("매니저", 20);
    // A QPointer becomes null when its widget is destroyed, so the wait below requires the notice
    // to be deleted, not just hidden.
    QPointer<QWidget> notice = app->notice_window();
    ASSERT_TRUE(notice);
    root->close();
    ASSERT_TRUE(wait_until([&] { return root.isNull() && notice.isNull(); }));
    EXPECT_TRUE(service.requests().empty());  // nothing is sent on close
}

}  // namespace
}  // namespace vantrel::test
