// SPDX-License-Identifier: Apache-2.0
#include "app/streamer_app.h"

#include "service/text_rules.h"
#include "app/widget_util.h"
#include "service/json_rules.h"
#include "service/outside_text.h"

#include <algorithm>
#include <stdexcept>

namespace vantrel {
namespace {

// Checks on the worker that a response holds what the form needs; an incomplete one fails
// the call, so nothing of it is adopted. The manager code must be text and may be empty
// (the panel then shows nothing).
Json require_code(Json response, const QString& what) {
    if (!response.is_object())
        throw std::runtime_error((what + QStringLiteral(" 응답이 JSON 객체가 아닙니다.")).toStdString());
    const auto code = response.find("manager_code");
    if (code == response.end())
        throw std::runtime_error((what + QStringLiteral(" 응답에 manager_code 값이 없습니다.")).toStdString());
    if (!code->is_string())
        throw std::runtime_error(
            (what + QStringLiteral(" 응답의 manager_code 값이 텍스트가 아닙니다.")).toStdString());
    return response;
}

// A session start must also bring a token: without one there is no session.
Json require_token_and_code(Json response, const QString& what) {
    // Runs first, so a response lacking both values is reported for its code, not its token.
    response = require_code(std::move(response), what);
    const auto token = member_wire_text(response, "streamer_token");
    if (!token || token->empty())
        throw std::runtime_error((what + QStringLiteral(" 응답에 streamer_token 값이 없습니다.")).toStdString());
    return response;
}

// The delay that a session starts with: the fallback for an empty box, else the box's
// integer text, whatever its value.
long long start_delay(const QString& delay_text, long long fallback) {
    // Only a box with no characters at all takes the fallback. One holding just spaces goes on to
    // the reader, which finds no digits, and the start fails.
    if (delay_text.isEmpty()) return fallback;
    const IntegerText read = read_integer_text(delay_text);
    // Covers OutOfRange as well as NotInteger; integer_text_fault supplies the wording that tells
    // them apart.
    if (!read.ok()) {
        throw std::invalid_argument(
            QStringLiteral("지연 시간 \"%1\"은(는) %2. 초 단위의 정수를 입력해 주세요.")
                .arg(QString::fromStdString(readable_excerpt(delay_text.toStdString())),
                     integer_text_fault(read))
                .toStdString());
    }
    return read.value;
}

}  // namespace

// Reads the form first, then hands copies to the background call; the second lambda changes token,
// code and status only when that call succeeded. A failed start therefore leaves the earlier
// values as they were.
void StreamerApp::create_session() {
    commit_text_input();
    // Read after commit_text_input, so that text still being entered is part of the name and the
    // delay.
    const std::string name = trim_name(streamer_name_var.get()).toStdString();
    const QString delay_text = delay_var.get();
    const long long fallback = config_.default_delay;

    run_bg(
        [api = api_, name, delay_text, fallback]() -> Json {
            // Parsed inside the background call, so that a bad delay arrives as a failed outcome
            // and is shown the same way as a service error. It throws before api.create, so no
            // session is started.
            const long long delay = start_delay(delay_text, fallback);
            return require_token_and_code(api.create(name, delay), QStringLiteral("세션 시작"));
        },
        [this](const Outcome& outcome) {
            if (outcome.failed()) {
                show_error(QString::fromStdString(*outcome.failure));
                return;
            }
            const Json& response = *outcome.result;
            streamer_token = member_wire_text(response, "streamer_token");
            // Dereferenced without a test because require_code has already refused a response
            // whose manager_code is missing or not text.
            code_var.set(*member_text(response, "manager_code"));
            allow_var.set(member_is_set(response, "allow_shutdown"));
            status_var.set(QStringLiteral("대기 중"));
        });
}

void StreamerApp::refresh_code() {
    // With no session there is no manager to cut off, so the question is skipped and a first
    // session is started instead.
    if (!has_token()) {
        create_session();
        return;
    }
    const auto answer = show_message_box(root, QMessageBox::Question, QStringLiteral("새 코드"),
                                         QStringLiteral("기존 매니저 연결이 끊겨. 새 코드를 만들까?"),
                                         QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    // The window can begin closing while the question is open, so that is tested again before new
    // work starts.
    if (answer != QMessageBox::Yes || window_going()) return;

    run_bg(
        [api = api_, token = *streamer_token] {
            return require_code(api.refresh_code(token), QStringLiteral("새 코드"));
        },
        [this](const Outcome& outcome) {
            if (outcome.failed()) {
                show_error(QString::fromStdString(*outcome.failure));
                return;
            }
            code_var.set(*member_text(*outcome.result, "manager_code"));
            // A new code ends the old manager's connection, as the question warned, so the manager
            // display is cleared along with it. On failure neither is touched, and the old code
            // stays on show.
            show_manager(std::nullopt);
            status_var.set(QStringLiteral("새 코드 발급 완료"));
        });
}

void StreamerApp::toggle_allow() {
    if (!has_token()) {
        // The click has already changed the box, so it is put back before the message opens.
        allow_var.set(false);
        show_message_box(root, QMessageBox::Information, QStringLiteral("안내"),
                         QStringLiteral("먼저 시작 버튼을 눌러줘."), QMessageBox::Ok);
        return;
    }
    // This is the state after the click; !value is therefore what the box showed before, and both
    // rollbacks below use it.
    const bool value = allow_var.get();
    const bool started = run_bg(
        [api = api_, token = *streamer_token, value] { return api.toggle(token, value); },
        [this, value](const Outcome& outcome) {
            if (outcome.failed()) {
                allow_var.set(!value);
                show_error(QString::fromStdString(*outcome.failure));
                return;
            }
            status_var.set(value ? QStringLiteral("종료 허용 켜짐") : QStringLiteral("종료 허용 꺼짐"));
        });
    // A dropped click goes back: a box showing a state the service never received would
    // mislead about whether shutdown is allowed.
    if (!started) allow_var.set(!value);
}

void StreamerApp::update_delay() {
    // Before a session exists the typed delay is left alone; create_session reads it from the box
    // when one starts.
    if (!has_token()) return;
    commit_text_input();
    const QString text = delay_var.get();
    long long value = config_.default_delay;
    if (!text.isEmpty()) {
        const auto parsed = parse_integer_text(text);
        // Text beyond 64 bits also ends here: twenty nines restore the default rather than
        // becoming 120. Nothing is sent to the service in this case.
        if (!parsed) {
            delay_var.set(plain_decimal(config_.default_delay));
            return;
        }
        value = *parsed;
    }
    // Clamped before the box is rewritten, so that the box and the request carry the same number:
    // 500 becomes 120 and -5 becomes 0.
    value = std::clamp(value, 0LL, 120LL);
    delay_var.set(plain_decimal(value));

    run_bg([api = api_, token = *streamer_token, value] { return api.set_delay(token, value); },
           [this, value](const Outcome& outcome) {
               const QString failed = QStringLiteral("지연 시간 저장 실패: ");
               if (outcome.failed()) {
                   // Reported in the status line only, without a dialog; the box keeps the clamped
                   // value although the save failed.
                   status_var.set(failed + QString::fromStdString(*outcome.failure));
                   return;
               }
               const auto stored = member_text(*outcome.result, "shutdown_delay_sec");
               if (!stored) {
                   // Accepted all the same; only the stored value is not known.
                   status_var.set(QStringLiteral("지연 %1초 보냄 (응답에 저장된 값이 없음)").arg(plain_decimal(value)));
                   return;
               }
               // Shows the value from the response rather than the one sent, so a delay the
               // service changed is visible here. The box is not updated to match.
               status_var.set(QStringLiteral("지연 %1초").arg(*stored));
           });
}

}  // namespace vantrel
