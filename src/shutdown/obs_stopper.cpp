// SPDX-License-Identifier: Apache-2.0
#include "shutdown/obs_stopper.h"

#include "service/service_json.h"
#include "shutdown/websocket_client.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vantrel {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using std::chrono::milliseconds;

constexpr int kRpcVersion = 1;
// Bit 6, so Identify carries eventSubscriptions 64. The stopped states reach on_event through this
// subscription; without it an output asked to stop would stay in stopping until the bound.
constexpr int kEventSubscriptionOutputs = 1 << 6;
// A stop answered with this code is not counted as a refusal: on_response leaves the output in
// stopping and waits for its event.
constexpr int kStatusOutputNotRunning = 501;
constexpr int kCloseAuthenticationFailed = 4009;
constexpr const char* kStoppedState = "OBS_WEBSOCKET_OUTPUT_STOPPED";
// A path from OBS is cut (its start dropped) to this many characters where it enters.
constexpr qsizetype kMaxPathChars = 1024;
constexpr qsizetype kMaxReasonDetailChars = 60;
constexpr qsizetype kMaxShownFileNameChars = 40;

// Raised by the caller before the thread starts and lowered by the thread's last statement, so it
// also counts threads that outlived their call.
std::atomic<int> workers_in_flight{0};

// One row ties an output to its requests and its event. The row number is the index used for
// states_, asked_to_stop_ and asking_, so these stay in step with the table.
struct OutputCalls {
    ObsOutput output;
    const char* status_request;
    const char* stop_request;
    const char* state_event;
};

// Asked about and stopped in this order: what the audience sees first.
constexpr std::array<OutputCalls, 3> kOutputCalls{{
    {ObsOutput::stream, "GetStreamStatus", "StopStream", "StreamStateChanged"},
    {ObsOutput::recording, "GetRecordStatus", "StopRecord", "RecordStateChanged"},
    {ObsOutput::virtual_camera, "GetVirtualCamStatus", "StopVirtualCam", "VirtualcamStateChanged"},
}};

// A conversation moves forward through these phases and can jump to done from any of them. Each
// handled message is accepted in one phase alone: Hello in greeting, Identified in identifying,
// events and responses in working. One that arrives in another phase is ignored.
enum class Phase { connecting, greeting, identifying, working, done };
// Every output starts unknown. Its status answer makes it idle or stopping, and a stopping one
// ends as stopped or refused. The last two are final, so a late event or answer cannot change
// them.
enum class OutputState { unknown, idle, stopping, stopped, refused };

const QString kNoAnswer = QStringLiteral("응답이 없었어");
const QString kNotOurProtocol = QStringLiteral("OBS가 알 수 없는 응답을 보냈어");
const QString kClosedByObs = QStringLiteral("OBS가 연결을 끊었어");
const QString kNoStoppedEvent = QStringLiteral("멈췄다는 알림이 제때 오지 않았어");

// Between the caller and the connection thread: the report as it stands, final once done.
struct Shared {
    // Guards both fields below. The struct is held through a shared_ptr on both sides, so a thread
    // that outlives its call still has somewhere to write.
    std::mutex mutex;
    ObsStopReport report;
    bool done = false;
};

// The pointer refers into object and is good only as long as object lives. Anything that is not an
// object, including the discarded value of a failed parse, gives null, so callers need no separate
// check for bad JSON.
const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& object, const char* name) {
    const Json* value = member(object, name);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Strict on type: a missing member, the number 1 or the text "true" all count as false.
bool true_member(const Json& object, const char* name) {
    const Json* value = member(object, name);
    return value && value->is_boolean() && value->get<bool>();
}

// Counts UTF-16 units: a text of 60 passes unchanged, and one of 61 becomes its first 60 and an
// ellipsis.
QString cut_detail(const QString& text) {
    return text.size() <= kMaxReasonDetailChars ? text : text.left(kMaxReasonDetailChars) + QStringLiteral("…");
}

// Keeps a path's end, where its file name is.
QString bounded_path(const std::string& utf8) {
    QString path = QString::fromStdString(utf8);
    if (path.size() <= kMaxPathChars) return path;
    // For a path of 1500 units, from is 476 and the last 1024 are kept behind the ellipsis.
    qsizetype from = path.size() - kMaxPathChars;
    // The cut may fall inside a surrogate pair. Its first half is then already dropped, so the
    // orphaned second half is skipped too.
    if (path.at(from).isLowSurrogate()) ++from;
    return QStringLiteral("…") + path.mid(from);
}

QString socket_error_reason(TcpConnection::Fault fault, const QString& description) {
    switch (fault) {
    case TcpConnection::Fault::host_not_found:
        return QStringLiteral("주소를 찾지 못했어");
    case TcpConnection::Fault::remote_closed:
        return kClosedByObs;
    case TcpConnection::Fault::refused:
    case TcpConnection::Fault::other:
        break;
    }
    return QStringLiteral("연결 오류 (") + cut_detail(description) + QStringLiteral(")");
}

// One connection to OBS, start to finish, on the connection thread.
class Conversation {
public:
    // Takes its own copy of the settings, since the thread may still run after the caller's are
    // gone. on_done is called once, as the last step of finish.
    Conversation(const ObsSettings& settings, std::shared_ptr<Shared> shared, std::function<void()> on_done)
        : settings_(settings), shared_(std::move(shared)), on_done_(std::move(on_done)) {
        states_.fill(OutputState::unknown);
    }
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;

    void start() {
        // The signals are connected before open, so an ending reported from within that call is
        // not missed. The handles are kept because finish has to disconnect them before it closes
        // the socket.
        connections_ = {
            QObject::connect(&socket_, &websocket::Client::opened, [this] { on_opened(); }),
            QObject::connect(&socket_, &websocket::Client::text_received,
                             [this](const QString& message) { on_message(message); }),
            QObject::connect(&socket_, &websocket::Client::binary_received,
                             [this] { finish(ObsOutcome::unreachable, kNotOurProtocol); }),
            QObject::connect(&socket_, &websocket::Client::ended,
                             [this](const websocket::Ending& ending) { on_ended(ending); }),
        };
        // Published before the first connection attempt, then again after each message that leaves
        // the conversation unfinished, so the caller finds a current report whenever it stops
        // waiting.
        publish_progress();
        socket_.open(settings_.url);
    }

    bool finished() const { return phase_ == Phase::done; }

    // The bound is near: report what is known and end.
    void give_up() { finish(cut_short(ObsOutcome::no_answer, std::nullopt)); }

private:
    void on_opened() {
        if (phase_ != Phase::connecting) return;
        phase_ = Phase::greeting;
    }

    // Turns the socket's ending into an outcome. A missing listener, a refused handshake and a
    // rejected password finish directly with their own outcome; the other endings go through
    // cut_short, because a connection lost after a stop request means something else than one lost
    // before it.
    void on_ended(const websocket::Ending& ending) {
        if (finished()) return;
        using Kind = websocket::Ending::Kind;
        std::optional<QString> reason;
        switch (ending.kind) {
        case Kind::not_listening:
            return finish(ObsOutcome::not_running, QStringLiteral("OBS가 실행 중이 아니야"));
        case Kind::handshake_refused:
            return finish(ObsOutcome::unreachable, QStringLiteral("WebSocket 연결을 받아 주지 않았어"));
        case Kind::network:
            reason = socket_error_reason(ending.socket_error, ending.detail);
            break;
        case Kind::closed:
            // OBS's close code, or the one this side closed with when what came broke the rules.
            switch (ending.close_code) {
            case kCloseAuthenticationFailed:
                // The code says something about the password only when OBS sent it, hence the
                // check of which side closed.
                if (!ending.closed_by_us) return finish(ObsOutcome::refused, QStringLiteral("비밀번호가 맞지 않아"));
                break;
            case websocket::kCloseTooBig:
                reason = QStringLiteral("OBS가 너무 큰 메시지를 보냈어");
                break;
            case websocket::kCloseProtocolError:
            case websocket::kCloseUnsupportedData:
            case websocket::kCloseInvalidPayload:
                reason = kNotOurProtocol;
                break;
            default:
                break;
            }
            break;
        }
        // A close code without a case of its own leaves reason empty, which reads as OBS having
        // closed the connection.
        finish(cut_short(ObsOutcome::unreachable, reason.value_or(kClosedByObs)));
    }

    // Entry point for all text from OBS. The envelope must be an object with an integer op and an
    // object d; anything else ends the conversation as not OBS's protocol. Ops without a case are
    // ignored.
    void on_message(const QString& message) {
        if (finished()) return;
        try {
            const QByteArray utf8 = message.toUtf8();
            // The view points into utf8, which therefore has to stay alive until parsing is over.
            const std::string_view text(utf8.constData(), static_cast<size_t>(utf8.size()));
            // Nesting is checked on the raw text, before the parser builds a tree from it.
            if (!nesting_within(text)) return finish(ObsOutcome::unreachable, kNotOurProtocol);
            const Json json = Json::parse(text, nullptr, /*allow_exceptions=*/false);
            const Json* op = member(json, "op");
            const Json* data = member(json, "d");
            if (!op || !op->is_number_integer() || !data || !data->is_object()) {
                return finish(ObsOutcome::unreachable, kNotOurProtocol);
            }
            switch (op->get<long long>()) {
            case 0:
                if (phase_ == Phase::greeting) on_hello(*data);
                break;
            case 2:
                if (phase_ == Phase::identifying) on_identified();
                break;
            case 5:
                if (phase_ == Phase::working) on_event(*data);
                break;
            case 7:
                if (phase_ == Phase::working) on_response(*data);
                break;
            default:  // other messages of the protocol carry nothing for us
                break;
            }
            // A handler may have finished the conversation, in which case the final report already
            // stands.
            if (!finished()) publish_progress();
        } catch (const std::exception&) {
            finish(ObsOutcome::unreachable, kNotOurProtocol);
        }
    }

    // Answers Hello with Identify. An absent or null authentication member means no password is
    // needed and Identify goes out without one, even if a password is set. Otherwise both salt and
    // challenge are required.
    void on_hello(const Json& data) {
        Json identify = {{"rpcVersion", kRpcVersion}, {"eventSubscriptions", kEventSubscriptionOutputs}};
        if (const Json* challenge_object = member(data, "authentication");
            challenge_object && !challenge_object->is_null()) {
            const auto salt = text_member(*challenge_object, "salt");
            const auto challenge = text_member(*challenge_object, "challenge");
            if (!salt || !challenge) return finish(ObsOutcome::unreachable, kNotOurProtocol);
            // Tests whether a password is set, not whether it has text: an empty one is still
            // hashed and sent, and OBS decides.
            if (!settings_.password) {
                return finish(ObsOutcome::refused, QStringLiteral("비밀번호가 설정되지 않았어"));
            }
            identify["authentication"] = obs_authentication(*settings_.password, QString::fromStdString(*salt),
                                                            QString::fromStdString(*challenge))
                                             .toStdString();
        }
        // The phase changes before sending, so that the reply finds the conversation in
        // identifying.
        phase_ = Phase::identifying;
        send(1, identify);
    }

    void on_identified() {
        phase_ = Phase::working;
        ask_next();
    }

    // One output at a time: its status, then its stop when it runs. The stops themselves are
    // not waited for in turn; their stopped events are awaited together.
    void ask_next() {
        // asking_ equal to the table size means every status has been answered, and what is left
        // is to wait for the stops.
        if (asking_ < kOutputCalls.size()) {
            request(kOutputCalls[asking_].status_request);
        } else {
            settle();
        }
    }

    // Handles answers to both kinds of request, told apart by requestId, which request sets to the
    // request's own name. A successful stop answer changes no state, since only the event proves
    // that the output has stopped.
    void on_response(const Json& data) {
        const auto id = text_member(data, "requestId");
        const Json* status = member(data, "requestStatus");
        if (!id || !status || !status->is_object()) return finish(ObsOutcome::unreachable, kNotOurProtocol);
        const bool succeeded = true_member(*status, "result");

        if (asking_ < kOutputCalls.size() && *id == kOutputCalls[asking_].status_request) {
            // index keeps the answered output while asking_ moves on to the next. With the stream
            // running, the answer to GetStreamStatus sends StopStream and, right behind it,
            // GetRecordStatus.
            const size_t index = asking_++;
            // A failed status request (no virtual camera on this system, say) means nothing runs.
            const Json* response = member(data, "responseData");
            if (succeeded && response && true_member(*response, "outputActive")) {
                states_[index] = OutputState::stopping;
                // From here on every early end reports not_all_stopped through cut_short, so the
                // index is recorded before the stop request is sent.
                asked_to_stop_.push_back(index);
                request(kOutputCalls[index].stop_request);
            } else {
                states_[index] = OutputState::idle;
            }
            return ask_next();
        }
        for (size_t index = 0; index < kOutputCalls.size(); ++index) {
            if (*id != kOutputCalls[index].stop_request || succeeded) continue;
            // "Not running" while it was running a moment ago: it is stopping already, and its
            // stopped event is still to come.
            const Json* code = member(*status, "code");
            // A missing or non-integer code becomes 0 and still counts as a refusal. An output
            // whose stopped event overtook this answer is no longer stopping and keeps its state.
            const long long code_value = code && code->is_number_integer() ? code->get<long long>() : 0;
            if (code_value == kStatusOutputNotRunning || states_[index] != OutputState::stopping) continue;
            states_[index] = OutputState::refused;
            // One text serves all outputs: if two stops are refused, the later code is the one
            // reported.
            stop_refusal_ = QStringLiteral("OBS가 멈춤 요청을 거절했어 (코드 ") + QString::number(code_value) +
                            QStringLiteral(")");
        }
        settle();
    }

    void on_event(const Json& data) {
        const auto type = text_member(data, "eventType");
        const Json* event_data = member(data, "eventData");
        // An event lacking these members is skipped, whereas a malformed response ends the
        // conversation.
        if (!type || !event_data) return;
        for (size_t index = 0; index < kOutputCalls.size(); ++index) {
            if (*type != kOutputCalls[index].state_event) continue;
            // Other states of the same output, such as one announcing that it is about to stop,
            // are passed over.
            if (text_member(*event_data, "outputState") != std::optional<std::string>(kStoppedState)) continue;
            // A refused stop stays refused: the report holds what OBS answered to our request.
            if (states_[index] != OutputState::stopping) continue;
            states_[index] = OutputState::stopped;
            if (kOutputCalls[index].output == ObsOutput::recording) {
                // With the path missing or empty, recording_path_ stays unset and the notice names
                // no file.
                if (const auto path = text_member(*event_data, "outputPath"); path && !path->empty()) {
                    recording_path_ = bounded_path(*path);
                }
            }
        }
        settle();
    }

    // Finishes once every output is accounted for.
    void settle() {
        // Until all three statuses are in, some outputs are still unknown and no verdict is
        // possible, even if those asked to stop have already stopped.
        if (phase_ != Phase::working || asking_ < kOutputCalls.size()) return;
        for (const OutputState state : states_) {
            if (state == OutputState::stopping) return;
        }
        // No output is stopping any more, so an empty list means that none was running. Otherwise
        // a single refusal makes the result not_all_stopped, and without one all were stopped.
        if (asked_to_stop_.empty()) return finish(ObsOutcome::nothing_running, {});
        for (const OutputState state : states_) {
            if (state == OutputState::refused) return finish(ObsOutcome::not_all_stopped, stop_refusal_);
        }
        finish(ObsOutcome::stopped, {});
    }

    struct Verdict {
        ObsOutcome outcome;
        QString reason;
    };

    // The talk ends before every output is accounted for: `why`, or the bound when none. Once
    // a stop was asked some output may still run, whatever ended it; before that,
    // `before_any_stop` says what went wrong.
    Verdict cut_short(ObsOutcome before_any_stop, const std::optional<QString>& why) const {
        if (asked_to_stop_.empty()) return {before_any_stop, why.value_or(kNoAnswer)};
        // A refusal outranks the way the talk ended. If the recording's stop was refused and the
        // connection then breaks, the reason keeps OBS's code.
        if (!stop_refusal_.isEmpty()) return {ObsOutcome::not_all_stopped, stop_refusal_};
        return {ObsOutcome::not_all_stopped, why.value_or(kNoStoppedEvent)};
    }

    // What the caller takes should the bound pass now.
    ObsStopReport provisional() const {
        // The same verdict give_up would reach now, so the caller reads the same report whether
        // this thread ended by itself or was left behind.
        const Verdict verdict = cut_short(ObsOutcome::no_answer, std::nullopt);
        ObsStopReport report;
        report.outcome = verdict.outcome;
        report.reason = verdict.reason;
        fill_outputs(report);
        return report;
    }

    void fill_outputs(ObsStopReport& report) const {
        // Goes through the outputs in the order they were asked to stop. Both stopping and refused
        // count as not stopped; idle and unknown ones appear in neither list.
        for (const size_t index : asked_to_stop_) {
            auto& list = states_[index] == OutputState::stopped ? report.stopped : report.not_stopped;
            list.push_back(kOutputCalls[index].output);
        }
        report.recording_path = recording_path_;
    }

    void request(const char* type) {
        // The type doubles as the id. That is unambiguous because each request is sent at most
        // once per conversation.
        send(6, {{"requestType", type}, {"requestId", type}});
    }

    void send(int op, const Json& data) {
        const Json message = {{"op", op}, {"d", data}};
        socket_.send_text(QString::fromStdString(message.dump()));
    }

    void finish(ObsOutcome outcome, const QString& reason) { finish({outcome, reason}); }

    // Every ending comes through here and the first one wins. The order matters: done is set first
    // so later calls return at once, the report is stored under the lock, the signals are cut
    // before the socket closes, and on_done_ comes last because it ends the loop.
    void finish(const Verdict& verdict) {
        if (finished()) return;
        phase_ = Phase::done;
        ObsStopReport report;
        report.outcome = verdict.outcome;
        report.reason = verdict.reason;
        fill_outputs(report);
        {
            const std::lock_guard lock(shared_->mutex);
            shared_->report = std::move(report);
            shared_->done = true;
        }
        // Nothing the socket does from here on reaches this object.
        for (const auto& connection : connections_) QObject::disconnect(connection);
        socket_.close();
        on_done_();
    }

    // The report the caller takes should this thread not end in time.
    void publish_progress() {
        // Built before the lock is taken, so the mutex is held only for the move.
        ObsStopReport report = provisional();
        const std::lock_guard lock(shared_->mutex);
        if (!shared_->done) shared_->report = std::move(report);
    }

    ObsSettings settings_;
    std::shared_ptr<Shared> shared_;
    std::function<void()> on_done_;
    // Created together with the conversation inside converse, so the socket belongs to the
    // connection thread and its signals are handled there.
    websocket::Client socket_{static_cast<qsizetype>(kMaxObsMessageBytes)};
    std::vector<QMetaObject::Connection> connections_;
    Phase phase_ = Phase::connecting;
    size_t asking_ = 0;  // the output whose status is asked
    std::array<OutputState, kOutputCalls.size()> states_{};
    std::vector<size_t> asked_to_stop_;
    std::optional<QString> recording_path_;
    QString stop_refusal_;
};

// Runs on the connection's own thread: this loop is that thread's, while the window's thread
// waits in QThread::wait and runs no poll, click or timer.
void converse(const ObsSettings& settings, const std::shared_ptr<Shared>& shared, QDeadlineTimer give_up_at) {
    QEventLoop loop;
    Conversation conversation(settings, shared, [&loop] { loop.quit(); });
    QTimer bound;
    bound.setSingleShot(true);
    // Qt's default coarse timer may be off by 5 percent, about 237 ms on a 4750 ms wait, which
    // would use up nearly all of the reserve run_bounded sets aside.
    bound.setTimerType(Qt::PreciseTimer);
    QObject::connect(&bound, &QTimer::timeout, [&conversation] { conversation.give_up(); });
    // Time spent starting the thread is already deducted, as give_up_at is a fixed moment. If it
    // has passed, the timer gets 0 and fires as soon as the loop runs.
    bound.start(milliseconds(std::max<qint64>(0, give_up_at.remainingTime())));
    conversation.start();
    // start can finish the conversation before the loop runs. The quit would then have had no
    // effect, and exec would wait for an end that has already happened.
    if (!conversation.finished()) loop.exec();
}

// Runs the conversation on its own thread and blocks until it ends or the bound passes, then
// returns the report as last published. The preset no_answer covers a thread that has published
// nothing by then.
ObsStopReport run_bounded(const ObsSettings& settings, milliseconds bound, Clock::time_point started) {
    auto shared = std::make_shared<Shared>();
    shared->report.outcome = ObsOutcome::no_answer;
    shared->report.reason = kNoAnswer;
    // The connection thread reports and ends on its own a little before the bound, so that
    // the caller can see it end within the bound.
    const milliseconds reserve = std::clamp(bound / 10, milliseconds(20), milliseconds(250));
    const QDeadlineTimer give_up_at(started + std::max(bound - reserve, milliseconds(0)), Qt::PreciseTimer);
    const QDeadlineTimer deadline(started + bound, Qt::PreciseTimer);

    ++workers_in_flight;
    // Captures by value, so nothing in the thread refers to the caller's stack. An exception
    // leaving the lambda would end the process, hence the catch-all.
    QThread* thread = QThread::create([settings, shared, give_up_at] {
        try {
            converse(settings, shared, give_up_at);
        } catch (...) {
            // The caller's report stands as published.
        }
        --workers_in_flight;
    });
    thread->setObjectName(QStringLiteral("obs-stop"));
    // A thread still running at the bound deletes itself once it ends.
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();
    if (thread->wait(deadline)) {
        // Deleting at once also discards the pending deleteLater, so the thread object is not
        // deleted twice.
        delete thread;
    } else {
        // Left to end on its own: it holds only copies and the shared state, nothing of the
        // caller's. Quitting ends its event loop at once.
        thread->quit();
    }
    // After a timed-out wait the worker may still be publishing. The lock makes the returned copy
    // one whole report rather than a mix of two.
    const std::lock_guard lock(shared->mutex);
    return shared->report;
}

bool has_final_consonant(const QString& word) {
    if (word.isEmpty()) return false;
    const char16_t last = word.back().unicode();
    // Unicode lays out Hangul syllables in groups of 28 by final consonant, with remainder 0 for
    // none. 송 is U+C1A1, offset 5537, remainder 21, so it has one; 화 is U+D654, offset 10836,
    // remainder 0, so it has none. A word ending in any other character counts as having none.
    return last >= 0xAC00 && last <= 0xD7A3 && (last - 0xAC00) % 28 != 0;
}

// The particle that follows a word: 을/를, 은/는, 과/와.
QString particle(const QString& word, const char* after_consonant, const char* after_vowel) {
    return QString::fromUtf8(has_final_consonant(word) ? after_consonant : after_vowel);
}

QString output_name(ObsOutput output) {
    switch (output) {
    case ObsOutput::stream:
        return QStringLiteral("방송");
    case ObsOutput::recording:
        return QStringLiteral("녹화");
    case ObsOutput::virtual_camera:
        return QStringLiteral("가상 카메라");
    }
    return {};
}

// "방송", "방송과 녹화", "방송, 녹화와 가상 카메라"; the last name for the particle after it.
QString listed(const std::vector<ObsOutput>& outputs, QString* last_name) {
    QStringList names;
    for (const ObsOutput output : outputs) names << output_name(output);
    *last_name = names.isEmpty() ? QString() : names.back();
    // No name gives an empty text and a single one stands alone, so the code below can rely on a
    // second-to-last name.
    if (names.size() <= 1) return *last_name;
    // The joining particle depends on the word it is attached to, not on the one after it: 방송과 녹화,
    // but 녹화와 가상 카메라.
    const QString before_last = names.at(names.size() - 2);
    return QStringList(names.mid(0, names.size() - 1)).join(QStringLiteral(", ")) +
           particle(before_last, "과", "와") + QStringLiteral(" ") + names.back();
}

QString listed_with(const std::vector<ObsOutput>& outputs, const char* after_consonant, const char* after_vowel) {
    QString last;
    const QString list = listed(outputs, &last);
    return list + particle(last, after_consonant, after_vowel);
}

// The file name alone, on one line and of bounded length.
QString shown_file_name(const QString& path) {
    // Both separators are tried, so Windows and Linux paths work alike. Without either,
    // lastIndexOf gives -1 and the whole text is the name.
    const qsizetype slash = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    // Working in code points keeps the cut below from splitting a character stored as a surrogate
    // pair.
    QList<uint> code_points = path.mid(slash + 1).toUcs4();
    for (uint& c : code_points) {
        switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            // Line breaks and invisible formatting characters, such as those that reverse text
            // direction, would spoil a one-line notice.
            c = QChar::ReplacementCharacter;
            break;
        default:
            break;
        }
    }
    if (code_points.size() > kMaxShownFileNameChars) {
        // The start and the end (where the extension is), the middle left out.
        const qsizetype tail = kMaxShownFileNameChars / 2 - 1;
        // With a limit of 40, tail is 19 and head 20, which with the ellipsis makes exactly 40.
        const qsizetype head = kMaxShownFileNameChars - tail - 1;
        code_points = code_points.mid(0, head) + QList<uint>{0x2026} + code_points.mid(code_points.size() - tail);
    }
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(code_points.constData()), code_points.size());
}

QString file_suffix(const std::optional<QString>& path) {
    if (!path) return {};
    const QString name = shown_file_name(*path);
    // A path ending in a separator has no file name, and empty brackets would be shown without
    // this check.
    if (name.isEmpty()) return {};
    return QStringLiteral(" (파일: ") + name + QStringLiteral(")");
}

}  // namespace

QString obs_authentication(const QString& password, const QString& salt, const QString& challenge) {
    const QByteArray secret =
        QCryptographicHash::hash((password + salt).toUtf8(), QCryptographicHash::Sha256).toBase64();
    return QString::fromLatin1(
        QCryptographicHash::hash(secret + challenge.toUtf8(), QCryptographicHash::Sha256).toBase64());
}

ObsStopReport stop_obs_outputs(const ObsSettings& settings, milliseconds bound) {
    // Taken before anything else, so the deadlines and elapsed count from the same moment, thread
    // creation included.
    const Clock::time_point started = Clock::now();
    ObsStopReport report;
    if (!settings.enabled) {
        report.outcome = ObsOutcome::off;
    } else if (bound <= milliseconds(0)) {
        report.outcome = ObsOutcome::no_answer;
        report.reason = kNoAnswer;
    } else {
        try {
            report = run_bounded(settings, bound, started);
        } catch (...) {
            // Drops whatever was there before, so a failed start reports no outputs and no file.
            report = {};
            report.outcome = ObsOutcome::unreachable;
            report.reason = QStringLiteral("연결을 시작하지 못했어");
        }
    }
    report.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
    return report;
}

// Turns the report into one sentence. The reason is shown for unreachable and refused alone; the
// no_answer and not_all_stopped lines have fixed wording and leave it out.
QString obs_notice_line(const ObsStopReport& report) {
    const QString file = file_suffix(report.recording_path);
    switch (report.outcome) {
    case ObsOutcome::off:
    case ObsOutcome::not_running:
        return {};
    case ObsOutcome::stopped:
        return QStringLiteral("OBS ") + listed_with(report.stopped, "을", "를") + QStringLiteral(" 멈췄어") + file;
    case ObsOutcome::nothing_running:
        return QStringLiteral("OBS에서 실행 중인 방송·녹화가 없었어");
    case ObsOutcome::unreachable:
    case ObsOutcome::refused:
        return QStringLiteral("OBS에 연결하지 못했어: ") + report.reason;
    case ObsOutcome::no_answer:
        return QStringLiteral("OBS가 제때 응답하지 않았어");
    case ObsOutcome::not_all_stopped:
        // Possible when all outputs asked to stop did so, but the talk ended before a later status
        // came in: the stream stopped, say, and the virtual camera's answer never arrived.
        if (report.not_stopped.empty()) return QStringLiteral("OBS를 다 멈추지 못했어") + file;
        if (report.stopped.empty()) {
            return QStringLiteral("OBS ") + listed_with(report.not_stopped, "을", "를") +
                   QStringLiteral(" 멈추지 못했어") + file;
        }
        // With the stream stopped and the recording not, this reads "OBS 방송은 멈췄지만 녹화는 멈추지 못했어".
        return QStringLiteral("OBS ") + listed_with(report.stopped, "은", "는") + QStringLiteral(" 멈췄지만 ") +
               listed_with(report.not_stopped, "은", "는") + QStringLiteral(" 멈추지 못했어") + file;
    }
    return {};
}

int obs_workers_in_flight() { return workers_in_flight.load(); }

}  // namespace vantrel
