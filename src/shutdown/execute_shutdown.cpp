// SPDX-License-Identifier: Apache-2.0
#include "app/streamer_app.h"

#include "service/text_rules.h"
#include "shutdown/obs_order.h"
#include "shutdown/obs_stopper.h"
#include "app/widget_util.h"

#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

namespace vantrel {

namespace {

// Whether OBS was asked to stop an output: the broadcast may have ended.
bool obs_was_stopped(const ObsStopReport& report) {
    return report.outcome == ObsOutcome::stopped || report.outcome == ObsOutcome::not_all_stopped;
}

}  // namespace

void StreamerApp::execute_shutdown(const Json& request_id, const QString& actor, long long delay) {
    status_var.set(QStringLiteral("%1 요청 수신").arg(actor));
    // The command refuses delays outside its range; reporting such a request
    // as executed would be a lie, so the delay is brought into range first.
    const long long effective_delay = clamp_shutdown_delay(delay);
    const QString seconds = plain_decimal(effective_delay);
    // The notice window comes on top by itself; this reaches a streamer
    // whose focus is in another program, also when the request fails.
    bool asked = false;
    const auto ask_once = [&] {
        if (!asked) ask_for_attention();
        asked = true;
    };
    const auto tell_failure = [&](const QString& status, const QString& dialog) {
        ask_once();
        status_var.set(status);
        show_error_after_handler(dialog);
    };

    // A forced shutdown kills OBS with its muxer, which leaves the recording unreadable, so OBS
    // is stopped while the power is on. With time for OBS's whole bound after the command, the
    // command goes first: a shutdown that cannot be scheduled then leaves the broadcast
    // running. With less, OBS goes first, and a command that then fails says it was stopped.
    // Either way it is bounded, and the window holds meanwhile, as for the report.
    const ObsSettings obs_settings = config_.obs_now();
    const bool obs_after_command = schedule_before_stopping_obs(effective_delay);
    ObsStopReport obs;
    if (obs_settings.enabled && !obs_after_command) {
        ask_once();
        paint_now();
        obs = stop_obs_outputs(obs_settings);
    }

    try {
        launcher_->schedule(effective_delay, shutdown_comment(actor));
    } catch (const std::exception& e) {
        const QString message = QString::fromStdString(e.what());
        if (!obs_was_stopped(obs)) {
            tell_failure(QStringLiteral("종료 실행 실패: ") + message, message);
            return;
        }
        tell_failure(QStringLiteral("종료 실행 실패 (OBS는 멈춤): ") + message,
                     message + u'\n' + obs_notice_line(obs) + QStringLiteral("\n컴퓨터는 꺼지지 않아."));
        return;
    }

    // From here on the computer shuts down after the delay, whatever fails: every text says so.
    ask_once();
    // OBS and the report below hold the event loop; paint now so the streamer
    // sees the request arrive meanwhile.
    paint_now();
    if (obs_settings.enabled && obs_after_command) obs = stop_obs_outputs(obs_settings);
    const QString obs_line = obs_notice_line(obs);
    const auto tell_failure_after_command = [&](const QString& status_reason, const QString& dialog_reason) {
        QString dialog = QStringLiteral("%1 요청으로 %2초 후 컴퓨터가 종료돼.\n").arg(actor, seconds) + dialog_reason;
        if (!obs_line.isEmpty()) dialog += u'\n' + obs_line;
        tell_failure(QStringLiteral("종료 예약됨 (%1초), ").arg(seconds) + status_reason, dialog);
    };

    try {
        // Synchronous on purpose: the report must be settled before the
        // streamer is told the shutdown is scheduled. Nothing else runs meanwhile: no
        // poll, click or timer may act between the command and the report.
        api_.consume(streamer_token.value_or(std::string()), request_id);
    } catch (const std::exception& e) {
        // Not sent again: the service goes on reporting the request, which is passed over.
        const QString message = QString::fromStdString(e.what());
        tell_failure_after_command(QStringLiteral("서버에 알리지 못함: ") + message,
                                   QStringLiteral("서버에는 알리지 못했어: ") + message);
        return;
    }

    status_var.set(QStringLiteral("종료 예약됨 (%1초)").arg(seconds));
    try {
        show_shutdown_notice(actor, effective_delay, obs_line);
    } catch (const std::exception& e) {
        const QString message = QString::fromStdString(e.what());
        tell_failure_after_command(QStringLiteral("알림 창을 열지 못함: ") + message,
                                   QStringLiteral("알림 창을 열지 못했어: ") + message);
    }
}

void StreamerApp::paint_now() {
    if (!root) return;
    // Lay out first: a label whose text just changed gets its new size from a
    // posted layout request, and painting before it would cut the text.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    root->repaint();
}

void StreamerApp::show_error_after_handler(const QString& message) {
    // A dialog already open takes the text at once: that opens no loop.
    if (error_box_ && error_box_->isVisible()) {
        show_error(message);
        return;
    }
    // Opened from the event loop, once the handler has returned: what queued up while the
    // report held the window goes first. A close asked for meanwhile is then carried out
    // (a window blocked by a modal dialog would refuse it), and show_error, finding the
    // window going, shows nothing.
    QMetaObject::invokeMethod(this, [this, message] { show_error(message); }, Qt::QueuedConnection);
}

void StreamerApp::show_shutdown_notice(const QString& actor, long long delay, const QString& obs_line) {
    if (notice_win) notice_win->close();

    auto* window = new QWidget(root, Qt::Window | Qt::WindowStaysOnTopHint);
    notice_win = window;
    window->setObjectName("noticeWindow");
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setWindowTitle(QStringLiteral("종료 요청"));
    // What became of OBS takes one more line below the message.
    window->setFixedSize(360, 150 + (obs_line.isEmpty() ? 0 : window->fontMetrics().lineSpacing() + 6));

    auto* window_layout = new QVBoxLayout(window);
    window_layout->setContentsMargins(0, 0, 0, 0);
    auto* frame = new QFrame(window);
    window_layout->addWidget(frame);
    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(0);

    auto* headline = new QLabel(QStringLiteral("종료 요청이 접수됐어"), frame);
    headline->setObjectName("noticeHeadline");
    QFont headline_font(QStringLiteral("Arial"), 13);
    headline_font.setBold(true);
    headline->setFont(headline_font);
    column->addWidget(headline, 0, Qt::AlignLeft);

    column->addSpacing(10);
    auto* message = new QLabel(
        QStringLiteral("%1가 종료를 요청했어.\n확인을 누르지 않아도 %2초 후 자동 종료돼.")
            .arg(actor, plain_decimal(delay)),
        frame);
    message->setObjectName("noticeMessage");
    message->setTextFormat(Qt::PlainText);
    message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    column->addWidget(message, 0, Qt::AlignLeft);
    if (!obs_line.isEmpty()) {
        column->addSpacing(6);
        auto* obs = new QLabel(obs_line, frame);
        obs->setObjectName("noticeObsLine");
        obs->setTextFormat(Qt::PlainText);
        column->addWidget(obs, 0, Qt::AlignLeft);
    }
    column->addSpacing(10);

    auto* close_button = new QPushButton(QStringLiteral("닫기"), frame);
    close_button->setObjectName("noticeCloseButton");
    set_width_in_chars(close_button, 10);
    connect(close_button, &QPushButton::clicked, window, &QWidget::close);
    column->addWidget(close_button, 0, Qt::AlignRight);
    column->addStretch(1);

    window->show();
    // Closes only the window it was made for; a child of that window, the
    // timer goes when the window does.
    auto* close_timer = new QTimer(window);
    close_timer->setObjectName("noticeCloseTimer");
    close_timer->setSingleShot(true);
    close_timer->setTimerType(Qt::PreciseTimer);  // a coarse timer may close it early
    connect(close_timer, &QTimer::timeout, window, &QWidget::close);
    close_timer->start(config_.notice_close_ms);
}

}  // namespace vantrel
