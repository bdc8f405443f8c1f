// SPDX-License-Identifier: Apache-2.0
#include "metrics/metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace vantrel::service::metrics {

namespace {

using Clock = std::chrono::steady_clock;

// A store count per scrape at most this often: scrapes come every few seconds, from more
// than one Prometheus perhaps.
constexpr std::chrono::seconds kSessionCountAge{5};

// Each table is indexed by its enumerator's value, so the names must stand in the order of the
// enum. A name too many does not compile, but one too few leaves an empty label at the end without
// any error.
constexpr std::array<std::string_view, static_cast<std::size_t>(Route::count_)> kRouteNames{
    "healthz",         "session_create",  "session_status",   "session_refresh_code",
    "session_toggle",  "session_delay",   "session_consume",  "manager_join",
    "manager_session", "manager_shutdown", "manager_leave",   "client_install",
    "download",        "page",            "metrics",          "other"};
constexpr std::array<std::string_view, static_cast<std::size_t>(JoinResult::count_)> kJoinNames{
    "ok", "wrong_code", "spent_code", "limited", "foreign_origin", "invalid"};
constexpr std::array<std::string_view, static_cast<std::size_t>(ShutdownState::count_)> kShutdownNames{
    "requested", "executed", "cancelled"};
constexpr std::array<std::string_view, static_cast<std::size_t>(Limit::count_)> kLimitNames{
    "requests", "joins_per_address", "failed_joins", "creates"};
// Indexed by the status's first digit less one: 404 is at 3, "4xx".
constexpr std::array<std::string_view, 5> kClassNames{"1xx", "2xx", "3xx", "4xx", "5xx"};

template <class Enum>
constexpr std::size_t index(Enum value) {
    return static_cast<std::size_t>(value);
}

// Relaxed order is enough: no increment is lost, and no other data is published through a counter.
// A scrape may see one counter of a request before another.
void add(std::atomic<std::uint64_t>& counter, std::uint64_t amount = 1) noexcept {
    counter.fetch_add(amount, std::memory_order_relaxed);
}

std::uint64_t read(const std::atomic<std::uint64_t>& counter) {
    return counter.load(std::memory_order_relaxed);
}

// A float as Prometheus reads it: the shortest text that reads back as the same value.
std::string number(double value) {
    // The shortest form of a double takes at most 24 characters. to_chars writes no terminating
    // zero, so the string is built from the two pointers.
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : std::string("NaN");
}

// Collects the exposition text in one string. The caller writes a family's header first and then
// its samples, since nothing here checks the order.
class Writer {
public:
    void family(std::string_view name, std::string_view type, std::string_view help) {
        out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
        out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
    }
    // Label values here come from the fixed tables above: none needs escaping.
    void sample(std::string_view name, std::string_view labels, std::string_view value) {
        out_.append(name);
        if (!labels.empty()) out_.append("{").append(labels).append("}");
        out_.append(" ").append(value).append("\n");
    }
    void sample(std::string_view name, std::string_view labels, std::uint64_t value) {
        sample(name, labels, std::to_string(value));
    }
    void sample(std::string_view name, std::string_view labels, std::int64_t value) {
        sample(name, labels, std::to_string(value));
    }
    // Both arrays share N, so a table of names that does not match its counters in length fails to
    // compile. Counters at zero are written too, which keeps each series present from the first
    // scrape.
    template <std::size_t N>
    void by_label(std::string_view name, std::string_view label,
                  const std::array<std::string_view, N>& values,
                  const std::array<std::atomic<std::uint64_t>, N>& counters) {
        for (std::size_t i = 0; i < N; ++i)
            sample(name, std::string(label) + "=\"" + std::string(values[i]) + "\"", read(counters[i]));
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// Counts the entries of /proc/self/fd with the overloads that report through ec instead of
// throwing. Any error gives -1, and exposition then leaves the metric out.
std::int64_t open_descriptors() {
    std::error_code ec;
    std::int64_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
        ++count;
    return ec ? -1 : count - 1;  // less the one the listing holds open
}

// The second number in statm is the resident size in pages: 2,560 pages of 4,096 bytes make
// 10,485,760. It gives -1 when the file cannot be opened or parsed.
double resident_bytes() {
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (!file) return -1;
    unsigned long long total = 0, resident = 0;
    const bool read = std::fscanf(file, "%llu %llu", &total, &resident) == 2;
    std::fclose(file);
    return read ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) : -1;
}

// Taken once during static initialization, before main does its work, and the same in every scrape
// afterwards.
const double kStartTime =
    std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

}  // namespace

// Maps a path chosen by the client to a fixed set of labels, so that unknown paths cannot add
// series without end. Named paths match exactly: "/healthz" has its own route, while "/healthz/"
// falls through to other.
Route route_of(std::string_view path) {
    if (path == "/healthz") return Route::healthz;
    if (path == "/shutdown/consume") return Route::session_consume;
    if (path == "/metrics") return Route::metrics;
    if (path == "/download/vantrel-streamer-setup.exe") return Route::download;
    if (path == "/api/client-install") return Route::client_install;
    if (path.starts_with("/shutdown/session/")) {
        // 18 is the length of "/shutdown/session/"; it must change with the prefix, as must the 13
        // of "/api/manager/" below.
        const std::string_view action = path.substr(18);
        if (action == "create") return Route::session_create;
        if (action == "status") return Route::session_status;
        if (action == "refresh-code") return Route::session_refresh_code;
        if (action == "toggle") return Route::session_toggle;
        if (action == "delay") return Route::session_delay;
        return Route::other;
    }
    if (path.starts_with("/api/manager/")) {
        const std::string_view action = path.substr(13);
        if (action == "join") return Route::manager_join;
        if (action == "session") return Route::manager_session;
        if (action == "shutdown") return Route::manager_shutdown;
        if (action == "leave") return Route::manager_leave;
        return Route::other;
    }
    // The page's files are a few names under the root; anything deeper is no file of ours.
    if (path.starts_with('/') && path.find('/', 1) == std::string_view::npos) return Route::page;
    // Reached by deeper paths such as "/a/b" and by any that do not begin with a slash, the empty
    // one included.
    return Route::other;
}

Registry::Registry() = default;

void Registry::request(Route route, int status, std::chrono::nanoseconds duration) noexcept {
    // 404 gives 4 and so index 3. Clamping keeps odd statuses inside the table: 0 counts as 1xx,
    // 700 as 5xx.
    const std::size_t cls = static_cast<std::size_t>(std::clamp(status / 100, 1, 5) - 1);
    add(requests_[std::min(index(route), kRoutes - 1)][cls]);
    const double seconds = std::chrono::duration<double>(duration).count();
    // Finds the first bound not below the duration, so one equal to a bound counts in its bucket,
    // as "le" requires. With bounds 0.1 and 0.5, 0.1 s goes to the first and 0.2 s to the second.
    // Beyond the last bound the index is one past the bounds: the extra bucket that exposition
    // reports as +Inf. The bounds must be in ascending order.
    const auto bucket = std::lower_bound(kLatencyBounds.begin(), kLatencyBounds.end(), seconds);
    add(latency_buckets_[static_cast<std::size_t>(bucket - kLatencyBounds.begin())]);
    // A negative duration adds 0, since cast to unsigned it would add an enormous number. Whole
    // nanoseconds keep this a single integer addition; exposition divides by 1e9.
    add(latency_nanoseconds_, static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0)));
}

// A gauge kept by pairs: each opened connection needs exactly one matching connection_closed, or
// the number drifts for the life of the process.
void Registry::connection_opened() noexcept { connections_open_.fetch_add(1, std::memory_order_relaxed); }
void Registry::connection_closed() noexcept { connections_open_.fetch_sub(1, std::memory_order_relaxed); }
void Registry::connection_refused() noexcept { add(connections_refused_); }
// Unlike request, this and the other labelled counters do not bound the index: pass a real
// enumerator, never count_.
void Registry::join(JoinResult result) noexcept { add(joins_[index(result)]); }
void Registry::shutdown_request(ShutdownState state) noexcept { add(shutdown_requests_[index(state)]); }
void Registry::store_error() noexcept { add(store_errors_); }
void Registry::retention_deleted(std::uint64_t sessions) noexcept { add(retention_deleted_, sessions); }
void Registry::rate_limited(Limit limit) noexcept { add(rate_limited_[index(limit)]); }

// Dropping the cached count makes the next scrape ask the new source at once. exposition calls the
// source while holding gauges_mutex_, so a source must not call back into the setters or
// exposition. Whatever it captures must live as long as scrapes can come.
void Registry::set_sessions_live(std::function<std::optional<std::int64_t>()> source) {
    std::lock_guard lock(gauges_mutex_);
    sessions_live_ = std::move(source);
    sessions_live_cached_.reset();
    sessions_live_read_ = {};
}

// Called on every scrape, with no cache and under the same mutex, so the source should be quick.
void Registry::set_clients_online(std::function<std::int64_t()> source) {
    std::lock_guard lock(gauges_mutex_);
    clients_online_ = std::move(source);
}

// Builds the whole answer to a scrape. Counters are read one by one while requests go on, so the
// families are not a snapshot of a single moment.
std::string Registry::exposition() {
    Writer w;

    w.family("vantrel_http_requests_total", "counter",
             "HTTP requests answered, by route and status class.");
    for (std::size_t route = 0; route < kRoutes; ++route)
        for (std::size_t cls = 1; cls < kClasses; ++cls)  // 1xx is never a final answer here
            w.sample("vantrel_http_requests_total",
                     "route=\"" + std::string(kRouteNames[route]) + "\",code=\"" + std::string(kClassNames[cls]) + "\"",
                     read(requests_[route][cls]));

    w.family("vantrel_http_request_duration_seconds", "histogram",
             "Time from a request's first byte to its answer being ready.");
    // The stored buckets are separate, but Prometheus wants each to include the smaller ones:
    // stored counts of 3, 2 and 1 are written as 3, 5 and 6.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kLatencyBounds.size(); ++i) {
        cumulative += read(latency_buckets_[i]);
        w.sample("vantrel_http_request_duration_seconds_bucket", "le=\"" + number(kLatencyBounds[i]) + "\"",
                 cumulative);
    }
    // The same total serves as +Inf and as _count below, so the two agree even when requests are
    // counted during the scrape.
    cumulative += read(latency_buckets_.back());
    w.sample("vantrel_http_request_duration_seconds_bucket", "le=\"+Inf\"", cumulative);
    w.sample("vantrel_http_request_duration_seconds_sum", "", number(static_cast<double>(read(latency_nanoseconds_)) / 1e9));
    w.sample("vantrel_http_request_duration_seconds_count", "", cumulative);

    w.family("vantrel_http_connections_open", "gauge", "Client connections open now, on every listener.");
    w.sample("vantrel_http_connections_open", "",
             std::max<std::int64_t>(connections_open_.load(std::memory_order_relaxed), 0));

    w.family("vantrel_http_connections_refused_total", "counter",
             "Connections refused at accept (503): too many open, from one address, or no file descriptor left.");
    w.sample("vantrel_http_connections_refused_total", "", read(connections_refused_));

    // Copied out under the lock and written after it. One that stays empty gives a family with its
    // header but no sample, which differs from reporting 0.
    std::optional<std::int64_t> sessions;
    std::optional<std::int64_t> online;
    {
        // Held while the store counts: a second scrape arriving meanwhile waits and then uses the
        // fresh number instead of counting again.
        std::lock_guard lock(gauges_mutex_);
        // Read after the lock is taken, so that a scrape that had to wait does not compare a time
        // older than the last count.
        const auto now = Clock::now();
        // Scrapes at 0, 3 and 6 s count at 0 and 6. After a failure or an empty answer nothing is
        // cached, so the next scrape tries again whatever the age.
        if (sessions_live_ && (!sessions_live_cached_ || now - sessions_live_read_ >= kSessionCountAge)) {
            // Set before the call, so the age runs from the start of a slow count.
            sessions_live_read_ = now;
            try {
                sessions_live_cached_ = sessions_live_();
            } catch (...) {
                sessions_live_cached_.reset();  // the store failed: no number rather than an old one
                add(store_errors_);
            }
        }
        sessions = sessions_live_cached_;
        if (clients_online_) online = clients_online_();
    }
    w.family("vantrel_sessions_live", "gauge", "Sessions in the store (counted every few seconds at most).");
    if (sessions) w.sample("vantrel_sessions_live", "", *sessions);
    w.family("vantrel_clients_online", "gauge",
             "Streamers' clients that polled this instance within the online window.");
    if (online) w.sample("vantrel_clients_online", "", *online);

    w.family("vantrel_manager_joins_total", "counter", "Managers' joins, by result.");
    w.by_label("vantrel_manager_joins_total", "result", kJoinNames, joins_);
    w.family("vantrel_shutdown_requests_total", "counter",
             "Managers' shutdown requests: stored (requested), then executed or cancelled; the rest expired.");
    w.by_label("vantrel_shutdown_requests_total", "state", kShutdownNames, shutdown_requests_);
    w.family("vantrel_store_errors_total", "counter", "Calls the store failed (the request got 503).");
    w.sample("vantrel_store_errors_total", "", read(store_errors_));
    w.family("vantrel_retention_deleted_sessions_total", "counter",
             "Sessions deleted by retention, with their requests.");
    w.sample("vantrel_retention_deleted_sessions_total", "", read(retention_deleted_));
    w.family("vantrel_rate_limited_total", "counter", "Requests refused with 429, by the limit that refused them.");
    w.by_label("vantrel_rate_limited_total", "limit", kLimitNames, rate_limited_);

    // The standard process metrics that matter for a service left alone for months.
    w.family("process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.");
    w.sample("process_start_time_seconds", "", number(kStartTime));
    if (const auto fds = open_descriptors(); fds >= 0) {
        w.family("process_open_fds", "gauge", "Number of open file descriptors.");
        w.sample("process_open_fds", "", fds);
    }
    // Without a limit the family is left out, as RLIM_INFINITY would be printed as a huge number.
    if (rlimit limit{}; getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        w.family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
        w.sample("process_max_fds", "", static_cast<std::uint64_t>(limit.rlim_cur));
    }
    if (const double resident = resident_bytes(); resident >= 0) {
        w.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
        w.sample("process_resident_memory_bytes", "", number(resident));
    }
    return w.take();
}

// Created at the first call, which C++ makes safe between threads, and shared by all that count
// and all that scrape.
Registry& registry() {
    static Registry instance;
    return instance;
}

HttpResponse handle(const HttpRequest& request) {
    HttpResponse response;
    response.content_type = "text/plain; charset=utf-8";
    // The path is checked before the method, so a POST to another path gets 404 rather than 405.
    if (request.path != "/metrics") {
        response.status = 404;
        response.body = "not found: the metrics are at /metrics\n";
        return response;
    }
    if (request.method != "GET" && request.method != "HEAD") {
        response.status = 405;
        response.headers.emplace_back("Allow", "GET, HEAD");
        response.body = "GET /metrics\n";
        return response;
    }
    // The content type of Prometheus's text format, which replaces the plain one used for the
    // errors above.
    response.content_type = "text/plain; version=0.0.4; charset=utf-8";
    response.headers.emplace_back("Cache-Control", "no-store");
    response.body = registry().exposition();
    return response;
}

// Returns a server that is already started and belongs to the caller. main declares it after the
// store and the sessions its gauges read, so it is destroyed before them.
std::unique_ptr<HttpServer> serve(const std::string& host, std::uint16_t port) {
    HttpServerOptions options;
    options.host = host;
    options.port = port;
    options.threads = 1;
    options.max_connections = 64;
    options.max_connections_per_address = 16;
    // Scrapes are answered without a log line.
    options.log = [](std::string_view) {};
    auto server = std::make_unique<HttpServer>(std::move(options), handle);
    try {
        server->start();
    } catch (const std::runtime_error& error) {
        // main prints only the message, so the option's name is put in front to tell this
        // listener's failure from the main one's.
        throw std::runtime_error(std::string("--metrics-listen: ") + error.what());
    }
    return server;
}

}  // namespace vantrel::service::metrics
