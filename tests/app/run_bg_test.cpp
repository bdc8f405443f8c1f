// SPDX-License-Identifier: Apache-2.0
#include "app_fixture.h"

#include <atomic>
#include <stdexcept>

namespace vantrel::test {
namespace {

using RunBg = AppFixture;

TEST_F(RunBg, ACallWhileBusyIsDroppedAndTheFirstCompletesOnce) {
    start_app();
    std::atomic<bool> release{false};
    std::atomic<int> second_ran{0};
    int first_done = 0;
    int second_done = 0;

    app->run_bg(
        [&] {
            while (!release) std::this_thread::yield();
            return Json{{"n", 1}};
        },
        [&](const Outcome& outcome) {
            EXPECT_FALSE(outcome.failed());
            EXPECT_TRUE(app->is_busy());  // handlers start while the flag is set
            ++first_done;
        });
    EXPECT_TRUE(app->is_busy());
    app->run_bg([&] { ++second_ran; return Json(); }, [&](const Outcome&) { ++second_done; });
    release = true;

    ASSERT_TRUE(wait_until([&] { return !app->is_busy(); }));
    EXPECT_EQ(first_done, 1);
    EXPECT_EQ(second_ran, 0);
    EXPECT_EQ(second_done, 0);
    EXPECT_EQ(dialogs.count(), 0u);
}

TEST_F(RunBg, ACallFromInsideAHandlerIsDropped) {
    start_app();
    int inner_done = 0;
    app->run_bg([] { return Json(); },
                [&](const Outcome&) { app->run_bg([] { return Json(); }, [&](const Outcome&) { ++inner_done; }); });
    ASSERT_TRUE(wait_until([&] { return !app->is_busy(); }));
    EXPECT_EQ(inner_done, 0);
}

TEST_F(RunBg, AThrowingHandlerStillClearsTheFlag) {
    start_app();
    // Whatever is thrown, not only standard exceptions, stops at the runner.
    const std::function<void()> throws[] = {
        [] { throw std::runtime_error("handler"); },
        [] { throw 42; },
        [] { throw "text"; },
    };
    int done = 0;
    for (const auto& thrower : throws) {
        app->run_bg([] { return Json(); }, [&](const Outcome&) { thrower(); });
        ASSERT_TRUE(wait_until([&] { return !app->is_busy(); }));
        app->run_bg([] { return Json(); }, [&](const Outcome&) { ++done; });
        ASSERT_TRUE(wait_until([&] { return !app->is_busy(); }));
    }
    EXPECT_EQ(done, 3);
    EXPECT_EQ(dialogs.count(), 0u);
}

TEST_F(RunBg, AWorkFunctionThrowingAnythingEndsInTheHandler) {
    start_app();
    std::vector<Outcome> seen;
    app->run_bg([]() -> Json { throw 42; }, [&](const Outcome& o) { seen.push_back(o); });
    ASSERT_TRUE(wait_until([&] { return !app->is_busy(); }));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].result.has_value());
    ASSERT_TRUE(seen[0].failed());
    EXPECT_FALSE(seen[0].failure->empty());
}

TEST_F(RunBg, WithoutAHandlerAFailureShowsTheErrorDialog) {
    start_app();
    app->run_bg([]() -> Json { throw ApiError("서버에 연결할 수 없습니다"); });
    ASSERT_TRUE(wait_until([&] { return dialogs.count() == 1 && !app->is_busy(); }));
    EXPECT_EQ(dialogs.seen()[0].title, "오류");
    EXPECT_EQ(dialogs.seen()[0].text, "서버에 연결할 수 없습니다");
    EXPECT_EQ(dialogs.seen()[0].icon, QMessageBox::Critical);

    app->run_bg([] { return Json{{"ok", true}}; });
    ASSERT_TRUE(wait_until([&] { return !app->is_busy(); }));
    EXPECT_EQ(dialogs.count(), 1u);
}

TEST_F(RunBg, TheHandlerGetsExactlyOneOfResultAndFailure) {
    start_app();
    std::vector<Outcome> seen;
    app->run_bg([] { return Json::object(); }, [&](const Outcome& o) { seen.push_back(o); });
    ASSERT_TRUE(wait_until([&] { return !app->is_busy(); }));
    app->run_bg([]() -> Json { throw std::invalid_argument("변환 실패"); },
                [&](const Outcome& o) { seen.push_back(o); });
    ASSERT_TRUE(wait_until([&] { return !app->is_busy() && seen.size() == 2; }));
    EXPECT_TRUE(seen[0].result.has_value() && !seen[0].failed());
    EXPECT_EQ(*seen[0].result, Json::object());
    EXPECT_TRUE(!seen[1].result.has_value() && seen[1].failed());
    EXPECT_EQ(*seen[1].failure, "변환 실패");
}

}  // namespace
}  // namespace vantrel::test
