// SPDX-License-Identifier: Apache-2.0
#include "service_stub.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace vantrel::bench {

namespace {

using Json = nlohmann::json;
// Runs the session service and an HTTP pass-through on the loopback address in front of it. A
// client's call enters the handler, goes through forward() to the service, and comes back with the
// service's status and body, while the handler and the logger note ids, tokens and times on the
// way. Those notes are shared between the server's threads and the bench under mutex_, and
// changed_ wakes the waiting calls. The manager's calls skip the pass-through, and joining needs
// the code from a session that the client created first.
constexpr const char* kStatusPath = "/shutdown/session/status";

// Gives ids one text form for use as map keys: the number 7 and the string "7" both become "7". A
// missing or null member becomes an empty string.
std::string text_of(const Json& value, const char* name) {
    const auto it = value.find(name);
    if (it == value.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

ServiceStub::ServiceStub() : service_(VANTREL_BENCH_SERVICE_BINARY), server_(std::make_unique<httplib::Server>()) {
    if (!service_.start()) throw std::runtime_error("the session service did not start: " + service_.error());

    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/shutdown/consume") {
            // Taken before parsing and locking, so neither adds to the recorded time.
            const auto now = Clock::now();
            const Json body = Json::parse(req.body, nullptr, false);
            if (body.is_object()) {
                std::lock_guard lock(mutex_);
                // emplace keeps the first time for an id; a repeated report does not move it.
                consume_received_.emplace(text_of(body, "request_id"), now);
                changed_.notify_all();
            }
        }
        if (req.path == kStatusPath) {
            const auto give_up = Clock::now() + std::chrono::seconds(40);
            // Looks at the flags every 20 ms, so a cleared stall or the destructor ends the hold
            // quickly. After the hold, even one that ran the full 40 seconds, the call is still
            // forwarded.
            while (stall_ && !stopping_ && Clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        // httplib has already split and decoded the query, so it is built again: a=1 then b=2
        // gives "?a=1&b=2".
        std::string query;
        for (const auto& [name, value] : req.params) {
            query += (query.empty() ? "?" : "&") + name + "=" + httplib::detail::encode_query_param(value);
        }
        std::string body;
        int status = 502;
        forward(req.method, req.path, query, req.body, body, status);
        res.status = status;
        res.set_content(body, "application/json");
        // Noted only after the service answered 200, so a refused toggle wakes nobody. A later
        // toggle to false leaves allowed_ set.
        if (req.path == "/shutdown/session/toggle" && status == 200) {
            const Json sent = Json::parse(req.body, nullptr, false);
            if (sent.is_object() && sent.value("allow_shutdown", false) == true) {
                std::lock_guard lock(mutex_);
                allowed_ = true;
                changed_.notify_all();
            }
        }
        if (req.path == "/shutdown/session/create" && status == 200) {
            const Json answer = Json::parse(body, nullptr, false);
            if (answer.is_object()) {
                std::lock_guard lock(mutex_);
                // Both are stored under one lock, so a thread that wait_for_session() wakes on
                // token_ also finds code_ filled.
                token_ = text_of(answer, "streamer_token");
                code_ = text_of(answer, "manager_code");
                changed_.notify_all();
            }
        }
    };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    // The logger runs once the answer has been written to the socket: that is
    // the moment the client can have it.
    server_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        if (req.path != kStatusPath || res.status != 200) return;
        const auto now = Clock::now();
        // Counts every status answer with 200, whether or not it carries a shutdown request.
        ++status_answers_;
        const Json answer = Json::parse(res.body, nullptr, false);
        if (!answer.is_object()) return;
        const std::string id = text_of(answer, "shutdown_request_id");
        if (id.empty() || !answer.value("shutdown_requested", false)) return;
        std::lock_guard lock(mutex_);
        // The client may poll the same request several times; emplace keeps the time of the first
        // answer that carried it.
        status_sent_.emplace(id, now);
        changed_.notify_all();
    });
    // Binding happens before the thread starts, so port_ is final and client_url() usable once the
    // constructor returns.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ < 0) throw std::runtime_error("the pass-through could not bind");
    server_thread_ = std::thread([this] { server_->listen_after_bind(); });
}

ServiceStub::~ServiceStub() {
    // Must come before the join: a handler held in the stall loop would otherwise keep the server
    // thread busy for up to 40 seconds. The service stops last, after the handlers that forward to
    // it.
    stopping_ = true;
    server_->stop();
    if (server_thread_.joinable()) server_thread_.join();
    service_.stop();
}

std::string ServiceStub::client_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void ServiceStub::forward(const std::string& method, const std::string& path,
                          const std::string& query, const std::string& body,
                          std::string& out_body, int& out_status) const {
    // A client per call means that handlers running at the same time share no connection. Only
    // method, path, query and body are passed on, not the request's headers.
    httplib::Client client(service_.host(), service_.port());
    client.set_keep_alive(false);
    const httplib::Result result = method == "GET"
                                       ? client.Get(path + query)
                                       : client.Post(path + query, body, "application/json");
    // True only when no HTTP response came at all; an error status from the service passes through
    // unchanged.
    if (!result) {
        out_status = 502;
        out_body = R"({"detail": "session service unreachable"})";
        return;
    }
    out_status = result->status;
    out_body = result->body;
}

std::optional<std::string> ServiceStub::manager_code() const {
    std::lock_guard lock(mutex_);
    return code_;
}

bool ServiceStub::wait_for_session(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // The predicate is needed because changed_ also signals unrelated events. It returns at once
    // if the session already exists, and false if the deadline passes first.
    return changed_.wait_until(lock, deadline, [this] { return token_.has_value(); });
}

namespace {
// A manager's call to the service's JSON API; its answer, or an exception.
Json manager_call(const std::string& host, int port, const std::string& path, const Json& body,
                  const std::string& token, int expected) {
    httplib::Client client(host, port);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    const auto result = client.Post(path, headers, body.dump(), "application/json");
    // The status must match exactly: a 200 where 202 is expected throws too.
    if (!result || result->status != expected) {
        throw std::runtime_error(path + " failed" +
                                 (result ? ": " + std::to_string(result->status) + " " + result->body
                                         : std::string()));
    }
    return Json::parse(result->body);
}
}  // namespace

bool ServiceStub::wait_for_allow(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [this] { return allowed_; });
}

void ServiceStub::join_as_manager() {
    const Json answer = manager_call(service_.host(), service_.port(), "/api/manager/join",
                                     {{"manager_code", manager_code().value_or("")}, {"manager_name", "bench"}}, "", 200);
    // Locked only after the call: manager_code() takes the same non-recursive mutex, and the
    // handlers need it while the request runs.
    std::lock_guard lock(mutex_);
    manager_token_ = text_of(answer, "manager_token");
}

std::string ServiceStub::request_shutdown() {
    std::string manager;
    {
        // Copies the token out so that the mutex is not held during the HTTP call.
        std::lock_guard lock(mutex_);
        manager = manager_token_;
    }
    const Json answer = manager_call(service_.host(), service_.port(), "/api/manager/shutdown", Json::object(), manager, 202);
    // The same text the status answer's id gives (text_of): the number's digits.
    return text_of(answer.value("request", Json::object()), "id");
}

std::optional<Clock::time_point> ServiceStub::status_sent(const std::string& request_id) const {
    std::lock_guard lock(mutex_);
    const auto it = status_sent_.find(request_id);
    // Nothing recorded yet for this id; the lookup does not wait.
    if (it == status_sent_.end()) return std::nullopt;
    return it->second;
}

std::optional<Clock::time_point> ServiceStub::consume_received(const std::string& request_id) const {
    std::lock_guard lock(mutex_);
    const auto it = consume_received_.find(request_id);
    if (it == consume_received_.end()) return std::nullopt;
    return it->second;
}

}  // namespace vantrel::bench
