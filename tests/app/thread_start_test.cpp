// SPDX-License-Identifier: Apache-2.0
#include "app_fixture.h"

#include <pthread.h>

#include <QLabel>

namespace vantrel::test {
namespace {

// While it lives, no new thread of this process can start: every thread asks for a stack
// larger than the address space. That is what memory or thread pressure does to the client.
class ThreadsCannotStart {
public:
    ThreadsCannotStart() {
        pthread_getattr_default_np(&saved_);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, size_t{1} << 47);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    ~ThreadsCannotStart() {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }
    ThreadsCannotStart(const ThreadsCannotStart&) = delete;
    ThreadsCannotStart& operator=(const ThreadsCannotStart&) = delete;

private:
    pthread_attr_t saved_;
};

using ThreadStart = AppFixture;

TEST_F(ThreadStart, AnOperationWhoseThreadCannotStartFailsWithAMessageAndFreesTheFlag) {
    start_app();
    answer_create("tok-1", "CODE01");
    {
        ThreadsCannotStart starved;
        click("startButton");
        ASSERT_TRUE(wait_until([&] { return dialogs.count() == 1 && idle(); }));
    }
    EXPECT_EQ(dialogs.seen()[0].title, "오류");
    EXPECT_TRUE(dialogs.seen()[0].text.startsWith("작업 스레드를 시작하지 못했습니다: "))
        << dialogs.seen()[0].text.toStdString();
    EXPECT_EQ(service.count("/shutdown/session/create"), 0u);
    EXPECT_FALSE(app->has_token());

    // Once threads start again, so does the client.
    click("startButton");
    ASSERT_TRUE(wait_until([&] { return app->has_token() && idle(); }));
    EXPECT_EQ(app->code_var.get(), "CODE01");
}

TEST_F(ThreadStart, APollWhoseThreadCannotStartShowsAConnectionError) {
    start_app();
    start_session();
    {
        ThreadsCannotStart starved;
        app->poll_status();
        ASSERT_TRUE(wait_until([&] { return app->status_var.get().startsWith("연결 오류: ") && idle(); }));
    }
    EXPECT_TRUE(app->status_var.get().contains("작업 스레드를 시작하지 못했습니다"));
    EXPECT_EQ(service.count("/shutdown/session/status"), 0u);
    EXPECT_EQ(dialogs.count(), 0u);
}

}  // namespace
}  // namespace vantrel::test
