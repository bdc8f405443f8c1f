// SPDX-License-Identifier: Apache-2.0
#include "app/streamer_app.h"

#include "service/json_rules.h"

#include <QTimer>

namespace vantrel {

void StreamerApp::poll_status() {
    if (window_going()) return;
    ++poll_ticks_;
    if (has_token() && !busy) {
        run_bg([api = api_, token = *streamer_token] { return api.status(token); },
               [this](const Outcome& outcome) { on_status_done(outcome); });
    }
    // Ticks follow each other from tick to tick, whatever the requests do;
    // the timer goes with the window.
    if (poll_timer_) poll_timer_->start(config_.poll_interval_ms);
}

namespace {
// About 9 s without a readable status: the channel is broken, not hiccuping.
constexpr int kFailedPollsBeforeAlert = 3;
}  // namespace

void StreamerApp::count_failed_poll() {
    // Once per break: the count passes the mark once, and only a successful
    // poll starts it again from zero.
    if (++failed_polls_ == kFailedPollsBeforeAlert) ask_for_attention();
}

void StreamerApp::show_manager(const std::optional<QString>& name) {
    // The fact first: whoever follows the line reads the fact when the line changes.
    manager_connected_ = name.has_value();
    manager_var.set(name ? QStringLiteral("매니저 연결: %1").arg(*name) : QStringLiteral("연결된 매니저 없음"));
}

void StreamerApp::on_status_done(const Outcome& outcome) {
    const QString connection_error = QStringLiteral("연결 오류: ");
    if (outcome.failed()) {
        status_var.set(connection_error + QString::fromStdString(*outcome.failure));
        count_failed_poll();
        return;
    }
    const Json& status = *outcome.result;
    if (!status.is_object()) {
        status_var.set(connection_error + QStringLiteral("상태 응답이 JSON 객체가 아닙니다."));
        count_failed_poll();
        return;
    }
    failed_polls_ = 0;

    code_var.set(member_text(status, "manager_code").value_or(QStringLiteral("------")));

    if (member_is_set(status, "manager_connected")) {
        show_manager(member_is_set(status, "manager_name") ? *member_text(status, "manager_name")
                                                           : QStringLiteral("manager"));
    } else {
        show_manager(std::nullopt);
    }

    const bool pending =
        member_is_set(status, "shutdown_requested") && member_is_set(status, "shutdown_request_id");
    if (!pending) {
        current_request_id = "";
        status_var.set(QStringLiteral("대기 중"));
        return;
    }

    const Json request_id = status.at("shutdown_request_id");
    if (same_json_value(request_id, current_request_id)) return;  // acted on already
    // Remembered first: a request is acted on once, even if its execution fails.
    current_request_id = request_id;

    if (!allow_var.get()) {
        // The unticked box is the streamer's refusal, on screen: the service may have another
        // view, but nothing shuts down, nothing is launched and nothing is reported.
        status_var.set(QStringLiteral("종료 허용이 꺼져 있어 종료 요청을 거절했어."));
        ask_for_attention();
        return;
    }

    const QString actor = member_is_set(status, "request_actor")
                              ? *member_text(status, "request_actor")
                              : QStringLiteral("manager");
    // An emergency request is carried out even when its delay is unreadable:
    // the configured default stands in for it.
    long long delay = config_.default_delay;
    if (const auto it = status.find("shutdown_delay_sec"); it != status.end())
        delay = whole_seconds(*it).value_or(config_.default_delay);

    execute_shutdown(request_id, actor, delay);
}

}  // namespace vantrel
