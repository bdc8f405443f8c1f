// SPDX-License-Identifier: Apache-2.0
#include "app_fixture.h"

#include "app/config.h"

#include <QElapsedTimer>
#include <QTimer>

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;

// The configuration the program builds from its environment, pointed at the
// fake service; nothing else is changed.
class ProductTiming : public AppFixture {
protected:
    AppConfig product_config() const {
        const std::string url = service.url();
        return config_from_env([url](const char* name) -> std::optional<std::string> {
            if (std::string(name) == "VANTREL_SERVER_URL") return url;
            return std::nullopt;
        });
    }
    static double ms_since(const QElapsedTimer& clock) { return clock.nsecsElapsed() / 1e6; }
};

TEST_F(ProductTiming, TheDefaultsAreTheProductIntervals) {
    const AppConfig config = product_config();
    EXPECT_EQ(config.first_poll_ms, 400);
    EXPECT_EQ(config.poll_interval_ms, 3000);
    EXPECT_EQ(config.notice_close_ms, 8000);
    EXPECT_EQ(config.http.timeout, 12s);
}

// Ticks at 400 ms, then every 3000 ms, and the notice closing after 8000 ms,
// measured on the real clock. Precise timers never fire early; a coarse one
// may by up to 5 %. Upper bounds are loose: the machine may be loaded.
TEST_F(ProductTiming, TicksAndTheNoticeKeepTheirTimes) {
    QElapsedTimer clock;
    clock.start();
    start_app(product_config());
    auto* poll_timer = root->findChild<QTimer*>("pollTimer");
    ASSERT_TRUE(poll_timer);
    EXPECT_EQ(poll_timer->timerType(), Qt::PreciseTimer);
    EXPECT_EQ(poll_timer->interval(), 400);
    std::vector<double> ticks;
    QObject scope;  // ends the connection with the locals it writes to
    QObject::connect(poll_timer, &QTimer::timeout, &scope,
                     [&] { ticks.push_back(ms_since(clock)); });

    app->show_shutdown_notice("매니저", 20);
    const double notice_opened = ms_since(clock);
    QPointer<QWidget> notice = app->notice_window();
    auto* close_timer = notice->findChild<QTimer*>("noticeCloseTimer");
    ASSERT_TRUE(close_timer);
    EXPECT_EQ(close_timer->timerType(), Qt::PreciseTimer);
    EXPECT_EQ(close_timer->interval(), 8000);

    ASSERT_TRUE(wait_until([&] { return notice.isNull(); }, 12s));
    const double notice_closed = ms_since(clock);
    ASSERT_TRUE(wait_until([&] { return ticks.size() >= 3; }, 5s));

    EXPECT_GE(notice_closed - notice_opened, 8000 - 1);
    EXPECT_LT(notice_closed - notice_opened, 8000 + 2000);
    EXPECT_GE(ticks[0], 400 - 1);
    EXPECT_LT(ticks[0], 400 + 2000);
    for (size_t i = 1; i < ticks.size(); ++i) {
        EXPECT_GE(ticks[i] - ticks[i - 1], 3000 - 1) << i;
        EXPECT_LT(ticks[i] - ticks[i - 1], 3000 + 2000) << i;
    }
    EXPECT_EQ(poll_timer->interval(), 3000);
    EXPECT_TRUE(service.requests().empty());  // no session: the ticks send nothing
}

// A status request that hangs fails after the product's 12 s, and the poll
// reports it; the ticks meanwhile skip.
TEST_F(ProductTiming, AHangingStatusRequestFailsAfterTwelveSeconds) {
    service.on("GET", "/shutdown/session/status",
               CannedResponse{200, "{}", "application/json", std::chrono::seconds(60)});
    start_app(product_config());
    start_session();
    ASSERT_TRUE(wait_until([&] { return service.count("/shutdown/session/status") == 1; }, 5s));
    QElapsedTimer clock;
    clock.start();
    double failed_after = -1;
    size_t requests_at_failure = 0;
    QObject scope;  // the app outlives this body; its later status changes must not reach the locals
    QObject::connect(&app->status_var, &TextValue::changed, &scope, [&](const QString& text) {
        if (failed_after >= 0 || !text.startsWith("연결 오류: ")) return;
        failed_after = ms_since(clock);
        requests_at_failure = service.count("/shutdown/session/status");
    });
    ASSERT_TRUE(wait_until([&] { return failed_after >= 0; }, 20s));
    EXPECT_GE(failed_after, 12000 - 100);
    EXPECT_LT(failed_after, 12000 + 3000);
    EXPECT_EQ(requests_at_failure, 1u);  // the ticks meanwhile sent nothing
}

}  // namespace
}  // namespace vantrel::test
