#include "session_sim.h"

#include "manager_page.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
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

constexpr int kMinDelay = 0;
constexpr int kMaxDelay = 120;
constexpr int kCodeLength = 6;
// No 0/O and 1/I: the code is read aloud or copied by hand.
constexpr char kCodeAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// Real bodies are a few hundred bytes; the cap keeps a stray upload from
// eating memory.
constexpr std::size_t kMaxBody = 64 * 1024;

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

void send_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    // Names come from clients; replace rather than throw on broken UTF-8.
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace),
                    "application/json; charset=utf-8");
}

void send_detail(httplib::Response& res, int status, const std::string& detail) {
    send_json(res, status, Json{{"detail", detail}});
}

Json parse_object(const httplib::Request& req) {
    // Non-throwing parse: invalid UTF-8, empty bodies and trailing junk all land here.
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) throw HttpError{400, "요청 본문이 올바른 JSON이 아닙니다."};
    if (!body.is_object()) throw HttpError{400, "요청 본문은 JSON 객체여야 합니다."};
    return body;
}

const Json& member(const Json& body, const std::string& name) {
    auto it = body.find(name);
    if (it == body.end()) throw HttpError{422, name + " 항목이 필요합니다."};
    return *it;
}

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
    if (!value.is_number_integer()) throw HttpError{422, name + " 항목은 정수여야 합니다."};
    if (value.is_number_unsigned()) {
        return static_cast<int>(std::min<std::uint64_t>(value.get<std::uint64_t>(), kMaxDelay));
    }
    return static_cast<int>(std::clamp<std::int64_t>(value.get<std::int64_t>(), kMinDelay, kMaxDelay));
}

std::string query_param(const httplib::Request& req, const std::string& name) {
    if (!req.has_param(name)) throw HttpError{422, name + " 항목이 필요합니다."};
    return req.get_param_value(name);
}

std::string trim(const std::string& text) {
    auto not_space = [](unsigned char c) { return !std::isspace(c); };
    auto first = std::find_if(text.begin(), text.end(), not_space);
    auto last = std::find_if(text.rbegin(), text.rend(), not_space).base();
    return first < last ? std::string(first, last) : std::string();
}

// Codes are typed by people: forgive case and stray blanks.
std::string normalize_code(const std::string& code) {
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

struct ShutdownRequest {
    std::string id;
    std::string actor;
    int delay = 0;
    std::optional<std::string> result;  // what the client reported; none while pending
};

struct Session {
    std::string streamer_name;
    std::string code;
    bool allow = false;
    int delay = 0;
    std::string manager_token;  // empty while no manager is connected
    std::string manager_name;
    std::optional<ShutdownRequest> last_request;

    bool pending() const { return last_request && !last_request->result; }
};

}  // namespace

struct SessionSimulator::Impl {
    // Guards everything below up to the server members.
    mutable std::mutex mutex;
    std::unordered_map<std::string, Session> sessions;        // by streamer token
    std::unordered_map<std::string, std::string> by_code;     // code -> streamer token
    std::unordered_map<std::string, std::string> by_manager;  // manager token -> streamer token
    std::vector<Json> reports;
    std::uint64_t next_request = 1;
    std::random_device random;

    // Guards the server's lifetime; never held while handlers run.
    std::mutex lifecycle;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = -1;
    RequestLog log;

    std::string new_token() {
        static constexpr char kHex[] = "0123456789abcdef";
        std::uniform_int_distribution<int> digit(0, 15);
        std::string token(32, '0');
        for (char& c : token) c = kHex[digit(random)];
        return token;
    }

    std::string new_code() {
        std::uniform_int_distribution<std::size_t> pick(0, sizeof(kCodeAlphabet) - 2);
        for (;;) {
            std::string code(kCodeLength, 'A');
            for (char& c : code) c = kCodeAlphabet[pick(random)];
            if (!by_code.count(code)) return code;
        }
    }

    Session& session_for(const std::string& token) {
        auto it = sessions.find(token);
        if (it == sessions.end()) {
            throw HttpError{401, "세션을 찾을 수 없습니다. 시작 버튼으로 세션을 다시 만들어 주세요."};
        }
        return it->second;
    }

    Session& session_for_manager(const std::string& manager_token) {
        auto it = by_manager.find(manager_token);
        if (it == by_manager.end()) {
            throw HttpError{401, "매니저 연결이 끊겼습니다. 새 코드로 다시 연결해 주세요."};
        }
        return sessions.at(it->second);
    }

    void disconnect_manager(Session& session) {
        if (session.manager_token.empty()) return;
        by_manager.erase(session.manager_token);
        session.manager_token.clear();
        session.manager_name.clear();
    }

    static Json request_json(const ShutdownRequest& request) {
        Json out{{"request_id", request.id},
                 {"state", request.result ? "executed" : "pending"},
                 {"request_actor", request.actor},
                 {"shutdown_delay_sec", request.delay}};
        if (request.result) out["result"] = *request.result;
        return out;
    }

    // --- streamer side -------------------------------------------------------

    Json create(const Json& body) {
        const std::string name = text_member(body, "streamer_name");
        const int delay = delay_member(body, "shutdown_delay_sec");
        std::lock_guard lock(mutex);
        std::string token = new_token();
        while (sessions.count(token)) token = new_token();
        Session session;
        session.streamer_name = name;
        session.code = new_code();
        session.delay = delay;
        by_code[session.code] = token;
        Json out{{"streamer_token", token},
                 {"manager_code", session.code},
                 {"allow_shutdown", session.allow},
                 {"shutdown_delay_sec", session.delay}};
        sessions.emplace(token, std::move(session));
        return out;
    }

    Json refresh_code(const Json& body) {
        const std::string token = text_member(body, "streamer_token");
        std::lock_guard lock(mutex);
        Session& session = session_for(token);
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
        return Json{{"shutdown_delay_sec", session.delay}};
    }

    Json status(const std::string& token) {
        std::lock_guard lock(mutex);
        const Session& session = session_for(token);
        Json out{{"manager_code", session.code},
                 {"manager_connected", !session.manager_token.empty()}};
        if (!session.manager_token.empty()) out["manager_name"] = session.manager_name;
        out["shutdown_requested"] = session.pending();
        if (session.pending()) {
            out["shutdown_request_id"] = session.last_request->id;
            out["request_actor"] = session.last_request->actor;
            // The delay the request was made with, not one changed since.
            out["shutdown_delay_sec"] = session.last_request->delay;
        } else {
            out["shutdown_delay_sec"] = session.delay;
        }
        return out;
    }

    Json consume(const Json& body) {
        const std::string token = text_member(body, "streamer_token");
        const Json& request_id = member(body, "request_id");
        const std::string result = text_member(body, "result");
        std::lock_guard lock(mutex);
        Session& session = session_for(token);
        // Compared as JSON values: the client echoes the id as it received it.
        if (!session.pending() || request_id != Json(session.last_request->id)) {
            throw HttpError{409, "대기 중인 종료 요청과 request_id가 일치하지 않습니다."};
        }
        session.last_request->result = result;
        reports.push_back(body);
        return Json{{"ok", true}};
    }

    // --- manager side --------------------------------------------------------

    Json manager_join(const Json& body) {
        const std::string code = normalize_code(text_member(body, "manager_code"));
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
        while (by_manager.count(manager_token) || sessions.count(manager_token)) {
            manager_token = new_token();
        }
        session.manager_token = manager_token;
        session.manager_name = name;
        by_manager[manager_token] = it->second;
        return Json{{"manager_token", manager_token}, {"streamer_name", session.streamer_name}};
    }

    Json manager_request(const Json& body) {
        const std::string manager_token = text_member(body, "manager_token");
        std::lock_guard lock(mutex);
        Session& session = session_for_manager(manager_token);
        if (!session.allow) throw HttpError{403, "스트리머가 원격 종료를 허용하지 않았습니다."};
        // A second id for the same intent would make the client shut down twice.
        if (session.pending()) {
            throw HttpError{409, "이미 처리를 기다리는 종료 요청이 있습니다."};
        }
        session.last_request = ShutdownRequest{"req-" + std::to_string(next_request++),
                                               session.manager_name, session.delay, std::nullopt};
        return Json{{"request_id", session.last_request->id},
                    {"shutdown_delay_sec", session.last_request->delay}};
    }

    Json manager_leave(const Json& body) {
        const std::string manager_token = text_member(body, "manager_token");
        std::lock_guard lock(mutex);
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
        if (session.last_request) out["last_request"] = request_json(*session.last_request);
        return out;
    }

    // --- wiring --------------------------------------------------------------

    // Every handler answers JSON; nothing a client sends may escape as a crash.
    template <class Fn>
    static httplib::Server::Handler json_handler(Fn fn) {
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

    template <class Method>
    httplib::Server::Handler body_handler(Method method) {
        return json_handler(
            [this, method](const httplib::Request& req) { return (this->*method)(parse_object(req)); });
    }

    void install_routes(httplib::Server& server) {
        server.set_payload_max_length(kMaxBody);
        // Short keep-alive so stop() is not held up by an idle browser connection.
        server.set_keep_alive_timeout(1);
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
        server.Get("/shutdown/session/status", json_handler([this](const httplib::Request& req) {
                       return status(query_param(req, "streamer_token"));
                   }));
        server.Post("/shutdown/consume", body_handler(&Impl::consume));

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
                if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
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
        server.set_exception_handler(
            [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
                send_detail(res, 500, "서버 내부 오류가 발생했습니다.");
            });
        if (log) {
            server.set_logger([log = log](const httplib::Request& req,
                                          const httplib::Response& res) {
                log(req.method, printable_path(req.path), res.status);
            });
        }
    }
};

SessionSimulator::SessionSimulator() : impl_(std::make_unique<Impl>()) {}

SessionSimulator::~SessionSimulator() { stop(); }

int SessionSimulator::start(const std::string& host, int port) {
    std::lock_guard lock(impl_->lifecycle);
    if (impl_->server) return impl_->port;
    if (port < 0 || port > 65535) return -1;

    auto server = std::make_unique<httplib::Server>();
    impl_->install_routes(*server);
    int bound = port == 0 ? server->bind_to_any_port(host)
                          : (server->bind_to_port(host, port) ? port : -1);
    if (bound < 0) return -1;

    auto listening_done = std::make_shared<std::atomic<bool>>(false);
    httplib::Server* raw = server.get();
    impl_->thread = std::thread([raw, listening_done] {
        raw->listen_after_bind();
        *listening_done = true;
    });
    // stop() only reaches a server that is already running, so wait for the
    // accept loop (or its failure, which is immediate) before handing out the port.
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

void SessionSimulator::stop() {
    std::lock_guard lock(impl_->lifecycle);
    if (!impl_->server) return;
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_->server.reset();
    impl_->port = -1;
}

void SessionSimulator::set_request_log(RequestLog log) {
    std::lock_guard lock(impl_->lifecycle);
    impl_->log = std::move(log);
}

std::vector<nlohmann::ordered_json> SessionSimulator::consume_reports() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->reports;
}

}  // namespace vantrel::sim
