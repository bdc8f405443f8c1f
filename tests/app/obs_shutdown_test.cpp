// SPDX-License-Identifier: Apache-2.0
// OBS is stopped within its bound, before the shutdown command when the delay is short and
// after it when there is time, and the notice says what became of it; without OBS everything
// goes as before.
#include "app_fixture.h"
#include "fake_obs.h"
#include "obs_folder.h"

#include "app/config.h"
#include "shutdown/obs_order.h"
#include "shutdown/obs_stopper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTemporaryDir>

#include <functional>
#include <map>

namespace vantrel::test {
namespace {

using namespace std::chrono_literals;

// The recording launcher, and a look at OBS at the moment the command is started.
class WatchingLauncher final : public ShutdownLauncher {
public:
    WatchingLauncher(std::shared_ptr<RecordingLauncher::Log> log, std::function<void()> at_schedule)
        : recorder_(std::move(log)), at_schedule_(std::move(at_schedule)) {}
    void schedule(long long delay_sec, const QString& comment) override {
        if (at_schedule_) at_schedule_();
        recorder_.schedule(delay_sec, comment);
    }

private:
    RecordingLauncher recorder_;
    std::function<void()> at_schedule_;
};

// Shortest delay whose shutdown is scheduled before OBS is stopped.
const long long kFirstDelayScheduledFirst =
    std::chrono::duration_cast<std::chrono::seconds>(kObsStopBound + kObsStopMargin).count() + 1;

class ObsBeforeShutdown : public AppFixture {
protected:
    void start_with_obs(const QUrl& url, std::optional<QString> password = std::nullopt,
                        std::function<void()> at_schedule = {}) {
        AppConfig config = make_config();
        config.obs.enabled = true;
        config.obs.url = url;
        config.obs.password = std::move(password);
        config.obs.source = ObsSettingsSource::environment;
        root = new QWidget();
        app = std::make_unique<StreamerApp>(
            root, std::move(config), std::make_unique<WatchingLauncher>(shutdowns, std::move(at_schedule)), hooks);
        root->show();
        start_session();
        service.on("POST", "/shutdown/consume", CannedResponse{200, "{}"});
    }
    // The configuration as the program reads it at start from these variables and this OBS
    // folder, with the test's own timing.
    AppConfig config_read_at_start(std::map<std::string, std::string> env, const QString& obs_folder) const {
        env.emplace("VANTREL_SERVER_URL", service.url());
        AppConfig config = config_from_env(
            [env](const char* name) -> std::optional<std::string> {
                const auto it = env.find(name);
                if (it == env.end()) return std::nullopt;
                return it->second;
            },
            obs_folder);
        const AppConfig timing = make_config();
        config.poll_interval_ms = timing.poll_interval_ms;
        config.first_poll_ms = timing.first_poll_ms;
        config.http = timing.http;
        return config;
    }
    void restart() {
        TearDown();
        app.reset();
        shutdowns = std::make_shared<RecordingLauncher::Log>();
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

    app->execute_shutdown(Json("r1"), "김 매니저", 8);

    ASSERT_EQ(shutdowns->calls.size(), 1u);
    ASSERT_TRUE(obs.last_stopped_at().has_value());
    EXPECT_LT(*obs.last_stopped_at(), shutdowns->calls[0].at);
    EXPECT_TRUE(obs.requests().contains("StopRecord"));
    EXPECT_EQ(service.count("/shutdown/consume"), 1u);
    EXPECT_EQ(app->status_var.get(), "종료 예약됨 (8초)");
    EXPECT_EQ(notice_obs_line(), "OBS 녹화를 멈췄어 (파일: 2024-05-01 20-00-00.mp4)");
    // The message above it keeps its place and the window grows by the line.
    EXPECT_EQ(app->notice_window()->findChild<QLabel*>("noticeMessage")->text(),
              "김 매니저가 종료를 요청했어.\n확인을 누르지 않아도 8초 후 자동 종료돼.");
    EXPECT_GT(app->notice_window()->height(), 150);
}

// With a short delay the command waits for OBS, at most the bound; with a long one it waits
// for nothing, and the whole request still ends within the bound.
TEST_F(ObsBeforeShutdown, AnObsThatNeverAnswersCostsAtMostTheBound) {
    for (const long long delay : {kFirstDelayScheduledFirst - 1, kFirstDelayScheduledFirst}) {
        SCOPED_TRACE(delay);
        const bool obs_first = delay < kFirstDelayScheduledFirst;
        FakeObs::Script script;
        script.greeting = FakeObs::Greeting::silent;
        FakeObs obs(script);
        start_with_obs(obs.url());

        const auto started = std::chrono::steady_clock::now();
        app->execute_shutdown(Json("r1"), "매니저", delay);
        const auto returned = std::chrono::steady_clock::now();

        ASSERT_EQ(shutdowns->calls.size(), 1u);
        const auto waited = shutdowns->calls[0].at - started;
        if (obs_first) {
            EXPECT_GE(waited, kObsStopBound - 500ms);
        } else {
            EXPECT_LT(waited, kObsStopBound / 2);
        }
        // The bound, and slack for a loaded machine running sanitizers.
        EXPECT_GE(returned - started, kObsStopBound - 500ms);
        EXPECT_LT(returned - started, kObsStopBound + 2s);
        EXPECT_EQ(app->status_var.get(), QStringLiteral("종료 예약됨 (%1초)").arg(delay));
        EXPECT_EQ(notice_obs_line(), "OBS가 제때 응답하지 않았어");
        restart();
    }
}

// A short delay leaves no time for OBS after the command: OBS goes first. A long one does, and
// the command goes first, so that a shutdown that cannot be scheduled leaves the broadcast
// running. The report follows OBS either way, and the notice tells what became of it.
TEST_F(ObsBeforeShutdown, TheDelayDecidesWhetherOBSOrTheCommandGoesFirst) {
    for (const long long delay : {0LL, kFirstDelayScheduledFirst - 1, kFirstDelayScheduledFirst, 20LL, 120LL}) {
        SCOPED_TRACE(delay);
        const bool obs_first = delay < kFirstDelayScheduledFirst;
        FakeObs::Script script;
        script.stream.active = true;
        script.recording.active = true;
        script.recording.stops_after = 200ms;
        FakeObs obs(script);
        QStringList obs_heard_at_schedule;
        bool stopped_at_schedule = false;
        start_with_obs(obs.url(), std::nullopt, [&] {
            obs_heard_at_schedule = obs.requests();
            stopped_at_schedule = obs.last_stopped_at().has_value();
        });
        bool stopped_at_report = false;
        service.on("POST", "/shutdown/consume", [&](const RecordedRequest&) {
            stopped_at_report = obs.last_stopped_at().has_value();
            return CannedResponse{200, "{}"};
        });
        const size_t reports_before = service.count("/shutdown/consume");

        app->execute_shutdown(Json("r1"), "매니저", delay);

        ASSERT_EQ(shutdowns->calls.size(), 1u);
        if (obs_first) {
            EXPECT_TRUE(obs_heard_at_schedule.contains("StopStream"));
            EXPECT_TRUE(obs_heard_at_schedule.contains("StopRecord"));
            EXPECT_TRUE(stopped_at_schedule);
        } else {
            EXPECT_TRUE(obs_heard_at_schedule.isEmpty()) << obs_heard_at_schedule.join(", ").toStdString();
            EXPECT_FALSE(stopped_at_schedule);
        }
        EXPECT_TRUE(obs.requests().contains("StopStream"));
        EXPECT_TRUE(obs.requests().contains("StopRecord"));
        EXPECT_TRUE(stopped_at_report);
        EXPECT_EQ(service.count("/shutdown/consume"), reports_before + 1);
        EXPECT_EQ(app->status_var.get(), QStringLiteral("종료 예약됨 (%1초)").arg(delay));
        EXPECT_EQ(notice_obs_line(), "OBS 방송과 녹화를 멈췄어 (파일: 2024-05-01 20-00-00.mp4)");
        EXPECT_EQ(dialogs.count(), 0u);
        restart();
    }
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

// A short delay: OBS was stopped before the command failed. The computer stays up with the
// broadcast ended, and both the status line and the dialog say so.
TEST_F(ObsBeforeShutdown, AFailedCommandAfterObsStoppedSaysOBSWasStopped) {
    FakeObs::Script script;
    script.stream.active = true;
    FakeObs obs(script);
    start_with_obs(obs.url());
    shutdowns->fail_with = "execve: No such file or directory";

    app->execute_shutdown(Json("r1"), "매니저", 5);

    EXPECT_TRUE(obs.requests().contains("StopStream"));
    EXPECT_EQ(app->status_var.get(), "종료 실행 실패 (OBS는 멈춤): execve: No such file or directory");
    ASSERT_TRUE(wait_until([&] { return dialogs.count() == 1; }));
    EXPECT_EQ(dialogs.seen().back().text,
              "execve: No such file or directory\nOBS 방송을 멈췄어\n컴퓨터는 꺼지지 않아.");
    EXPECT_EQ(service.count("/shutdown/consume"), 0u);
    EXPECT_FALSE(app->notice_window());
}

// A long delay: the command went first and failed, so OBS is never asked to stop anything.
TEST_F(ObsBeforeShutdown, ACommandThatFailsFirstLeavesOBSRunning) {
    FakeObs::Script script;
    script.stream.active = true;
    script.recording.active = true;
    FakeObs obs(script);
    start_with_obs(obs.url());
    shutdowns->fail_with = "execve: No such file or directory";

    app->execute_shutdown(Json("r1"), "매니저", 30);

    EXPECT_EQ(obs.connections(), 0);
    EXPECT_TRUE(obs.requests().isEmpty());
    EXPECT_EQ(app->status_var.get(), "종료 실행 실패: execve: No such file or directory");
    ASSERT_TRUE(wait_until([&] { return dialogs.count() == 1; }));
    EXPECT_EQ(dialogs.seen().back().text, "execve: No such file or directory");
    EXPECT_EQ(service.count("/shutdown/consume"), 0u);
}

// The report fails after the command started and OBS stopped: the dialog says the computer
// shuts down, and what became of OBS, which no notice window shows this time.
TEST_F(ObsBeforeShutdown, AFailedReportSaysTheShutdownComesAndWhatBecameOfOBS) {
    FakeObs::Script script;
    script.recording.active = true;
    FakeObs obs(script);
    start_with_obs(obs.url());
    service.on("POST", "/shutdown/consume", CannedResponse{503, R"({"detail": "서버 점검 중"})"});

    app->execute_shutdown(Json("r1"), "매니저", 20);

    ASSERT_EQ(shutdowns->calls.size(), 1u);
    EXPECT_TRUE(obs.requests().contains("StopRecord"));
    EXPECT_EQ(app->status_var.get(), "종료 예약됨 (20초), 서버에 알리지 못함: 서버 점검 중");
    ASSERT_TRUE(wait_until([&] { return dialogs.count() == 1; }));
    EXPECT_EQ(dialogs.seen().back().text,
              "매니저 요청으로 20초 후 컴퓨터가 종료돼.\n서버에는 알리지 못했어: 서버 점검 중\n"
              "OBS 녹화를 멈췄어 (파일: 2024-05-01 20-00-00.mp4)");
    EXPECT_FALSE(app->notice_window());
}

using test::ObsFolder;

// OBS's own settings as its 5.5 plugin (config.json) or its 5.0 plugin (global.ini) writes them.
using ServerWriter = void (*)(const ObsFolder&, bool enabled, int port, const QString& password);

void write_websocket_json(const ObsFolder& folder, bool enabled, int port, const QString& password) {
    folder.write(QStringLiteral("plugin_config/obs-websocket/config.json"),
                 QStringLiteral(R"({"server_enabled": %1, "server_port": %2, "auth_required": true, )"
                                R"("server_password": "%3"})")
                     .arg(enabled ? "true" : "false")
                     .arg(port)
                     .arg(password)
                     .toUtf8());
}

void write_global_ini(const ObsFolder& folder, bool enabled, int port, const QString& password) {
    folder.write(QStringLiteral("global.ini"),
                 QStringLiteral("[General]\r\nFirstRun=true\r\n\r\n[OBSWebSocket]\r\nServerEnabled=%1\r\n"
                                "ServerPort=%2\r\nAuthRequired=true\r\nServerPassword=%3\r\n")
                     .arg(enabled ? "true" : "false")
                     .arg(port)
                     .arg(password)
                     .toUtf8());
}

// The streamer turns on OBS's WebSocket server after starting the client, as the guide tells
// them to, and later changes its port and password: each request reads OBS's files anew.
TEST_F(ObsBeforeShutdown, OBSsOwnSettingsAreReadWhenARequestArrives) {
    const struct {
        const char* name;
        ServerWriter write;
    } kinds[] = {{"config.json", &write_websocket_json}, {"global.ini", &write_global_ini}};
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        ObsFolder folder;
        ASSERT_TRUE(folder.valid());
        kind.write(folder, false, kObsDefaultPort, QStringLiteral("unused"));
        FakeObs::Script first_script;
        first_script.password = QStringLiteral("첫-비번");
        first_script.stream.active = true;
        FakeObs first(first_script);
        FakeObs::Script second_script;
        second_script.password = QStringLiteral("새-비번");
        second_script.recording.active = true;
        FakeObs second(second_script);

        start_app(config_read_at_start({}, folder.path()));  // no OBS variable set
        start_session();
        service.on("POST", "/shutdown/consume", CannedResponse{200, "{}"});

        kind.write(folder, true, first.url().port(), QStringLiteral("첫-비번"));
        app->execute_shutdown(Json("r1"), "매니저", 5);
        EXPECT_TRUE(first.requests().contains("StopStream"));
        EXPECT_EQ(notice_obs_line(), "OBS 방송을 멈췄어");

        kind.write(folder, true, second.url().port(), QStringLiteral("새-비번"));
        app->execute_shutdown(Json("r2"), "매니저", 5);
        EXPECT_TRUE(second.requests().contains("StopRecord"));
        EXPECT_EQ(notice_obs_line(), "OBS 녹화를 멈췄어 (파일: 2024-05-01 20-00-00.mp4)");

        kind.write(folder, false, second.url().port(), QStringLiteral("새-비번"));
        const int connections = second.connections();
        app->execute_shutdown(Json("r3"), "매니저", 5);
        EXPECT_EQ(second.connections(), connections);
        EXPECT_EQ(notice_obs_line(), "");
        EXPECT_EQ(shutdowns->calls.size(), 3u);
        restart();
    }
}

// The variables are read once, at start: with VANTREL_OBS=off OBS's files are never consulted.
TEST_F(ObsBeforeShutdown, TheVariablesStayAsReadAtStart) {
    ObsFolder folder;
    ASSERT_TRUE(folder.valid());
    FakeObs::Script script;
    script.stream.active = true;
    FakeObs obs(script);
    start_app(config_read_at_start({{"VANTREL_OBS", "off"}}, folder.path()));
    start_session();
    service.on("POST", "/shutdown/consume", CannedResponse{200, "{}"});

    write_websocket_json(folder, true, obs.url().port(), QString());
    app->execute_shutdown(Json("r1"), "매니저", 5);

    ASSERT_EQ(shutdowns->calls.size(), 1u);
    EXPECT_EQ(obs.connections(), 0);
    EXPECT_EQ(app->status_var.get(), "종료 예약됨 (5초)");
}

}  // namespace
}  // namespace vantrel::test
