// SPDX-License-Identifier: Apache-2.0
#include "api/service_api.h"

#include "api/json_body.h"
#include "metrics/metrics.h"
#include "web/web_assets.h"

#include <optional>
#include <string>
#include <utility>

namespace vantrel::service {

namespace {

constexpr std::string_view kCookieName = "vantrel_manager";
// The manager's login outlives the browser, so that a phone whose browser was closed during a
// long broadcast still reaches the page in an emergency. The token itself ends sooner when the
// manager leaves, the streamer issues a new code or the session is gone: the store is asked
// on every call. Thirty days bounds what a forgotten phone keeps.
constexpr long kCookieLifetimeSeconds = 30L * 24 * 3600;
constexpr std::string_view kPageSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

HttpResponse json_response(int status, const Json& body) {
    HttpResponse response;
    response.status = status;
    response.body = dump(body);
    return response;
}

HttpResponse problem_response(const Problem& problem) {
    return json_response(problem.status, Json{{"detail", problem.detail}});
}

HttpResponse too_many(int retry_after, metrics::Limit limit) {
    metrics::registry().rate_limited(limit);
    HttpResponse response = problem_response(
        {429, "시도가 너무 많습니다. " + std::to_string(retry_after) + "초 뒤에 다시 시도하세요."});
    response.headers.emplace_back("Retry-After", std::to_string(retry_after));
    return response;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A member of an application/x-www-form-urlencoded query, decoded; nothing when absent.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const auto eq = pair.find('=');
        if (pair.substr(0, eq) != name) continue;
        const std::string_view raw = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        std::string value;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '+') {
                value += ' ';
            } else if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
                value += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
                i += 2;
            } else {
                value += raw[i];
            }
        }
        return value;
    }
    return std::nullopt;
}

std::optional<std::string> cookie_value(const std::string* header, std::string_view name) {
    if (!header) return std::nullopt;
    std::string_view rest = *header;
    while (!rest.empty()) {
        const auto semi = rest.find(';');
        std::string_view pair = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        const auto eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    }
    return std::nullopt;
}

Json request_json(const RequestView& view) {
    Json json{{"id", view.id}, {"state", view.state}, {"delay_sec", view.delay_sec},
              {"requested_at", view.requested_at}};
    if (view.state == "executed") {
        json["executed_at"] = view.executed_at;
        json["shutdown_at"] = view.shutdown_at;
    }
    json["detail"] = view.detail;
    return json;
}

Json view_json(const ManagerView& view) {
    return Json{{"streamer_name", view.streamer_name},
                {"manager_name", view.manager_name},
                {"client_online", view.client_online},
                {"allow_shutdown", view.allow_shutdown},
                {"shutdown_delay_sec", view.delay_sec},
                {"server_time", view.server_time},
                {"request", view.request ? request_json(*view.request) : Json(nullptr)}};
}

// The status poll's answer: written once per change of the session, not once per poll.
std::string status_json(const StreamerStatus& status) {
    Json body = Json::object();
    if (status.manager_code) body["manager_code"] = *status.manager_code;
    body["manager_connected"] = status.manager_connected;
    if (status.manager_connected) body["manager_name"] = status.manager_name;
    body["allow_shutdown"] = status.allow_shutdown;
    body["shutdown_requested"] = status.pending.has_value();
    if (status.pending) {
        body["shutdown_request_id"] = status.pending->id;
        body["request_actor"] = status.pending->actor;
    }
    body["shutdown_delay_sec"] = status.delay_sec;
    return dump(body);
}

std::string_view content_type_of(std::string_view name) {
    const auto dot = name.rfind('.');
    const std::string_view extension = dot == std::string_view::npos ? "" : name.substr(dot);
    if (extension == ".html") return "text/html; charset=utf-8";
    if (extension == ".js") return "text/javascript; charset=utf-8";
    if (extension == ".css") return "text/css; charset=utf-8";
    if (extension == ".svg") return "image/svg+xml";
    if (extension == ".png") return "image/png";
    if (extension == ".ico") return "image/x-icon";
    if (extension == ".webmanifest") return "application/manifest+json";
    return "application/octet-stream";
}

// Where the installer is downloaded from: one fixed path, never a file named by the request.
constexpr std::string_view kDownloadPath = "/download/vantrel-streamer-setup.exe";
constexpr std::string_view kInstallerType = "application/vnd.microsoft.portable-executable";

// Whether any If-None-Match field of the request names this entity tag. The comparison is the
// weak one (a W/ prefix is ignored), as that field asks; "*" names whatever is there.
bool none_match(const HttpRequest& request, std::string_view etag) {
    for (const auto& [name, value] : request.headers) {
        if (name != "if-none-match") continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            std::string_view tag = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
            while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
            while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
            if (tag == "*") return true;
            if (tag.starts_with("W/")) tag.remove_prefix(2);
            if (tag == etag) return true;
        }
    }
    return false;
}

// Whether Accept-Encoding takes gzip: named (or "*") without q=0. No header: identity only.
bool accepts_gzip(const HttpRequest& request) {
    const std::string* header = request.header("accept-encoding");
    if (!header) return false;
    std::optional<bool> named, star;
    std::string_view rest = *header;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        const auto semi = item.find(';');
        std::string_view coding = item.substr(0, semi);
        std::string_view params = semi == std::string_view::npos ? std::string_view{} : item.substr(semi + 1);
        auto trim = [](std::string_view text) {
            while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
            while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
            return text;
        };
        coding = trim(coding);
        params = trim(params);
        // q=0, q=0.0, q=0.000: refused; any other weight takes it.
        bool refused = false;
        if (params.size() >= 3 && (params[0] == 'q' || params[0] == 'Q') && params[1] == '=') {
            const std::string_view weight = params.substr(2);
            refused = weight.find_first_not_of("0.") == std::string_view::npos;
        }
        std::string lower(coding);
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (lower == "gzip" || lower == "x-gzip") named = !refused;
        if (lower == "*") star = !refused;
    }
    return named ? *named : star.value_or(false);
}

HttpResponse foreign_origin() {
    return problem_response({403, "다른 사이트에서 온 요청은 받을 수 없습니다."});
}

// Counts a join's answer by its result (a store failure is thrown past this and counted as one).
HttpResponse counted_join(HttpResponse response) {
    using metrics::JoinResult;
    JoinResult result = JoinResult::invalid;
    if (response.status == 200) result = JoinResult::ok;
    if (response.status == 403)
        result = response.body == foreign_origin().body ? JoinResult::foreign_origin : JoinResult::wrong_code;
    if (response.status == 409) result = JoinResult::spent_code;
    if (response.status == 429) result = JoinResult::limited;
    metrics::registry().join(result);
    return response;
}

// The origin a browser sends from a page at this URL: scheme and host as kept (lower case),
// the port only when it is not the scheme's own, no path.
std::string origin_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    const std::string_view scheme = url.substr(0, scheme_end);
    std::string_view authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find('/'));
    const std::string_view default_port = scheme == "https" ? ":443" : ":80";
    if (authority.ends_with(default_port)) authority.remove_suffix(default_port.size());
    return std::string(scheme) + "://" + std::string(authority);
}

}  // namespace

struct ServiceApi::Call {
    const HttpRequest& request;
    std::string client;  // the client's address, through trusted proxies
    std::string key;     // the client's key for the limits
    bool secure = false; // the browser reached us over HTTPS (here or at the proxy)
    Millis now = 0;
    Millis steady = 0;   // the monotonic clock, for what lives in this process only
    bool writes = false; // the call changes the store: its success shows that writes work
};

// Whether a browser's request comes from our own page: its Origin is this service's origin,
// the public URL's (a reverse proxy may rewrite Host and drop X-Forwarded-Proto on the way
// here) or the one the request itself names (the page opened at this service's own address).
// Another site's page names neither; and a browser sends our cookie only to the host that set
// it, so a page whose Origin matches the Host it calls holds no cookie of ours unless it is ours.
bool ServiceApi::same_origin(const Call& call) const {
    const std::string* origin = call.request.header("origin");
    if (!origin) return false;
    if (!public_origin_.empty() && *origin == public_origin_) return true;
    const std::string* host = call.request.header("host");
    return host && *origin == (call.secure ? "https://" : "http://") + *host;
}

ServiceApi::ServiceApi(SessionService& sessions, SessionStore& store, Clock clock, ApiSettings settings)
    : sessions_(sessions),
      store_(store),
      clock_(std::move(clock)),
      settings_(std::move(settings)),
      joins_per_address_(settings_.joins_per_address),
      failed_joins_(settings_.failed_joins_global, 1),
      requests_per_address_(settings_.requests_per_address),
      creates_per_address_(settings_.creates_per_address),
      health_(settings_.store_health),
      public_origin_(settings_.public_url.empty() ? std::string() : origin_of(settings_.public_url)) {}

HttpResponse ServiceApi::handle(const HttpRequest& request) {
    std::vector<std::string_view> forwarded_for;
    for (const auto& [name, value] : request.headers)
        if (name == "x-forwarded-for") forwarded_for.push_back(value);
    Call call{request, settings_.proxies.client(request.peer, forwarded_for), {}, request.tls, clock_(),
              clock_.monotonic()};
    call.key = limit_key(call.client);
    if (!call.secure && settings_.proxies.trusts(request.peer)) {
        const std::string* proto = request.header("x-forwarded-proto");
        call.secure = proto && *proto == "https";
    }
    HttpResponse response;
    try {
        response = route(call);
    } catch (const StoreError& error) {
        health_.failed(error.what(), call.steady);
        metrics::registry().store_error();
        response = problem_response({503, "저장소에 접근하지 못했습니다. 잠시 후 다시 시도하세요."});
    }
    if (call.writes && response.status / 100 == 2) health_.wrote();
    response.client = call.client;
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    if (response.content_type.starts_with("application/json"))
        response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

HttpResponse ServiceApi::route(Call& call) {
    const std::string& path = call.request.path;
    const std::string& method = call.request.method;
    if (settings_.requests_per_address.capacity > 0) {
        if (const int wait = requests_per_address_.take(call.key, call.steady)) return too_many(wait, metrics::Limit::requests);
    }
    auto only = [&](std::string_view allowed) -> std::optional<HttpResponse> {
        if (method == allowed) return std::nullopt;
        HttpResponse response = problem_response({405, "이 경로에서 쓸 수 없는 메서드입니다."});
        response.headers.emplace_back("Allow", std::string(allowed));
        return response;
    };

    if (path == "/healthz") {
        if (method != "GET" && method != "HEAD") {
            HttpResponse response = problem_response({405, "이 경로에서 쓸 수 없는 메서드입니다."});
            response.headers.emplace_back("Allow", "GET, HEAD");
            return response;
        }
        return health(call);
    }
    constexpr std::string_view session_prefix = "/shutdown/session/";
    if (path.starts_with(session_prefix) || path == "/shutdown/consume") {
        const std::string_view action =
            path == "/shutdown/consume" ? "consume" : std::string_view(path).substr(session_prefix.size());
        if (auto refused = only(action == "status" ? "GET" : "POST")) return *refused;
        return streamer(call, action);
    }
    if (path == kDownloadPath) {
        if (method != "GET" && method != "HEAD") {
            HttpResponse response = problem_response({405, "이 경로에서 쓸 수 없는 메서드입니다."});
            response.headers.emplace_back("Allow", "GET, HEAD");
            return response;
        }
        return download(call);
    }
    if (path == "/api/client-install") {
        if (auto refused = only("GET")) return *refused;
        return client_install();
    }
    constexpr std::string_view manager_prefix = "/api/manager/";
    if (path.starts_with(manager_prefix)) {
        const std::string_view action = std::string_view(path).substr(manager_prefix.size());
        if (auto refused = only(action == "session" ? "GET" : "POST")) return *refused;
        if (action == "join") return counted_join(join(call));
        return manager(call, action);
    }
    if (method == "GET" || method == "HEAD") return page(call);
    return problem_response({404, "알 수 없는 경로입니다."});
}

HttpResponse ServiceApi::streamer(Call& call, std::string_view action) {
    if (action == "status") {
        const auto token = query_value(call.request.query, "streamer_token");
        if (!token) return problem_response({400, "'streamer_token' 쿼리 항목이 없습니다."});
        auto outcome = sessions_.status_answer(*token, status_json);
        if (auto* problem = std::get_if<Problem>(&outcome)) return problem_response(*problem);
        HttpResponse response;
        response.shared_body = std::move(std::get<std::shared_ptr<const std::string>>(outcome));
        return response;
    }

    call.writes = true;
    auto parsed = parse_object(call.request.body, false);
    if (auto* problem = std::get_if<Problem>(&parsed)) return problem_response(*problem);
    const Json& body = std::get<Json>(parsed);

    if (action == "create") return create(call, body);

    auto token = text_member(body, "streamer_token");
    if (auto* problem = std::get_if<Problem>(&token)) return problem_response(*problem);
    const std::string& streamer_token = std::get<std::string>(token);

    if (action == "refresh-code") {
        auto outcome = sessions_.refresh_code(streamer_token);
        if (auto* problem = std::get_if<Problem>(&outcome)) return problem_response(*problem);
        return json_response(200, Json{{"manager_code", std::get<std::string>(outcome)}});
    }
    if (action == "toggle") {
        auto allow = bool_member(body, "allow_shutdown");
        if (auto* problem = std::get_if<Problem>(&allow)) return problem_response(*problem);
        auto outcome = sessions_.toggle(streamer_token, std::get<bool>(allow));
        if (auto* problem = std::get_if<Problem>(&outcome)) return problem_response(*problem);
        return json_response(200, Json{{"allow_shutdown", std::get<bool>(outcome)}});
    }
    if (action == "delay") {
        auto delay = integer_member(body, "shutdown_delay_sec");
        if (auto* problem = std::get_if<Problem>(&delay)) return problem_response(*problem);
        auto outcome = sessions_.set_delay(streamer_token, std::get<long long>(delay));
        if (auto* problem = std::get_if<Problem>(&outcome)) return problem_response(*problem);
        return json_response(200, Json{{"shutdown_delay_sec", std::get<int>(outcome)}});
    }
    if (action == "consume") {
        auto id = integer_member(body, "request_id");
        if (auto* problem = std::get_if<Problem>(&id)) return problem_response(*problem);
        auto result = text_member(body, "result");
        if (auto* problem = std::get_if<Problem>(&result)) return problem_response(*problem);
        if (std::get<std::string>(result) != "executed")
            return problem_response({422, "'result'는 \"executed\"여야 합니다."});
        auto outcome = sessions_.consume(streamer_token, std::get<long long>(id));
        if (auto* problem = std::get_if<Problem>(&outcome)) return problem_response(*problem);
        return json_response(200, Json{{"request_id", std::get<std::int64_t>(outcome)}, {"result", "executed"}});
    }
    return problem_response({404, "알 수 없는 경로입니다."});
}

// 200 while the store reads and writes; else 503 with the reason. HEAD gets the same head.
HttpResponse ServiceApi::health(Call& call) {
    if (const auto reason = health_.failing(store_, call.steady))
        return json_response(503, Json{{"status", "failing"}, {"reason", *reason}});
    return json_response(200, Json{{"status", "ok"}});
}

// A new session: the one call that adds to the database for good, so it is the one that a
// full disk stops and that each address pays for. Whatever does not end in a session made
// (bad input, a store failure) is given back.
HttpResponse ServiceApi::create(Call& call, const Json& body) {
    auto name = text_member(body, "streamer_name");
    if (auto* problem = std::get_if<Problem>(&name)) return problem_response(*problem);
    auto delay = integer_member(body, "shutdown_delay_sec");
    if (auto* problem = std::get_if<Problem>(&delay)) return problem_response(*problem);
    if (health_.disk_low(call.steady))
        return problem_response(
            {507, "서버의 저장 공간이 부족해 새 세션을 시작할 수 없습니다. 잠시 후 다시 시도하세요."});
    const bool budget = settings_.creates_per_address.capacity > 0;
    if (budget) {
        if (const int wait = creates_per_address_.take(call.key, call.steady))
            return too_many(wait, metrics::Limit::creates);
    }
    auto give_back = [&] {
        if (budget) creates_per_address_.refund(call.key, call.steady);
    };
    Outcome<Created> outcome;
    try {
        outcome = sessions_.create(std::get<std::string>(name), std::get<long long>(delay));
    } catch (...) {
        give_back();
        throw;
    }
    if (auto* problem = std::get_if<Problem>(&outcome)) {
        give_back();
        return problem_response(*problem);
    }
    const auto& created = std::get<Created>(outcome);
    return json_response(200, Json{{"streamer_token", created.streamer_token},
                                   {"manager_code", created.manager_code},
                                   {"allow_shutdown", created.allow_shutdown},
                                   {"shutdown_delay_sec", created.delay_sec}});
}

HttpResponse ServiceApi::join(Call& call) {
    call.writes = true;
    auto parsed = parse_object(call.request.body, false);
    if (auto* problem = std::get_if<Problem>(&parsed)) return problem_response(*problem);
    const Json& body = std::get<Json>(parsed);
    auto code = text_member(body, "manager_code");
    if (auto* problem = std::get_if<Problem>(&code)) return problem_response(*problem);
    auto name = text_member(body, "manager_name");
    if (auto* problem = std::get_if<Problem>(&name)) return problem_response(*problem);
    bool use_cookie = false;
    if (body.contains("use_cookie")) {
        auto flag = bool_member(body, "use_cookie");
        if (auto* problem = std::get_if<Problem>(&flag)) return problem_response(*problem);
        use_cookie = std::get<bool>(flag);
    }
    if (use_cookie) {
        if (!same_origin(call)) return foreign_origin();
    }

    // Both limits are paid before the code is looked at: a guesser learns nothing from an
    // attempt the limits refused, whatever code it carried. This process's buckets run on the
    // monotonic clock; the shared budget is the database's.
    const Millis steady = call.steady;
    if (const int wait = joins_per_address_.take(call.key, steady)) return too_many(wait, metrics::Limit::joins_per_address);
    SharedBucket* shared = settings_.failed_joins_shared.get();
    int global_wait = 0;
    try {
        global_wait = shared ? shared->take(call.now) : failed_joins_.take("", steady);
    } catch (const StoreError&) {
        joins_per_address_.refund(call.key, steady);  // refused for want of the database, not paid
        throw;
    }
    if (global_wait) {
        joins_per_address_.refund(call.key, steady);
        return too_many(global_wait, metrics::Limit::failed_joins);
    }
    // Only a wrong code counts against the limits: any other outcome, a failure of the store
    // included, gives both tokens back (a database hiccup is not a guess).
    auto refund = [&] {
        joins_per_address_.refund(call.key, steady);
        try {
            if (shared) {
                shared->refund(call.now);
            } else {
                failed_joins_.refund("", steady);
            }
        } catch (const StoreError&) {
            // The budget is one token short until it refills.
        }
    };
    Outcome<Joined> outcome;
    try {
        outcome = sessions_.join(std::get<std::string>(code), std::get<std::string>(name));
    } catch (...) {
        refund();
        throw;
    }
    const auto* problem = std::get_if<Problem>(&outcome);
    if (!problem || problem->status != 403) refund();
    if (problem) return problem_response(*problem);

    const auto& joined = std::get<Joined>(outcome);
    Json answer = Json::object();
    if (!use_cookie) answer["manager_token"] = joined.manager_token;
    answer["session"] = view_json(joined.view);
    HttpResponse response = json_response(200, answer);
    if (use_cookie) {
        std::string cookie = std::string(kCookieName) + "=" + joined.manager_token + "; Path=/; Max-Age=" +
                             std::to_string(kCookieLifetimeSeconds) + "; HttpOnly; SameSite=Strict";
        if (call.secure) cookie += "; Secure";
        response.headers.emplace_back("Set-Cookie", std::move(cookie));
    }
    return response;
}

HttpResponse ServiceApi::manager(Call& call, std::string_view action) {
    std::string token;
    bool by_cookie = false;
    if (const std::string* authorization = call.request.header("authorization");
        authorization && authorization->starts_with("Bearer ")) {
        token = authorization->substr(7);
    } else if (auto cookie = cookie_value(call.request.header("cookie"), kCookieName)) {
        token = *cookie;
        by_cookie = true;
    }
    if (token.empty())
        return problem_response({401, "매니저로 참가하지 않았습니다. 스트리머에게 받은 코드로 참가하세요."});
    if (by_cookie && call.request.method == "POST") {
        // A cookie goes with every request the browser makes, also one that another site
        // triggers: a change is taken only from our own page.
        if (!same_origin(call)) return foreign_origin();
    }
    if (call.request.method == "POST") {
        call.writes = true;
        auto parsed = parse_object(call.request.body, true);
        if (auto* problem = std::get_if<Problem>(&parsed)) return problem_response(*problem);
    }

    if (action == "session") {
        auto outcome = sessions_.view(token);
        if (auto* problem = std::get_if<Problem>(&outcome)) return problem_response(*problem);
        return json_response(200, view_json(std::get<ManagerView>(outcome)));
    }
    if (action == "shutdown") {
        auto outcome = sessions_.request_shutdown(token);
        if (auto* problem = std::get_if<Problem>(&outcome)) return problem_response(*problem);
        return json_response(202, Json{{"request", request_json(std::get<RequestView>(outcome))}});
    }
    if (action == "leave") {
        auto outcome = sessions_.leave(token);
        if (auto* problem = std::get_if<Problem>(&outcome)) return problem_response(*problem);
        HttpResponse response = json_response(200, Json::object());
        if (by_cookie)
            response.headers.emplace_back(
                "Set-Cookie", std::string(kCookieName) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
        return response;
    }
    return problem_response({404, "알 수 없는 경로입니다."});
}

// Nothing here is secret: the address is the one the page itself is reached by (or, behind a
// proxy, its public name), and the version is the client's. The address comes from the
// settings alone, never from the request's Host header, which whoever sends it chooses.
// The download, when there is one, is described by the copy served now: its size and hash
// are those of the bytes a download gets.
HttpResponse ServiceApi::client_install() {
    const std::string installer = "vantrel-streamer-" + settings_.client_version + "-win64-setup.exe";
    const bool public_url = !settings_.public_url.empty();
    ClientInstaller* file = settings_.client_installer.get();
    Json body{{"installer", installer}, {"public_url", nullptr}, {"command", nullptr}, {"download", nullptr},
              {"install_page", nullptr}, {"missing", Json::array()}};
    if (public_url) {
        body["public_url"] = settings_.public_url;
        body["command"] = installer + " /SERVER=" + settings_.public_url;
    }
    if (file) {
        const auto copy = file->current();
        body["download"] = Json{{"url", kDownloadPath},
                                {"file_name", file->name().file_name},
                                {"size", copy->bytes->size()},
                                {"sha256", copy->sha256},
                                {"address_in_name", file->name().address_in_name}};
        if (public_url) body["install_page"] = settings_.public_url + "/install";
    } else {
        body["missing"].push_back("--client-installer");
    }
    if (!public_url) body["missing"].push_back("--public-url");
    return json_response(200, body);
}

// The installer's bytes as read at start or at its last change, shared by every download.
HttpResponse ServiceApi::download(Call& call) {
    ClientInstaller* file = settings_.client_installer.get();
    if (!file) return problem_response({404, "이 서비스에는 스트리머 프로그램 설치 파일이 준비되어 있지 않습니다."});
    const auto copy = file->current();
    const std::string etag = "\"" + copy->sha256 + "\"";
    HttpResponse response;
    response.content_type = std::string(kInstallerType);
    response.headers.emplace_back("ETag", etag);
    response.headers.emplace_back("Cache-Control", "no-cache");
    if (none_match(call.request, etag)) {
        response.status = 304;
        return response;
    }
    response.shared_body = copy->bytes;
    response.headers.emplace_back("Content-Disposition",
                                  "attachment; filename=\"" + file->name().file_name + "\"");
    return response;
}

// The page's files: gzip when the browser takes it, each form with its own strong entity tag,
// and "no-cache" so that a reload asks again and gets 304 while nothing changed.
HttpResponse ServiceApi::page(Call& call) {
    std::string_view name = call.request.path;
    if (name == "/" || name == "/manager") name = "/index.html";
    if (name == "/install") name = "/install.html";
    const WebAsset* asset = name.size() > 1 ? find_web_asset(name.substr(1)) : nullptr;
    if (!asset) return problem_response({404, "알 수 없는 경로입니다."});
    const bool gzip = !asset->gzip.empty() && accepts_gzip(call.request);
    const std::string_view etag = gzip ? asset->gzip_etag : asset->etag;
    HttpResponse response;
    response.content_type = std::string(content_type_of(asset->name));
    response.headers.emplace_back("Content-Security-Policy", std::string(kPageSecurityPolicy));
    response.headers.emplace_back("X-Frame-Options", "DENY");
    response.headers.emplace_back("Cache-Control", "no-cache");
    response.headers.emplace_back("ETag", std::string(etag));
    if (!asset->gzip.empty()) response.headers.emplace_back("Vary", "Accept-Encoding");
    if (gzip) response.headers.emplace_back("Content-Encoding", "gzip");
    if (none_match(call.request, etag)) {
        response.status = 304;
        return response;
    }
    response.body = std::string(gzip ? asset->gzip : asset->bytes);
    return response;
}

}  // namespace vantrel::service
