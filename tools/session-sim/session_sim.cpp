/*
 * Keeps shutdown sessions in memory and serves them as JSON over HTTP: a streamer creates a
 * session and polls it, a manager joins by code and asks for a shutdown, and the streamer's client
 * reports the result. Handlers validate input, then read or change a session under one state
 * mutex; a thrown HttpError becomes the error answer. In chaos mode the status and consume routes
 * plan their answer under that mutex but send it after release, because a fault can last many
 * seconds. start() installs the routes and runs the accept loop on its own thread, so logs and
 * chaos settings must be in place before it.
 */
#include "session_sim.h"

#include "chaos_wire.h"
#include "manager_page.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

namespace vantrel::sim {

namespace {

using Json = nlohmann::ordered_json;

// Bounds of shutdown_delay_sec in seconds, both included; delay_member clamps to them.
constexpr int kMinDelay = 0;
constexpr int kMaxDelay = 120;
// With the 32 characters below this gives 32^6, about 1.07 billion codes, so new_code rarely has
// to draw twice.
constexpr int kCodeLength = 6;
// No 0/O and 1/I: the code is read aloud or copied by hand.
constexpr char kCodeAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// Real bodies are a few hundred bytes; the cap keeps a stray upload from
// eating memory.
constexpr std::size_t kMaxBody = 64 * 1024;

// Lets the error handler tell a wrong method from an unknown path, since the library reports 404
// for both. A route added in install_routes belongs here too, or a wrong method on it would be
// answered as an unknown path.
const std::set<std::string> kKnownPaths = {
    "/",
    "/manager",
    "/shutdown/session/create",
    "/shutdown/session/refresh-code",
    "/shutdown/session/toggle",
    "/shutdown/session/delay",
    "/shutdown/session/status",
    "/shutdown/consume",
    "/shutdown/manager/join",
    "/shutdown/manager/request",
    "/shutdown/manager/leave",
    "/shutdown/manager/state",
};

// Thrown by handlers; becomes the status and the {"detail": ...} body.
struct HttpError {
    int status;
    std::string detail;
};

// The body written here is never empty, which is what makes the error handler leave answers with a
// status of 400 or more as they are.
void send_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    // Names come from clients; replace rather than throw on broken UTF-8.
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace),
                    "application/json; charset=utf-8");
}

void send_detail(httplib::Response& res, int status, const std::string& detail) {
    send_json(res, status, Json{{"detail", detail}});
}

// Valid JSON that is not an object, such as [] or 3, is refused as well, so the member helpers
// below can rely on looking up names in an object.
Json parse_object(const httplib::Request& req) {
    // Non-throwing parse: invalid UTF-8, empty bodies and trailing junk all land here.
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) throw HttpError{400, "요청 본문이 올바른 JSON이 아닙니다."};
    if (!body.is_object()) throw HttpError{400, "요청 본문은 JSON 객체여야 합니다."};
    return body;
}

// The reference points into body, so body must outlive it. A member that is present but null
// passes here; the typed helpers below refuse it by its type.
const Json& member(const Json& body, const std::string& name) {
    auto it = body.find(name);
    if (it == body.end()) throw HttpError{422, name + " 항목이 필요합니다."};
    return *it;
}

// Checks the type alone: an empty string passes, and callers have to cope with it.
std::string text_member(const Json& body, const std::string& name) {
    const Json& value = member(body, name);
    if (!value.is_string()) throw HttpError{422, name + " 항목은 문자열이어야 합니다."};
    return value.get<std::string>();
}

bool bool_member(const Json& body, const std::string& name) {
    const Json& value = member(body, name);
    if (!value.is_boolean()) throw HttpError{422, name + " 항목은 true 또는 false여야 합니다."};
    return value.get<bool>();
}

// Out-of-range delays are clamped, not refused: the client sends the create
// delay unclamped, and a streamer typing 500 should still get a session.
int delay_member(const Json& body, const std::string& name) {
    const Json& value = member(body, name);
    // Floating-point values such as 5.0 are refused, and so are integers too large for 64 bits,
    // which the parser stores as floating point.
    if (!value.is_number_integer()) throw HttpError{422, name + " 항목은 정수여야 합니다."};
    // The parser stores non-negative integers as unsigned. They are compared at 64 bits before
    // narrowing, so a huge value cannot wrap to a negative int: 500 and 5000000000 both give 120.
    // No lower bound is needed, as kMinDelay is 0.
    if (value.is_number_unsigned()) {
        return static_cast<int>(std::min<std::uint64_t>(value.get<std::uint64_t>(), kMaxDelay));
    }
    // Reached by negative numbers: -5 becomes 0.
    return static_cast<int>(std::clamp<std::int64_t>(value.get<std::int64_t>(), kMinDelay, kMaxDelay));
}

// A parameter that is present but empty passes; as a token it then matches no session and ends in
// 401.
std::string query_param(const httplib::Request& req, const std::string& name) {
    if (!req.has_param(name)) throw HttpError{422, name + " 항목이 필요합니다."};
    return req.get_param_value(name);
}

std::string trim(const std::string& text) {
    // Takes unsigned char because isspace is undefined for negative values, which the bytes of
    // Korean names would be where char is signed.
    auto not_space = [](unsigned char c) { return !std::isspace(c); };
    auto first = std::find_if(text.begin(), text.end(), not_space);
    // base() turns the reverse hit into the position just past the last non-blank. For blank-only
    // text first is the end and last the beginning, so the comparison below returns an empty
    // string instead of building from a reversed range.
    auto last = std::find_if(text.rbegin(), text.rend(), not_space).base();
    return first < last ? std::string(first, last) : std::string();
}

// Codes are typed by people: forgive case and stray blanks.
std::string normalize_code(const std::string& code) {
    // " ab3k9z " becomes "AB3K9Z". Blanks between characters are kept.
    std::string out = trim(code);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Log lines must stay one line and readable whatever path a client made up.
std::string printable_path(const std::string& path) {
    constexpr std::size_t kMax = 80;
    std::string out;
    for (unsigned char c : path.substr(0, kMax)) out += (c >= 0x20 && c < 0x7f) ? char(c) : '?';
    if (path.size() > kMax) out += "...";
    return out;
}

// A session holds just its newest request. Setting result turns it from pending to executed in
// place, so the manager can still read the outcome until another request replaces it.
struct ShutdownRequest {
    Json id;                     // text from a manager's request; any kind in chaos mode
    std::optional<Json> actor;   // absent from the status when nullopt
    std::optional<Json> delay;   // absent from the status when nullopt
    std::optional<std::string> result;  // what the client reported; none while pending
    Json issued;  // chaos mode: how the request was made, for the log
};

// The streamer token is not stored here, as it is the key in Impl::sessions. code and a non-empty
// manager_token are keys in by_code and by_manager, so they must change together with those maps.
struct Session {
    int number = 0;  // stands for the session in chaos logs, where its token must not go
    std::string streamer_name;
    std::string code;
    // Starts false: a manager's request gets 403 until the streamer toggles it on.
    bool allow = false;
    int delay = 0;
    std::string manager_token;  // empty while no manager is connected
    std::string manager_name;
    std::optional<ShutdownRequest> last_request;

    // What counts is whether a result is set, not its text: a report with an empty result also
    // ends the pending state.
    bool pending() const { return last_request && !last_request->result; }
};

}  // namespace

// Lock order is lifecycle first, then mutex or wait_mutex; those two are not held together. stop()
// keeps lifecycle while it waits for the workers, so log callbacks, which run on them, must not
// call start(), stop() or the setters.
struct SessionSimulator::Impl {
    // Guards everything below up to the server members.
    mutable std::mutex mutex;
    // Entries are not erased, so the at() lookups made through by_code and by_manager find their
    // session. References to elements also stay valid when the map grows.
    std::unordered_map<std::string, Session> sessions;        // by streamer token
    std::unordered_map<std::string, std::string> by_code;     // code -> streamer token
    std::unordered_map<std::string, std::string> by_manager;  // manager token -> streamer token
    // Accepted report bodies in order of acceptance, filled by consume() and, in chaos mode, by
    // plan_consume().
    std::vector<Json> reports;
    // Shared by all sessions, so two sessions do not both get a manager request called "req-1".
    std::uint64_t next_request = 1;
    int next_session_number = 1;
    std::random_device random;
    // Chaos mode (guarded by mutex, set before start): the schedule and its counters.
    std::optional<ChaosSchedule> chaos;
    // Counts status polls and consume reports together, in the order in which they take the mutex.
    // set_chaos does not reset it or the serial below.
    std::uint64_t chaos_seq = 0;
    // Advances when a new request is really made, not for a repeated one or for a draw the session
    // did not allow.
    std::uint64_t chaos_serial = 0;
    ChaosLog chaos_log;

    // Lets a stop() cut short the waits of stalled and trickled answers.
    std::mutex wait_mutex;
    std::condition_variable wait_changed;
    // Guarded by wait_mutex; start() clears it and stop() sets it.
    bool stopping = false;

    // Guards the server's lifetime; never held while handlers run.
    std::mutex lifecycle;
    // Non-null exactly while started, as seen under lifecycle; start() and stop() both decide by
    // it.
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = -1;
    RequestLog log;

    // Gives 32 hex digits, 128 bits. The caller holds mutex, which also guards the random source,
    // and checks for duplicates itself.
    std::string new_token() {
        static constexpr char kHex[] = "0123456789abcdef";
        std::uniform_int_distribution<int> digit(0, 15);
        std::string token(32, '0');
        for (char& c : token) c = kHex[digit(random)];
        return token;
    }

    std::string new_code() {
        // The range includes both ends and sizeof counts the closing zero byte: 33 - 2 = 31 is the
        // index of the last character.
        std::uniform_int_distribution<std::size_t> pick(0, sizeof(kCodeAlphabet) - 2);
        for (;;) {
            std::string code(kCodeLength, 'A');
            for (char& c : code) c = kCodeAlphabet[pick(random)];
            // Unused only as long as the caller holds mutex, so it must enter the code in by_code
            // before unlocking.
            if (!by_code.count(code)) return code;
        }
    }

    // The caller must hold mutex for as long as it uses the returned reference. An unknown token
    // ends the handler with 401.
    Session& session_for(const std::string& token) {
        auto it = sessions.find(token);
        if (it == sessions.end()) {
            throw HttpError{401, "세션을 찾을 수 없습니다. 시작 버튼으로 세션을 다시 만들어 주세요."};
        }
        return it->second;
    }

    // A manager token stops working after a leave, a code refresh or a newer join; each removes it
    // from by_manager, and the next call with it gets 401.
    Session& session_for_manager(const std::string& manager_token) {
        auto it = by_manager.find(manager_token);
        if (it == by_manager.end()) {
            throw HttpError{401, "매니저 연결이 끊겼습니다. 새 코드로 다시 연결해 주세요."};
        }
        return sessions.at(it->second);
    }

    // Does nothing when no manager is connected. The map entry goes first because the token is its
    // key and is cleared next. last_request is left alone, so a pending request outlives the
    // manager who made it.
    void disconnect_manager(Session& session) {
        if (session.manager_token.empty()) return;
        by_manager.erase(session.manager_token);
        session.manager_token.clear();
        session.manager_name.clear();
    }

    // The manager's view of a request. It has a "result" member only once executed, in step with
    // "state".
    static Json request_json(const ShutdownRequest& request) {
        Json out{{"request_id", request.id}, {"state", request.result ? "executed" : "pending"}};
        if (request.actor) out["request_actor"] = *request.actor;
        if (request.delay) out["shutdown_delay_sec"] = *request.delay;
        if (request.result) out["result"] = *request.result;
        return out;
    }

    // --- streamer side -------------------------------------------------------

    Json create(const Json& body) {
        // The members are checked before the lock, so a refused body uses up no session number or
        // code.
        const std::string name = text_member(body, "streamer_name");
        const int delay = delay_member(body, "shutdown_delay_sec");
        std::lock_guard lock(mutex);
        std::string token = new_token();
        while (sessions.count(token)) token = new_token();
        Session session;
        session.number = next_session_number++;
        session.streamer_name = name;
        session.code = new_code();
        session.delay = delay;
        by_code[session.code] = token;
        // Copied out before the session is moved into the map below, which leaves its strings
        // unspecified.
        Json out{{"streamer_token", token},
                 {"manager_code", session.code},
                 {"allow_shutdown", session.allow},
                 {"shutdown_delay_sec", session.delay}};
        sessions.emplace(token, std::move(session));
        return out;
    }

    // A new code also ends the current manager's access: the manager has to join again with it. A
    // request already pending stays pending.
    Json refresh_code(const Json& body) {
        const std::string token = text_member(body, "streamer_token");
        std::lock_guard lock(mutex);
        Session& session = session_for(token);
        // The old entry has to go while session.code still names it; left behind, the old code
        // would keep letting managers join.
        by_code.erase(session.code);
        session.code = new_code();
        by_code[session.code] = token;
        disconnect_manager(session);
        return Json{{"manager_code", session.code}};
    }

    Json toggle(const Json& body) {
        const std::string token = text_member(body, "streamer_token");
        const bool allow = bool_member(body, "allow_shutdown");
        std::lock_guard lock(mutex);
        Session& session = session_for(token);
        // A request made while allowed stays pending: it was legitimate when made.
        session.allow = allow;
        return Json{{"ok", true}, {"allow_shutdown", session.allow}};
    }

    Json delay(const Json& body) {
        const std::string token = text_member(body, "streamer_token");
        const int delay = delay_member(body, "shutdown_delay_sec");
        std::lock_guard lock(mutex);
        Session& session = session_for(token);
        session.delay = delay;
        // Returns the value after clamping, so a client that sent 500 learns that 120 applies.
        return Json{{"shutdown_delay_sec", session.delay}};
    }

    Json status(const std::string& token) {
        std::lock_guard lock(mutex);
        return status_of(session_for(token));
    }

    // Expects mutex to be held and takes no lock itself: plan_status calls it while holding the
    // mutex, which is not recursive.
    static Json status_of(const Session& session) {
        Json out{{"manager_code", session.code},
                 {"manager_connected", !session.manager_token.empty()}};
        if (!session.manager_token.empty()) out["manager_name"] = session.manager_name;
        out["shutdown_requested"] = session.pending();
        if (session.pending()) {
            out["shutdown_request_id"] = session.last_request->id;
            if (session.last_request->actor) out["request_actor"] = *session.last_request->actor;
            // The delay the request was made with, not one changed since.
            if (session.last_request->delay) out["shutdown_delay_sec"] = *session.last_request->delay;
        } else {
            // With nothing pending the session's own delay is shown. The member is therefore
            // missing only when a pending request carries no delay, which chaos mode can produce.
            out["shutdown_delay_sec"] = session.delay;
        }
        return out;
    }

    // Accepts one report per pending state: the first sets the result, so a second copy of it gets
    // 409. plan_consume repeats these checks for chaos mode, and the two must stay in step.
    Json consume(const Json& body) {
        const std::string token = text_member(body, "streamer_token");
        const Json& request_id = member(body, "request_id");
        const std::string result = text_member(body, "result");
        std::lock_guard lock(mutex);
        Session& session = session_for(token);
        // Compared as JSON values: the client echoes the id as it received it.
        if (!session.pending() || request_id != session.last_request->id) {
            throw HttpError{409, "대기 중인 종료 요청과 request_id가 일치하지 않습니다."};
        }
        // From here on polls say that no shutdown is requested, and the manager may make another
        // request.
        session.last_request->result = result;
        reports.push_back(body);
        return Json{{"ok", true}};
    }

    // --- manager side --------------------------------------------------------

    Json manager_join(const Json& body) {
        const std::string code = normalize_code(text_member(body, "manager_code"));
        // A name made of blanks becomes empty and is still accepted.
        const std::string name = trim(text_member(body, "manager_name"));
        std::lock_guard lock(mutex);
        auto it = by_code.find(code);
        if (it == by_code.end()) {
            throw HttpError{404, "코드에 맞는 세션이 없습니다. 코드를 다시 확인해 주세요."};
        }
        Session& session = sessions.at(it->second);
        // One manager per session: the newest join takes over, the earlier one
        // gets 401 on its next call.
        disconnect_manager(session);
        std::string manager_token = new_token();
        // Checked against streamer tokens too, so the new token does not equal a token of either
        // kind now in use.
        while (by_manager.count(manager_token) || sessions.count(manager_token)) {
            manager_token = new_token();
        }
        session.manager_token = manager_token;
        session.manager_name = name;
        // The iterator is still valid: disconnect_manager changes by_manager, not by_code.
        by_manager[manager_token] = it->second;
        return Json{{"manager_token", manager_token}, {"streamer_name", session.streamer_name}};
    }

    Json manager_request(const Json& body) {
        const std::string manager_token = text_member(body, "manager_token");
        std::lock_guard lock(mutex);
        Session& session = session_for_manager(manager_token);
        // Permission is checked when the request is made, and before the pending check, so a
        // manager without it gets 403 whether or not a request is waiting.
        if (!session.allow) throw HttpError{403, "스트리머가 원격 종료를 허용하지 않았습니다."};
        // A second id for the same intent would make the client shut down twice.
        if (session.pending()) {
            throw HttpError{409, "이미 처리를 기다리는 종료 요청이 있습니다."};
        }
        // Name and delay are copied, so a later change to the session does not alter this request.
        // The null at the end marks it as a manager's own, which plan_status looks at when it logs
        // a repeat. The number advances only past both checks, so refused calls leave no gap in
        // the ids.
        session.last_request = ShutdownRequest{"req-" + std::to_string(next_request++),
                                               Json(session.manager_name), Json(session.delay),
                                               std::nullopt, nullptr};
        return Json{{"request_id", session.last_request->id},
                    {"shutdown_delay_sec", *session.last_request->delay}};
    }

    Json manager_leave(const Json& body) {
        const std::string manager_token = text_member(body, "manager_token");
        std::lock_guard lock(mutex);
        // A second leave with the same token gets 401, since the first removed it.
        disconnect_manager(session_for_manager(manager_token));
        return Json{{"ok", true}};
    }

    Json manager_state(const std::string& manager_token) {
        std::lock_guard lock(mutex);
        const Session& session = session_for_manager(manager_token);
        Json out{{"streamer_name", session.streamer_name},
                 {"manager_name", session.manager_name},
                 {"allow_shutdown", session.allow},
                 {"shutdown_delay_sec", session.delay}};
        // Missing until the first request. After that it stays, also once executed, so the manager
        // can see the result.
        if (session.last_request) out["last_request"] = request_json(*session.last_request);
        return out;
    }

    // --- chaos mode ----------------------------------------------------------

    static double seconds_now() {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    // Waits unless the server is stopping; false when it is.
    bool pause(std::chrono::milliseconds time) {
        std::unique_lock lock(wait_mutex);
        // wait_for returns the value of the predicate: false when the time ran out, true when
        // stopping was set. It checks before sleeping, so once the server is stopping each further
        // pause ends at once.
        return !wait_changed.wait_for(lock, time, [this] { return stopping; });
    }

    // Indexed by chaos->pick(3), so the argument there must follow the length of this array.
    static constexpr int kErrorStatuses[3] = {500, 502, 503};

    // What a draw decided, taken under the state lock; the answer goes out after it.
    struct ChaosPlan {
        Fault fault = Fault::normal;
        int status = 200;  // the answer's status, before any fault
        Json body;         // the answer's body, before any fault
        int error_status = 500;
    };

    ChaosPlan plan_status(const httplib::Request& req, Json& record) {
        ChaosPlan plan;
        std::lock_guard lock(mutex);
        record["seq"] = ++chaos_seq;
        // The fault and the error status are drawn before the request is examined, so a poll with
        // a bad token takes these draws from the schedule just as a good one does.
        plan.fault = chaos->draw(Endpoint::status);
        plan.error_status = kErrorStatuses[chaos->pick(3)];
        try {
            Session& session = session_for(query_param(req, "streamer_token"));
            record["session"] = session.number;
            // With no request yet there is nothing to repeat, so the draw becomes a new request.
            // This comes before the allow check, so a refused draw is logged under the changed
            // name.
            if (plan.fault == Fault::repeat_id && !session.last_request) plan.fault = Fault::new_request;
            const bool issues = plan.fault == Fault::new_request || plan.fault == Fault::repeat_id;
            if (issues && !session.allow) {
                // A service issues no request the streamer has not allowed.
                record["not_allowed"] = std::string(fault_name(plan.fault));
                plan.fault = Fault::normal;
            } else if (plan.fault == Fault::new_request) {
                const std::uint64_t serial = ++chaos_serial;
                auto shape = chaos->request_shape(serial);
                Json issued{{"id", shape.id},        {"serial", serial},
                            {"tag", shape.tag},      {"id_kind", shape.id_kind},
                            {"actor_kind", shape.actor_kind}, {"delay_kind", shape.delay_kind}};
                if (shape.delay) issued["delay"] = *shape.delay;
                // Replaces the session's newest request even if that one is still pending; a
                // report with the replaced id then gets 409.
                session.last_request = ShutdownRequest{shape.id, shape.actor, shape.delay,
                                                       std::nullopt, issued};
                record["issued"] = issued;
            } else if (plan.fault == Fault::repeat_id) {
                // The newest request again, pending as if its report had been lost.
                session.last_request->result.reset();
                // A manager's own request carries no issued record, so its id alone is logged.
                record["issued"] = session.last_request->issued.is_null()
                                       ? Json{{"id", session.last_request->id}}
                                       : session.last_request->issued;
            }
            // Built after the draw took effect, so this same poll already shows the request it
            // made or revived.
            plan.body = status_of(session);
        } catch (const HttpError& e) {
            // A missing token (422) or an unknown one (401) becomes the planned answer, and the
            // drawn fault still shapes how it is sent.
            plan.status = e.status;
            plan.body = Json{{"detail", e.detail}};
        }
        return plan;
    }

    ChaosPlan plan_consume(const httplib::Request& req, Json& record) {
        ChaosPlan plan;
        std::lock_guard lock(mutex);
        record["seq"] = ++chaos_seq;
        plan.fault = chaos->draw(Endpoint::consume);
        plan.error_status = kErrorStatuses[chaos->pick(3)];
        // A lenient parse for the log alone: even a report refused below leaves its id and session
        // number in the record where they can be read.
        const Json sent = Json::parse(req.body, nullptr, false);
        record["request_id"] = sent.is_object() && sent.contains("request_id") ? sent["request_id"] : Json();
        if (sent.is_object() && sent.contains("streamer_token") && sent["streamer_token"].is_string()) {
            const auto it = sessions.find(sent["streamer_token"].get<std::string>());
            if (it != sessions.end()) record["session"] = it->second.number;
        }
        // Only an answer that reaches the client whole records the report; a failed one
        // leaves the request pending, as a service that lost it would.
        bool recorded = false;
        // With a fault that is not read the report is not even checked: the result and reports
        // stay as they were, and the same id can be reported again.
        if (fault_is_read(plan.fault)) {
            try {
                const Json body = parse_object(req);
                const std::string token = text_member(body, "streamer_token");
                const Json& request_id = member(body, "request_id");
                const std::string result = text_member(body, "result");
                Session& session = session_for(token);
                // The same test as in consume(): the id must match as a JSON value, so the number
                // 7 does not match the text "7".
                if (!session.pending() || request_id != session.last_request->id) {
                    throw HttpError{409, "대기 중인 종료 요청과 request_id가 일치하지 않습니다."};
                }
                session.last_request->result = result;
                reports.push_back(body);
                recorded = true;
                plan.body = Json{{"ok", true}};
            } catch (const HttpError& e) {
                plan.status = e.status;
                plan.body = Json{{"detail", e.detail}};
            }
        }
        record["recorded"] = recorded;
        return plan;
    }

    // Sends the planned answer as the fault shapes it and completes the record.
    void deliver(const ChaosPlan& plan, const httplib::Request& req, httplib::Response& res,
                 Json& record) {
        const std::string body = plan.body.dump(-1, ' ', false, Json::error_handler_t::replace);
        constexpr const char* kJsonType = "application/json; charset=utf-8";
        int sent_status = plan.status;
        bool whole = true;  // the answer reaches the client complete and valid
        RawConnection raw(req);
        switch (plan.fault) {
        case Fault::normal:
        case Fault::new_request:
        case Fault::repeat_id: send_json(res, plan.status, plan.body); break;
        // whole stays true: only the content type is wrong, and the body is the real answer.
        case Fault::wrong_type:
            res.status = plan.status;
            res.set_content(body, "text/html; charset=utf-8");
            break;
        case Fault::error_detail:
            sent_status = plan.error_status;
            send_detail(res, sent_status, "서비스가 잠시 응답하지 못합니다.");
            whole = false;
            break;
        case Fault::consume_fails:
            sent_status = 500;
            send_detail(res, sent_status, "종료 요청 처리 결과를 저장하지 못했습니다.");
            whole = false;
            break;
        case Fault::error_bare:
            sent_status = plan.error_status;
            res.status = sent_status;
            // The non-empty body matters: with an empty one the error handler would add a JSON
            // detail.
            res.set_content("<html><body><h1>" + std::to_string(sent_status) + "</h1></body></html>",
                            "text/html");
            whole = false;
            break;
        // A body {"a":1} goes out as {"a":1,}. The status is forced to 200, so the broken text is
        // the only sign of trouble, even if the plan was a 401.
        case Fault::invalid_json: {
            // A trailing comma: the rest is the real answer.
            const std::string broken = body.substr(0, body.size() - 1) + ",}";
            res.status = 200;
            res.set_content(broken, kJsonType);
            sent_status = 200;
            whole = false;
            break;
        }
        case Fault::too_deep:
            res.status = sent_status = 200;
            res.set_content(json_too_deep(65), kJsonType);
            whole = false;
            break;
        // The size asked for is 1,048,577 bytes, one more than 1 MiB.
        case Fault::too_big:
            res.status = sent_status = 200;
            res.set_content(json_of_size(1024 * 1024 + 1), kJsonType);
            whole = false;
            break;
        // A sent_status of 0 goes into the record as "no status was sent".
        case Fault::reset:
            raw.reset();
            sent_status = 0;
            whole = false;
            break;
        case Fault::stall:
            // The result is ignored on purpose: after the full 13 s or an early stop, the next
            // step is the same.
            pause(std::chrono::seconds(13));
            raw.close_write();
            sent_status = 0;
            whole = false;
            break;
        case Fault::trickle: {
            const std::string bytes = raw_response(plan.status, kJsonType, body);
            constexpr std::size_t kPieces = 6;
            // The added 1 keeps the count at six pieces or fewer. For 300 bytes the step is 51:
            // five pieces of 51 and one of 45, with five pauses of 900 ms, 4.5 s in all.
            const std::size_t step = bytes.size() / kPieces + 1;
            for (std::size_t at = 0; at < bytes.size(); at += step) {
                // The first piece goes out without a pause. A stop or a failed send ends the loop
                // early.
                if (at > 0 && !pause(std::chrono::milliseconds(900))) break;
                if (!raw.send(std::string_view(bytes).substr(at, step))) break;
            }
            raw.close_write();
            break;
        }
        case Fault::trickle_past_total: {
            const std::string bytes = raw_response(plan.status, kJsonType, body);
            // A byte every 2 s keeps each wait short; 36 s passes the bound of a whole call.
            const std::size_t head = bytes.size() - body.size();
            // The headers go out in one go; then at most 18 body bytes follow, 2 s apart, which
            // makes the 36 s.
            bool going = raw.send(std::string_view(bytes).substr(0, head));
            for (std::size_t at = head; going && at < bytes.size() && at < head + 18; ++at) {
                going = pause(std::chrono::seconds(2)) && raw.send(std::string_view(bytes).substr(at, 1));
            }
            raw.close_write();
            whole = false;
            break;
        }
        case Fault::cut: {
            const std::string bytes = raw_response(plan.status, kJsonType, body);
            // Leaves out half the body and one byte more, so even a one-byte body is cut. Of a
            // 100-byte body 49 bytes are sent.
            raw.send(std::string_view(bytes).substr(0, bytes.size() - body.size() / 2 - 1));
            raw.close_write();
            whole = false;
            break;
        }
        case Fault::bad_chunk:
            raw.send(raw_bad_chunked_response(body));
            raw.close_write();
            sent_status = 200;
            whole = false;
            break;
        }
        // These are the faults answered through raw; a new one that uses it belongs in this list
        // as well.
        if (!raw.found() && (plan.fault == Fault::reset || plan.fault == Fault::stall ||
                             plan.fault == Fault::trickle || plan.fault == Fault::trickle_past_total ||
                             plan.fault == Fault::cut || plan.fault == Fault::bad_chunk)) {
            record["connection_not_found"] = true;
        }
        // The library starts a response at -1, and it is still there when the answer went out
        // through raw.
        if (res.status == -1) {
            // Answered on the connection itself; what the library would add goes nowhere.
            res.status = 500;
        }
        record["fault"] = std::string(fault_name(plan.fault));
        record["http"] = sent_status;
        // A complete answer with another status, such as a slowly sent 401, does not count as
        // read.
        record["read"] = whole && sent_status == 200;
        if (record.value("endpoint", "") == "status") {
            // Records what the client could learn, not what the session holds: a request that is
            // pending behind an unreadable answer is logged as null.
            const bool pending = whole && sent_status == 200 &&
                                 plan.body.value("shutdown_requested", false);
            // The const lookup needs the member to exist; status_of sets it whenever
            // shutdown_requested is true.
            record["pending"] = pending ? plan.body["shutdown_request_id"] : Json();
        }
        record["t1"] = seconds_now();
        // Called without the state lock, so several workers can be in the callback at once and
        // records can arrive out of "seq" order: a stalled answer is logged after later quick
        // ones.
        if (chaos_log) chaos_log(record);
    }

    httplib::Server::Handler chaos_handler(Endpoint endpoint) {
        return [this, endpoint](const httplib::Request& req, httplib::Response& res) {
            // The members keep the order in which they are inserted, so seq is placed first as 0
            // and plan_status or plan_consume fills it in.
            Json record{{"seq", 0},
                        {"t0", seconds_now()},
                        {"endpoint", endpoint == Endpoint::status ? "status" : "consume"},
                        {"session", nullptr}};
            const ChaosPlan plan =
                endpoint == Endpoint::status ? plan_status(req, record) : plan_consume(req, record);
            deliver(plan, req, res, record);
        };
    }

    // --- wiring --------------------------------------------------------------

    // Every handler answers JSON; nothing a client sends may escape as a crash.
    template <class Fn>
    static httplib::Server::Handler json_handler(Fn fn) {
        // fn is copied into the handler, which outlives this call. An HttpError keeps its own
        // status and text; anything else thrown gives a plain 500 that reveals no details.
        return [fn](const httplib::Request& req, httplib::Response& res) {
            try {
                send_json(res, 200, fn(req));
            } catch (const HttpError& e) {
                send_detail(res, e.status, e.detail);
            } catch (...) {
                send_detail(res, 500, "서버 내부 오류가 발생했습니다.");
            }
        };
    }

    // Parses the body before calling the method, so a malformed one is refused with 400 before the
    // state lock is taken.
    template <class Method>
    httplib::Server::Handler body_handler(Method method) {
        return json_handler(
            [this, method](const httplib::Request& req) { return (this->*method)(parse_object(req)); });
    }

    // Runs for each start() on a new server. Whether chaos mode is on and which request log is
    // used are settled here, so a change made later takes effect at the next start().
    void install_routes(httplib::Server& server) {
        // The library refuses a larger body with 413, and the error handler below supplies the
        // text.
        server.set_payload_max_length(kMaxBody);
        // Short keep-alive so stop() is not held up by an idle browser connection.
        server.set_keep_alive_timeout(1);
        // Status and manager state change between polls; a cached answer would hide a new request.
        server.set_default_headers({{"Cache-Control", "no-store"}});
        // httplib's default adds SO_REUSEPORT, which lets a second simulator
        // share a busy port and split the sessions between two processes.
        // SO_REUSEADDR alone still allows a quick restart on the same port.
        server.set_socket_options([](socket_t sock) {
#ifdef _WIN32
            // There SO_REUSEADDR would let another program take a bound port; ask for
            // the port alone instead.
            BOOL yes = TRUE;
            setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                       sizeof(yes));
#else
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
#endif
        });

        auto page = [](const httplib::Request&, httplib::Response& res) {
            res.set_content(manager_page_html(), "text/html; charset=utf-8");
        };
        server.Get("/", page);
        server.Get("/manager", page);

        server.Post("/shutdown/session/create", body_handler(&Impl::create));
        server.Post("/shutdown/session/refresh-code", body_handler(&Impl::refresh_code));
        server.Post("/shutdown/session/toggle", body_handler(&Impl::toggle));
        server.Post("/shutdown/session/delay", body_handler(&Impl::delay));
        // The same two paths in both modes, so a client needs no change. The other routes behave
        // alike with and without chaos, and managers can still make real requests.
        if (chaos) {
            server.Get("/shutdown/session/status", chaos_handler(Endpoint::status));
            server.Post("/shutdown/consume", chaos_handler(Endpoint::consume));
            // Stalled and trickled answers hold a worker each for up to 36 s.
            server.new_task_queue = [] { return new httplib::ThreadPool(32); };
        } else {
            server.Get("/shutdown/session/status", json_handler([this](const httplib::Request& req) {
                           return status(query_param(req, "streamer_token"));
                       }));
            server.Post("/shutdown/consume", body_handler(&Impl::consume));
        }

        server.Post("/shutdown/manager/join", body_handler(&Impl::manager_join));
        server.Post("/shutdown/manager/request", body_handler(&Impl::manager_request));
        server.Post("/shutdown/manager/leave", body_handler(&Impl::manager_leave));
        server.Get("/shutdown/manager/state", json_handler([this](const httplib::Request& req) {
                       return manager_state(query_param(req, "manager_token"));
                   }));

        // Runs for every status >= 400; fills in a body only where no handler
        // wrote one (unknown routes, wrong methods, unparsable requests).
        server.set_error_handler(httplib::Server::HandlerWithResponse(
            [](const httplib::Request& req, httplib::Response& res) {
                // Leaves the answer as the handler wrote it, which keeps the specific detail of an
                // HttpError.
                if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
                // A GET on /shutdown/consume, for example, arrives here as 404 and leaves as 405.
                if (res.status == 404 && kKnownPaths.count(req.path)) {
                    send_detail(res, 405, "이 경로에서 허용되지 않는 메서드입니다.");
                } else if (res.status == 404) {
                    send_detail(res, 404, "알 수 없는 경로입니다.");
                } else if (res.status == 413) {
                    send_detail(res, 413, "요청 본문이 너무 큽니다.");
                } else {
                    send_detail(res, res.status, "요청을 처리할 수 없습니다.");
                }
                return httplib::Server::HandlerResponse::Handled;
            }));
        // Covers what json_handler does not wrap: the page and the two chaos handlers.
        server.set_exception_handler(
            [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
                send_detail(res, 500, "서버 내부 오류가 발생했습니다.");
            });
        if (log) {
            // The lambda holds its own copy of the callback, so workers do not read the log member
            // while the server runs.
            server.set_logger([log = log](const httplib::Request& req,
                                          const httplib::Response& res) {
                // req.path comes without the query string, where status and state calls carry
                // their tokens.
                log(req.method, printable_path(req.path), res.status);
            });
        }
    }
};

SessionSimulator::SessionSimulator() : impl_(std::make_unique<Impl>()) {}

// Joins the accept thread if one runs; destroying a std::thread that is still joinable would end
// the process.
SessionSimulator::~SessionSimulator() { stop(); }

int SessionSimulator::start(const std::string& host, int port) {
    std::lock_guard lock(impl_->lifecycle);
    // A second start() changes nothing and returns the port in use, whatever arguments it gets.
    if (impl_->server) return impl_->port;
    if (port < 0 || port > 65535) return -1;

    auto server = std::make_unique<httplib::Server>();
    {
        std::lock_guard wait_lock(impl_->wait_mutex);
        // Still true after an earlier stop(); left so, each pause in the new run would end at
        // once.
        impl_->stopping = false;
    }
    impl_->install_routes(*server);
    // Binding happens here and not on the thread, so a busy port is reported to the caller and a
    // free one picked by the system is known before listening.
    int bound = port == 0 ? server->bind_to_any_port(host)
                          : (server->bind_to_port(host, port) ? port : -1);
    if (bound < 0) return -1;

    // Shared ownership, because the thread sets the flag when listening ends, usually long after
    // start() has returned.
    auto listening_done = std::make_shared<std::atomic<bool>>(false);
    httplib::Server* raw = server.get();
    // The raw pointer stays valid for the thread: the server is destroyed only after the thread
    // has been joined, both here and in stop().
    impl_->thread = std::thread([raw, listening_done] {
        raw->listen_after_bind();
        *listening_done = true;
    });
    // stop() only reaches a server that is already running, so wait for the
    // accept loop (or its failure, which is immediate) before handing out the port.
    while (!raw->is_running() && !*listening_done) std::this_thread::yield();
    impl_->server = std::move(server);
    // Listening ended before the server was seen running. The thread is joined before the server
    // it uses is destroyed, and a later start() can try again.
    if (!raw->is_running()) {
        impl_->thread.join();
        impl_->server.reset();
        return -1;
    }
    impl_->port = bound;
    return bound;
}

void SessionSimulator::stop() {
    std::lock_guard lock(impl_->lifecycle);
    if (!impl_->server) return;
    {
        std::lock_guard wait_lock(impl_->wait_mutex);
        // Set under wait_mutex, so a worker between checking the flag and falling asleep cannot
        // miss the notification.
        impl_->stopping = true;
    }
    // Has to come before the join: the server waits for its workers, and a trickled answer could
    // otherwise hold one for up to 36 s.
    impl_->wait_changed.notify_all();
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    // Sessions, reports and the schedule stay in Impl, so a later start() continues with them.
    impl_->server.reset();
    impl_->port = -1;
}

// Takes both locks because start() reads chaos under lifecycle and the workers draw from it under
// mutex. Once set, chaos mode stays on for later starts too.
void SessionSimulator::set_chaos(const ChaosSettings& settings) {
    std::lock_guard lock(impl_->lifecycle);
    std::lock_guard state(impl_->mutex);
    impl_->chaos.emplace(settings);
}

void SessionSimulator::set_chaos_log(ChaosLog log) {
    std::lock_guard lock(impl_->lifecycle);
    // Workers call this without taking a lock, which is why it must not change while the server
    // runs.
    impl_->chaos_log = std::move(log);
}

void SessionSimulator::set_request_log(RequestLog log) {
    std::lock_guard lock(impl_->lifecycle);
    impl_->log = std::move(log);
}

std::vector<nlohmann::ordered_json> SessionSimulator::consume_reports() const {
    std::lock_guard lock(impl_->mutex);
    // A copy made under the lock, so the caller can read it while workers add more reports.
    return impl_->reports;
}

}  // namespace vantrel::sim
