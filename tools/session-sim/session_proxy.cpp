// SPDX-License-Identifier: Apache-2.0
#include "session_proxy.h"

#include "chaos_wire.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace vantrel::sim {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kStatusPath = "/shutdown/session/status";
constexpr const char* kConsumePath = "/shutdown/consume";
// The service refuses far smaller bodies itself; this only keeps a stray upload from
// eating memory before the service can say so.
constexpr std::size_t kMaxBody = 1024 * 1024;

std::string lower_case(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Hop-by-hop headers, and what the HTTP libraries write themselves.
bool own_header(const std::string& name) {
    const std::string lower = lower_case(name);
    return lower == "connection" || lower == "keep-alive" || lower == "transfer-encoding" ||
           lower == "te" || lower == "upgrade" || lower == "proxy-connection" ||
           lower == "content-length" ||
           // Older cpp-httplib servers list the connection's addresses among the headers.
           lower == "remote_addr" || lower == "remote_port" || lower == "local_addr" ||
           lower == "local_port";
}

std::string detail_body(const std::string& detail) { return Json{{"detail", detail}}.dump(); }

// Log lines must stay one line and readable whatever path a client made up.
std::string printable_path(const std::string& path) {
    constexpr std::size_t kMax = 80;
    std::string out;
    for (unsigned char c : path.substr(0, kMax)) out += (c >= 0x20 && c < 0x7f) ? char(c) : '?';
    if (path.size() > kMax) out += "...";
    return out;
}

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A service's answer as the proxy got it; status 0 when there was none.
struct Answer {
    int status = 0;
    std::string body;
    std::string content_type;
    httplib::Headers headers;  // the service's, less the hop-by-hop ones
};

// A request the proxy made up, as the status answers carry it.
struct MadeUp {
    Json id;
    std::optional<Json> actor;  // absent from the answer when nullopt
    std::optional<Json> delay;  // absent from the answer when nullopt
    Json issued;                // how it was made, for the log
};

struct SessionState {
    int number = 0;  // stands for the session in logs, where its token must not go
    std::vector<MadeUp> made_up;      // oldest first
    std::optional<std::size_t> pending;  // into made_up
};

}  // namespace

std::optional<Upstream> parse_upstream(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
    url.remove_prefix(scheme.size());
    if (!url.empty() && url.back() == '/') url.remove_suffix(1);
    Upstream upstream;
    std::string_view port;
    if (!url.empty() && url.front() == '[') {
        const auto close = url.find(']');
        if (close == std::string_view::npos || close + 1 >= url.size() || url[close + 1] != ':') return std::nullopt;
        upstream.host = std::string(url.substr(1, close - 1));
        port = url.substr(close + 2);
        if (upstream.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) return std::nullopt;
    } else {
        const auto colon = url.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        upstream.host = std::string(url.substr(0, colon));
        port = url.substr(colon + 1);
        for (char c : upstream.host) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return std::nullopt;
        }
    }
    if (upstream.host.empty() || port.empty() || port.size() > 5) return std::nullopt;
    for (char c : port) {
        if (c < '0' || c > '9') return std::nullopt;
        upstream.port = upstream.port * 10 + (c - '0');
    }
    if (upstream.port < 1 || upstream.port > 65535) return std::nullopt;
    return upstream;
}

struct SessionProxy::Impl {
    explicit Impl(Upstream target) : upstream(std::move(target)) {}

    const Upstream upstream;

    // Guards everything below up to the server members.
    mutable std::mutex mutex;
    std::unordered_map<std::string, SessionState> sessions;  // by streamer token
    int next_session_number = 1;
    std::vector<Json> reports;
    // Chaos mode (set before start): the schedule and its counters.
    std::optional<ChaosSchedule> chaos;
    std::uint64_t chaos_seq = 0;
    std::uint64_t chaos_serial = 0;
    ChaosLog chaos_log;

    // Lets a stop() cut short the waits of stalled and trickled answers.
    std::mutex wait_mutex;
    std::condition_variable wait_changed;
    bool stopping = false;

    // Guards the server's lifetime; never held while handlers run.
    std::mutex lifecycle;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = -1;
    RequestLog log;

    // --- forwarding ----------------------------------------------------------

    Answer forward(const httplib::Request& req) const {
        httplib::Client client(upstream.host, upstream.port);
        client.set_keep_alive(false);
        // The path and query go on as the client wrote them.
        client.set_url_encode(false);
        client.set_connection_timeout(5);
        client.set_read_timeout(30);
        client.set_write_timeout(30);
        httplib::Request out;
        out.method = req.method;
        out.path = req.target.empty() ? req.path : req.target;
        for (const auto& [name, value] : req.headers) {
            if (!own_header(name)) out.headers.emplace(name, value);
        }
        out.body = req.body;
        const httplib::Result result = client.send(out);
        Answer answer;
        if (!result) {
            answer.body = detail_body("세션 서비스에 닿지 못했습니다 (" + httplib::to_string(result.error()) + ").");
            answer.content_type = kJsonType;
            return answer;
        }
        answer.status = result->status;
        answer.body = result->body;
        answer.content_type = result->get_header_value("Content-Type");
        for (const auto& [name, value] : result->headers) {
            if (!own_header(name)) answer.headers.emplace(name, value);
        }
        return answer;
    }

    // The service's answer, unchanged; 502 when there was none.
    static void pass_back(const Answer& answer, httplib::Response& res) {
        res.status = answer.status == 0 ? 502 : answer.status;
        for (const auto& [name, value] : answer.headers) res.headers.emplace(name, value);
        if (!res.has_header("Content-Type") && !answer.content_type.empty()) {
            res.set_header("Content-Type", answer.content_type);
        }
        res.body = answer.body;
    }

    SessionState& session_of(const std::string& token) {
        SessionState& state = sessions[token];
        if (state.number == 0) state.number = next_session_number++;
        return state;
    }

    // Notes a new session, so that logs number sessions in the order they were made.
    void note_created(const Answer& answer) {
        if (answer.status != 200) return;
        const Json body = Json::parse(answer.body, nullptr, false);
        if (!body.is_object() || !body.contains("streamer_token") || !body["streamer_token"].is_string()) return;
        std::lock_guard lock(mutex);
        session_of(body["streamer_token"].get<std::string>());
    }

    void note_report(const httplib::Request& req, const Answer& answer) {
        if (answer.status < 200 || answer.status >= 300) return;
        std::lock_guard lock(mutex);
        reports.push_back(Json::parse(req.body, nullptr, false));
    }

    void pass_through(const httplib::Request& req, httplib::Response& res) {
        const Answer answer = forward(req);
        if (req.method == "POST" && req.path == "/shutdown/session/create") note_created(answer);
        if (req.method == "POST" && req.path == kConsumePath) note_report(req, answer);
        pass_back(answer, res);
    }

    // --- chaos mode ----------------------------------------------------------

    // Waits unless the server is stopping; false when it is.
    bool pause(std::chrono::milliseconds time) {
        std::unique_lock lock(wait_mutex);
        return !wait_changed.wait_for(lock, time, [this] { return stopping; });
    }

    static constexpr int kErrorStatuses[3] = {500, 502, 503};

    // The answer to send before any fault shapes it, and the fault.
    struct ChaosPlan {
        Fault fault = Fault::normal;
        int error_status = 500;
        int status = 200;
        std::string body;
        std::string content_type = kJsonType;
        httplib::Headers headers;
        Json json;  // the body as JSON, where it is that
    };

    static void adopt(ChaosPlan& plan, const Answer& answer) {
        plan.status = answer.status == 0 ? 502 : answer.status;
        plan.body = answer.body;
        plan.content_type = answer.content_type.empty() ? kJsonType : answer.content_type;
        // The content type goes apart: some faults change it.
        plan.headers.clear();
        for (const auto& [name, value] : answer.headers) {
            if (lower_case(name) != "content-type") plan.headers.emplace(name, value);
        }
        plan.json = Json::parse(answer.body, nullptr, false);
    }

    static void put_request(Json& body, const MadeUp& request) {
        body["shutdown_requested"] = true;
        body["shutdown_request_id"] = request.id;
        if (request.actor) {
            body["request_actor"] = *request.actor;
        } else {
            body.erase("request_actor");
        }
        if (request.delay) {
            body["shutdown_delay_sec"] = *request.delay;
        } else {
            body.erase("shutdown_delay_sec");
        }
    }

    ChaosPlan plan_status(const httplib::Request& req, Json& record) {
        ChaosPlan plan;
        const std::string token = req.get_param_value("streamer_token");
        // Everything drawn on arrival, in one piece: the same seed and the same order of
        // calls give the same faults and request shapes, whatever the service answers.
        std::optional<ChaosSchedule::RequestShape> shape;
        std::uint64_t serial = 0;
        {
            std::lock_guard lock(mutex);
            record["seq"] = ++chaos_seq;
            plan.fault = chaos->draw(Endpoint::status);
            plan.error_status = kErrorStatuses[chaos->pick(3)];
            if (plan.fault == Fault::repeat_id) {
                const auto it = sessions.find(token);
                if (it == sessions.end() || it->second.made_up.empty()) plan.fault = Fault::new_request;
            }
            if (plan.fault == Fault::new_request) {
                serial = ++chaos_serial;
                shape = chaos->request_shape(serial);
            }
        }

        const Answer answer = forward(req);
        adopt(plan, answer);
        record["upstream"] = answer.status;
        if (answer.status != 200 || !plan.json.is_object()) return plan;

        std::lock_guard lock(mutex);
        SessionState& session = session_of(token);
        record["session"] = session.number;
        const bool allowed = plan.json.value("allow_shutdown", false) == true;
        if (!allowed && session.pending) {
            // The service withdraws its own requests when the streamer turns the flag off.
            record["withdrawn"] = session.made_up[*session.pending].id;
            session.pending.reset();
        }
        if (plan.fault == Fault::new_request || plan.fault == Fault::repeat_id) {
            if (!allowed) {
                // A service issues no request the streamer has not allowed.
                record["not_allowed"] = std::string(fault_name(plan.fault));
                plan.fault = Fault::normal;
            } else if (plan.fault == Fault::new_request) {
                Json issued{{"id", shape->id},        {"serial", serial},
                            {"tag", shape->tag},      {"id_kind", shape->id_kind},
                            {"actor_kind", shape->actor_kind}, {"delay_kind", shape->delay_kind}};
                if (shape->delay) issued["delay"] = *shape->delay;
                session.made_up.push_back(MadeUp{shape->id, shape->actor, shape->delay, issued});
                session.pending = session.made_up.size() - 1;
                record["issued"] = issued;
            } else {
                // The newest again, pending as if its report had been lost.
                session.pending = session.made_up.size() - 1;
                record["issued"] = session.made_up.back().issued;
            }
        }
        if (session.pending) {
            put_request(plan.json, session.made_up[*session.pending]);
            plan.body = plan.json.dump(-1, ' ', false, Json::error_handler_t::replace);
        }
        return plan;
    }

    ChaosPlan plan_consume(const httplib::Request& req, Json& record) {
        ChaosPlan plan;
        const Json sent = Json::parse(req.body, nullptr, false);
        const Json request_id = sent.is_object() && sent.contains("request_id") ? sent["request_id"] : Json();
        const std::string token = sent.is_object() && sent.contains("streamer_token") && sent["streamer_token"].is_string()
                                      ? sent["streamer_token"].get<std::string>()
                                      : std::string();
        record["request_id"] = request_id;
        bool made_up = false;
        {
            std::lock_guard lock(mutex);
            record["seq"] = ++chaos_seq;
            plan.fault = chaos->draw(Endpoint::consume);
            plan.error_status = kErrorStatuses[chaos->pick(3)];
            const auto it = sessions.find(token);
            if (it != sessions.end()) {
                SessionState& session = it->second;
                record["session"] = session.number;
                // Compared as JSON values: the client echoes the id as it received it.
                made_up = std::any_of(session.made_up.begin(), session.made_up.end(),
                                      [&](const MadeUp& m) { return m.id == request_id; });
                if (made_up) {
                    record["made_up"] = true;
                    // Only an answer that reaches the client whole records the report.
                    if (fault_is_read(plan.fault) && session.pending &&
                        session.made_up[*session.pending].id == request_id) {
                        session.pending.reset();
                        reports.push_back(sent);
                        record["recorded"] = true;
                        plan.body = Json{{"request_id", request_id}, {"result", sent.value("result", Json())}}
                                        .dump(-1, ' ', false, Json::error_handler_t::replace);
                    } else {
                        plan.status = 409;
                        plan.body = detail_body("이 세션에서 처리를 기다리는 요청이 아닙니다. 아무것도 바뀌지 않았습니다.");
                    }
                    plan.json = Json::parse(plan.body, nullptr, false);
                }
            }
        }
        if (made_up) {
            if (!record.contains("recorded")) record["recorded"] = false;
            return plan;
        }
        if (!fault_is_read(plan.fault)) {
            // Not forwarded: the service keeps the request pending, as one that lost the
            // report would. The body is what the service would have said.
            plan.body = Json{{"request_id", request_id}, {"result", "executed"}}.dump(
                -1, ' ', false, Json::error_handler_t::replace);
            record["recorded"] = false;
            return plan;
        }
        const Answer answer = forward(req);
        adopt(plan, answer);
        record["upstream"] = answer.status;
        const bool accepted = answer.status >= 200 && answer.status < 300;
        record["recorded"] = accepted;
        if (accepted) {
            std::lock_guard lock(mutex);
            reports.push_back(sent);
        }
        return plan;
    }

    // Sends the planned answer as the fault shapes it and completes the record.
    void deliver(const ChaosPlan& plan, const httplib::Request& req, httplib::Response& res, Json& record) {
        const std::string& body = plan.body;
        int sent_status = plan.status;
        bool whole = true;  // the answer reaches the client complete and valid
        RawConnection raw(req);
        auto send_plain = [&](const std::string& content_type) {
            res.status = plan.status;
            for (const auto& [name, value] : plan.headers) res.headers.emplace(name, value);
            res.set_content(body, content_type);
        };
        switch (plan.fault) {
        case Fault::normal:
        case Fault::new_request:
        case Fault::repeat_id: send_plain(plan.content_type); break;
        case Fault::wrong_type: send_plain("text/html; charset=utf-8"); break;
        case Fault::error_detail:
            sent_status = res.status = plan.error_status;
            res.set_content(detail_body("서비스가 잠시 응답하지 못합니다."), kJsonType);
            whole = false;
            break;
        case Fault::consume_fails:
            sent_status = res.status = 500;
            res.set_content(detail_body("종료 요청 처리 결과를 저장하지 못했습니다."), kJsonType);
            whole = false;
            break;
        case Fault::error_bare:
            sent_status = res.status = plan.error_status;
            res.set_content("<html><body><h1>" + std::to_string(sent_status) + "</h1></body></html>", "text/html");
            whole = false;
            break;
        case Fault::invalid_json: {
            // A trailing comma: the rest is the real answer.
            const std::string broken = body.empty() ? std::string("{,}") : body.substr(0, body.size() - 1) + ",}";
            sent_status = res.status = 200;
            res.set_content(broken, kJsonType);
            whole = false;
            break;
        }
        case Fault::too_deep:
            sent_status = res.status = 200;
            res.set_content(json_too_deep(65), kJsonType);
            whole = false;
            break;
        case Fault::too_big:
            sent_status = res.status = 200;
            res.set_content(json_of_size(1024 * 1024 + 1), kJsonType);
            whole = false;
            break;
        case Fault::reset:
            raw.reset();
            sent_status = 0;
            whole = false;
            break;
        case Fault::stall:
            pause(std::chrono::seconds(13));
            raw.close_write();
            sent_status = 0;
            whole = false;
            break;
        case Fault::trickle: {
            const std::string bytes = raw_response(plan.status, kJsonType, body);
            constexpr std::size_t kPieces = 6;
            const std::size_t step = bytes.size() / kPieces + 1;
            for (std::size_t at = 0; at < bytes.size(); at += step) {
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
        if (!raw.found() && (plan.fault == Fault::reset || plan.fault == Fault::stall ||
                             plan.fault == Fault::trickle || plan.fault == Fault::trickle_past_total ||
                             plan.fault == Fault::cut || plan.fault == Fault::bad_chunk)) {
            record["connection_not_found"] = true;
        }
        if (res.status == -1) {
            // Answered on the connection itself; what the library would add goes nowhere.
            res.status = 500;
        }
        record["fault"] = std::string(fault_name(plan.fault));
        record["http"] = sent_status;
        record["read"] = whole && sent_status == 200;
        if (record.value("endpoint", "") == "status") {
            const bool pending = whole && sent_status == 200 && plan.json.is_object() &&
                                 plan.json.value("shutdown_requested", false) == true &&
                                 plan.json.contains("shutdown_request_id");
            record["pending"] = pending ? plan.json["shutdown_request_id"] : Json();
        }
        record["t1"] = seconds_now();
        if (chaos_log) chaos_log(record);
    }

    void chaos_call(Endpoint endpoint, const httplib::Request& req, httplib::Response& res) {
        Json record{{"seq", 0},
                    {"t0", seconds_now()},
                    {"endpoint", endpoint == Endpoint::status ? "status" : "consume"},
                    {"session", nullptr}};
        const ChaosPlan plan = endpoint == Endpoint::status ? plan_status(req, record) : plan_consume(req, record);
        deliver(plan, req, res, record);
    }

    // --- wiring --------------------------------------------------------------

    void install_routes(httplib::Server& server) {
        server.set_payload_max_length(kMaxBody);
        // Short keep-alive so stop() is not held up by an idle browser connection.
        server.set_keep_alive_timeout(1);
        // httplib's default adds SO_REUSEPORT, which lets a second proxy share a busy port.
        // SO_REUSEADDR alone still allows a quick restart on the same port.
        server.set_socket_options([](socket_t sock) {
#ifdef _WIN32
            // There SO_REUSEADDR would let another program take a bound port; ask for the
            // port alone instead.
            BOOL yes = TRUE;
            setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof(yes));
#else
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
#endif
        });
        // Stalled and trickled answers hold a worker each for up to 36 s, and every call
        // waits for the service.
        server.new_task_queue = [] { return new httplib::ThreadPool(32); };

        const bool chaotic = chaos.has_value();
        const httplib::Server::Handler handler = [this, chaotic](const httplib::Request& req,
                                                                 httplib::Response& res) {
            if (chaotic && req.method == "GET" && req.path == kStatusPath) {
                chaos_call(Endpoint::status, req, res);
            } else if (chaotic && req.method == "POST" && req.path == kConsumePath) {
                chaos_call(Endpoint::consume, req, res);
            } else {
                pass_through(req, res);
            }
        };
        server.Get(".*", handler);
        server.Post(".*", handler);
        server.Put(".*", handler);
        server.Patch(".*", handler);
        server.Delete(".*", handler);
        server.Options(".*", handler);

        // Runs for every status >= 400, forwarded ones included; fills in a body only where
        // there is none (what the library refused by itself: a body past the cap, a request
        // it could not read).
        server.set_error_handler(httplib::Server::HandlerWithResponse(
            [](const httplib::Request& req, httplib::Response& res) {
                if (!res.body.empty() || req.method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
                res.set_content(detail_body(res.status == 413 ? "요청 본문이 너무 큽니다." : "요청을 처리할 수 없습니다."),
                                kJsonType);
                return httplib::Server::HandlerResponse::Handled;
            }));
        server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            res.status = 500;
            res.set_content(detail_body("중계 서버 내부 오류가 발생했습니다."), kJsonType);
        });
        if (log) {
            server.set_logger([log = log](const httplib::Request& req, const httplib::Response& res) {
                log(req.method, printable_path(req.path), res.status);
            });
        }
    }
};

SessionProxy::SessionProxy(Upstream upstream) : impl_(std::make_unique<Impl>(std::move(upstream))) {}

SessionProxy::~SessionProxy() { stop(); }

int SessionProxy::start(const std::string& host, int port) {
    std::lock_guard lock(impl_->lifecycle);
    if (impl_->server) return impl_->port;
    if (port < 0 || port > 65535) return -1;

    auto server = std::make_unique<httplib::Server>();
    {
        std::lock_guard wait_lock(impl_->wait_mutex);
        impl_->stopping = false;
    }
    impl_->install_routes(*server);
    const int bound = port == 0 ? server->bind_to_any_port(host) : (server->bind_to_port(host, port) ? port : -1);
    if (bound < 0) return -1;

    auto listening_done = std::make_shared<std::atomic<bool>>(false);
    httplib::Server* raw = server.get();
    impl_->thread = std::thread([raw, listening_done] {
        raw->listen_after_bind();
        *listening_done = true;
    });
    // stop() only reaches a server that is already running, so wait for the accept loop
    // (or its failure, which is immediate) before handing out the port.
    while (!raw->is_running() && !*listening_done) std::this_thread::yield();
    impl_->server = std::move(server);
    if (!raw->is_running()) {
        impl_->thread.join();
        impl_->server.reset();
        return -1;
    }
    impl_->port = bound;
    return bound;
}

void SessionProxy::stop() {
    std::lock_guard lock(impl_->lifecycle);
    if (!impl_->server) return;
    {
        std::lock_guard wait_lock(impl_->wait_mutex);
        impl_->stopping = true;
    }
    impl_->wait_changed.notify_all();
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->server.reset();
    impl_->port = -1;
}

void SessionProxy::set_chaos(const ChaosSettings& settings) {
    std::lock_guard lock(impl_->lifecycle);
    std::lock_guard state(impl_->mutex);
    impl_->chaos.emplace(settings);
}

void SessionProxy::set_chaos_log(ChaosLog log) {
    std::lock_guard lock(impl_->lifecycle);
    impl_->chaos_log = std::move(log);
}

void SessionProxy::set_request_log(RequestLog log) {
    std::lock_guard lock(impl_->lifecycle);
    impl_->log = std::move(log);
}

std::vector<nlohmann::ordered_json> SessionProxy::consume_reports() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->reports;
}

}  // namespace vantrel::sim
