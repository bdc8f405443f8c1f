// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "http/http_server.h"
#include "http/http_types.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// What the service counts, for Prometheus: counters and one histogram kept in atomics (the
// request path never takes a lock), written as the text exposition format on a listener of
// its own. Every label value comes from an enum here, never from a request: no token, code,
// name, address or raw path can reach the text.
namespace vantrel::service::metrics {

// Where a request went, from a fixed set.
enum class Route : std::uint8_t {
    healthz,
    session_create,
    session_status,
    session_refresh_code,
    session_toggle,
    session_delay,
    session_consume,
    manager_join,
    manager_session,
    manager_shutdown,
    manager_leave,
    client_install,
    download,
    page,     // the manager's page and its files
    metrics,  // scrapes of the metrics listener
    other,    // anything else (refused, unknown, or not read far enough to know)
    count_
};

// How a manager's join ended.
enum class JoinResult : std::uint8_t {
    ok,
    wrong_code,      // refused for its code: what the guessing limits count
    spent_code,      // a code that was right but is already used
    limited,         // refused by a guessing limit before the code was looked at
    foreign_origin,  // a browser's join from another site
    invalid,         // a malformed body or name
    count_
};

// What became of a manager's shutdown request. "requested" is counted when it is stored;
// the others when a transaction ends it.
enum class ShutdownState : std::uint8_t { requested, executed, cancelled, count_ };

// Which limit refused a request (429).
enum class Limit : std::uint8_t {
    requests,           // every request, per client address
    joins_per_address,  // join attempts, per client address
    failed_joins,       // wrong codes, service-wide
    creates,            // new sessions, per client address
    count_
};

// The route of a request path (before '?'); a path outside the set is `other`.
Route route_of(std::string_view path);

class Registry {
public:
    // The latency histogram's upper bounds, in seconds.
    static constexpr std::array<double, 12> kLatencyBounds{0.001, 0.0025, 0.005, 0.01,  0.025, 0.05,
                                                           0.1,   0.25,   0.5,   1.0,   2.5,   10.0};

    Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // An answered request: its route, the status sent and the time from its first byte to
    // its answer.
    void request(Route route, int status, std::chrono::nanoseconds duration) noexcept;
    void connection_opened() noexcept;
    void connection_closed() noexcept;
    void connection_refused() noexcept;  // at accept: too many, from one address, or no descriptor left
    void join(JoinResult result) noexcept;
    void shutdown_request(ShutdownState state) noexcept;
    void store_error() noexcept;
    void retention_deleted(std::uint64_t sessions) noexcept;
    void rate_limited(Limit limit) noexcept;

    // Gauges read when scraped. The session count is asked of the store at most every few
    // seconds (a scrape must not load the database); nullopt (or a throw) leaves it out.
    void set_sessions_live(std::function<std::optional<std::int64_t>()> source);
    void set_clients_online(std::function<std::int64_t()> source);

    // The text exposition format, version 0.0.4.
    std::string exposition();

private:
    using Counter = std::atomic<std::uint64_t>;
    static constexpr std::size_t kRoutes = static_cast<std::size_t>(Route::count_);
    static constexpr std::size_t kClasses = 5;  // 1xx .. 5xx

    std::array<std::array<Counter, kClasses>, kRoutes> requests_{};
    std::array<Counter, kLatencyBounds.size() + 1> latency_buckets_{};  // not cumulative; last: +Inf
    Counter latency_nanoseconds_{0};
    std::atomic<std::int64_t> connections_open_{0};
    Counter connections_refused_{0};
    std::array<Counter, static_cast<std::size_t>(JoinResult::count_)> joins_{};
    std::array<Counter, static_cast<std::size_t>(ShutdownState::count_)> shutdown_requests_{};
    Counter store_errors_{0};
    Counter retention_deleted_{0};
    std::array<Counter, static_cast<std::size_t>(Limit::count_)> rate_limited_{};

    std::mutex gauges_mutex_;  // the sources and the cached session count
    std::function<std::optional<std::int64_t>()> sessions_live_;
    std::function<std::int64_t()> clients_online_;
    std::optional<std::int64_t> sessions_live_cached_;
    std::chrono::steady_clock::time_point sessions_live_read_{};
};

// The process's registry: the hooks in the HTTP server, the routing and the session rules
// count into it, and the metrics listener reads it.
Registry& registry();

// The metrics listener's handler: GET (or HEAD) /metrics, 404 for any other path.
HttpResponse handle(const HttpRequest& request);

// The metrics listener, started: one thread, a few connections, no access log (a scrape
// every few seconds would drown the service's own lines). Throws as HttpServer::start does.
std::unique_ptr<HttpServer> serve(const std::string& host, std::uint16_t port);

}  // namespace vantrel::service::metrics
