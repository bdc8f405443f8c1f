// OBS is stopped before the shutdown command starts, within its bound, and the notice says
// what became of it; without OBS everything goes as before.
#include "app_fixture.h"
#include "fake_obs.h"

#include "shutdown/obs_stopper.h"

#include <QLabel>

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;

class ObsBeforeShutdown : public AppFixture {
protected:
    void start_with_obs(const QUrl& url, std::optional<QString> password = std::nullopt) {
        AppConfig config = make_config();
        config.obs.enabled = true;
        config.obs.url = url;
        config.obs.password = std::move(password);
        config.obs.source = ObsSettingsSource::environment;
        start_app(config);
        start_session();
        service.on("POST", "/shutdown/consume", CannedResponse{200, "{}"});
    }

    QString notice_obs_line() const {
        if (!app->notice_window()) return "(no notice)";
        auto* line = app->notice_window()->findChild<QLabel*>("noticeObsLine");
        return line ? line->text() : QString();
    }
};

TEST_F(ObsBeforeShutdown, TheRecordingStopsBeforeTheCommandStarts) {
    FakeObs::Script script;
    script.password = QStringLiteral("방송-비밀");
    script.recording.active = true;
    script.recording.stops_after = 300ms;
    FakeObs obs(script);
    start_with_obs(obs.url(), QStringLiteral("방송-비밀"));

    app->execute_shutdown(Json("r1"), "김 매니저", 20);

    ASSERT_EQ(shutdowns->calls.size(), 1u);
    ASSERT_TRUE(obs.last_stopped_at().has_value());
    EXPECT_LT(*obs.last_stopped_at(), shutdowns->calls[0].at);
    EXPECT_TRUE(obs.requests().contains("StopRecord"));
    EXPECT_EQ(service.count("/shutdown/consume"), 1u);
    EXPECT_EQ(app->status_var.get(), "종료 예약됨 (20초)");
    EXPECT_EQ(notice_obs_line(), "OBS 녹화를 멈췄어 (파일: 2024-05-01 20-00-00.mp4)");
    // The message above it keeps its place and the window grows by the line.
    EXPECT_EQ(app->notice_window()->findChild<QLabel*>("noticeMessage")->text(),
              "김 매니저가 종료를 요청했어.\n확인을 누르지 않아도 20초 후 자동 종료돼.");
    EXPECT_GT(app->notice_window()->height(), 150);
}

TEST_F(ObsBeforeShutdown, AnObsThatNeverAnswersCostsAtMostTheBound) {
    FakeObs::Script script;
    script.greeting = FakeObs::Greeting::silent;
    FakeObs obs(script);
    start_with_obs(obs.url());

    const auto started = std::chrono::steady_clock::now();
    app->execute_shutdown(Json("r1"), "매니저", 20);

    ASSERT_EQ(shutdowns->calls.size(), 1u);
    const auto waited = shutdowns->calls[0].at - started;
    EXPECT_GE(waited, kObsStopBound - 500ms);
    // The bound, and slack for a loaded machine running sanitizers.
    EXPECT_LT(waited, kObsStopBound + 2s);
    EXPECT_EQ(app->status_var.get(), "종료 예약됨 (20초)");
    EXPECT_EQ(notice_obs_line(), "OBS가 제때 응답하지 않았어");
}

TEST_F(ObsBeforeShutdown, NothingListeningLeavesTheNoticeAsItWas) {
    QUrl closed;
    {
        FakeObs gone{FakeObs::Script{}};
        closed = gone.url();
    }
    start_with_obs(closed);

    app->execute_shutdown(Json("r1"), "매니저", 20);

    ASSERT_EQ(shutdowns->calls.size(), 1u);
    EXPECT_EQ(app->status_var.get(), "종료 예약됨 (20초)");
    ASSERT_TRUE(app->notice_window());
    EXPECT_EQ(app->notice_window()->findChild<QLabel*>("noticeObsLine"), nullptr);
    EXPECT_EQ(app->notice_window()->size(), QSize(360, 150));
}

TEST_F(ObsBeforeShutdown, AFailedCommandAfterObsStoppedIsStillShown) {
    FakeObs::Script script;
    script.stream.active = true;
    FakeObs obs(script);
    start_with_obs(obs.url());
    shutdowns->fail_with = "execve: No such file or directory";

    app->execute_shutdown(Json("r1"), "매니저", 20);

    EXPECT_TRUE(obs.requests().contains("StopStream"));
    EXPECT_EQ(app->status_var.get(), "종료 실행 실패: execve: No such file or directory");
    ASSERT_TRUE(wait_until([&] { return dialogs.count() == 1; }));
    EXPECT_EQ(service.count("/shutdown/consume"), 0u);
    EXPECT_FALSE(app->notice_window());
}

}  // namespace
}  // namespace vantrel::test
