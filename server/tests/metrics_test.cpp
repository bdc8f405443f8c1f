// SPDX-License-Identifier: Apache-2.0
// The metrics an operator scrapes: the listener of the real binary, what its counters say
// after real calls, and the text and the alert rules as Prometheus' own checker reads them.
#include "api/json_body.h"
#include "config/settings.h"
#include "core/retention.h"
#include "metrics/metrics.h"
#include "support/files.h"
#include "support/raw_client.h"
#include "support/service_process.h"
#include "support/store_backends.h"
#include "support/store_records.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

namespace vantrel::service {
namespace {

using testing::ServiceProcess;
using testing::TempDir;
using test_support::RawClient;

// The alert test builds its paths from this folder: packaging/ and tests/alerts/ inside it, and
// docs/ one level up.
const std::filesystem::path kServerDir = VANTREL_SERVER_SOURCE_DIR;

// Status 0 stands for "no answer came", a value that no check in these tests accepts, so a dropped
// connection fails at the status check.
struct Reply {
    int status = 0;
    std::string text;
    // Exceptions are off in the parse: text that is not JSON gives a discarded value here rather
    // than a throw, so check the status before taking fields from it.
    Json json() const { return Json::parse(text, nullptr, false); }
};

// Every call opens a connection of its own and asks the server to close it, so no state of one
// request carries over to the next. An empty bearer leaves the Authorization header out;
// Content-Length is sent even for an empty body.
Reply call(std::uint16_t port, const std::string& method, const std::string& target, const std::string& body = {},
           const std::string& bearer = {}) {
    RawClient client("127.0.0.1", port);
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!bearer.empty()) head += "Authorization: Bearer " + bearer + "\r\n";
    head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    EXPECT_TRUE(client.send(head + body));
    const auto response = client.read_response();
    if (!response) return {};
    return {response->status, response->body};
}

Reply post(std::uint16_t port, const std::string& path, const Json& body, const std::string& bearer = {}) {
    return call(port, "POST", path, dump(body), bearer);
}

// Each sample of the text by its series ("name{labels}"), as Prometheus would store it.
std::map<std::string, double> samples(const std::string& text) {
    std::map<std::string, double> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Blank lines and the # HELP and # TYPE comments carry no sample.
        if (line.empty() || line.front() == '#') continue;
        // The cut is at the last space, since a label's value may hold spaces itself. The line
        // 'x_total{route="page",code="2xx"} 3' gives the key 'x_total{route="page",code="2xx"}'
        // and 3.0. This takes the value to be the last field, with no timestamp after it.
        const auto space = line.rfind(' ');
        out[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return out;
}

// promtool from Debian's prometheus package (scripts/bootstrap installs it). Missing on a
// Debian system means the bootstrap was skipped: a failure, not a skip.
std::optional<std::string> promtool() {
    // Only these two folders are tried, not PATH. The file must also be executable by this user.
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
        const std::filesystem::path path = std::filesystem::path(dir) / "promtool";
        if (access(path.c_str(), X_OK) == 0) return path.string();
    }
    return std::nullopt;
}

// A macro rather than a function, because GTEST_SKIP and FAIL return from the function they stand
// in: here they must end the test itself. It declares the optional under the given name, so after
// it the test may use *tool without another check.
#define REQUIRE_PROMTOOL(variable)                                                                            \
    const auto variable = promtool();                                                                         \
    if (!variable) {                                                                                          \
        if (!std::filesystem::exists("/etc/debian_version"))                                                  \
            GTEST_SKIP() << "promtool comes from Debian's prometheus package; this system is not Debian";    \
        FAIL() << "promtool is missing: scripts/bootstrap installs it (Debian package prometheus)";          \
    }

// An exit of -1 means there is no exit code: the files could not be opened, or a signal ended the
// program. From run(), 126 means the working folder could not be entered and 127 that the program
// could not be executed.
struct Ran {
    int exit = -1;
    std::string output;
};

std::string read_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Runs a program (no shell) with its output and errors in one text, standard input from a file.
Ran run(const std::vector<std::string>& args, const std::filesystem::path& input = "/dev/null",
        const std::filesystem::path& cwd = {}) {
    // Lives until run() returns; the output is read into the result before this folder's
    // destructor runs.
    TempDir scratch;
    const auto output = scratch.path() / "output";
    // Opened in the parent, before the child changes folder, so a relative input path is resolved
    // against the caller's working folder and not against cwd.
    const int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) return {-1, "cannot open the input or output of " + args.front()};
    // Built before the fork because it allocates, which the child of a process with several
    // threads must not do. The pointers lead into args, which stays unchanged until the exec; the
    // null at the end is what execv needs to find the end of the list.
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {  // only async-signal-safe calls from here
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        // dup2 leaves close-on-exec off on the new descriptor, so 0, 1 and 2 survive the exec
        // while the originals, opened with O_CLOEXEC, are closed by it.
        dup2(in, 0);
        dup2(out, 1);
        // Descriptors 1 and 2 share one open file and therefore one offset, so errors and normal
        // output follow each other instead of overwriting each other.
        dup2(out, 2);
        // execv does not search PATH, so the first argument must be a path to the program. It
        // returns only on failure, and _exit then ends the child without running the test
        // process's exit handlers.
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in);
    close(out);
    int status = 0;
    // The wait comes before the file is read, so the text is what the program had written by its
    // end.
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(output)};
}

// The metrics listener's port from the service's "metrics at" line; 0 if none came in time.
std::uint16_t metrics_port(const ServiceProcess& service) {
    // The tests ask for port 0 and the system picks a free one, so the log line is the only place
    // to learn it. The log is read again every 20 ms, for about 10 seconds at most.
    static const std::regex line(R"(metrics at http://127\.0\.0\.1:(\d+)/metrics)");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::smatch match;
        // Kept in a named variable because the match holds iterators into this string and is read
        // after the search.
        const std::string log = service.log();
        if (std::regex_search(log, match, line)) return static_cast<std::uint16_t>(std::stoi(match[1]));
        if (std::chrono::steady_clock::now() > deadline) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The route becomes a label, and each new label value makes a new series. With unknown paths all
// mapped to "other", a caller cannot grow the metrics by inventing paths. The path is matched as
// it stands: a longer path under a known one, or one with "..", is "other".
TEST(Metrics, RoutesComeFromAFixedSetNeverFromThePath) {
    using metrics::Route;
    const std::pair<const char*, Route> cases[] = {
        {"/healthz", Route::healthz},
        {"/shutdown/session/create", Route::session_create},
        {"/shutdown/session/status", Route::session_status},
        {"/shutdown/session/refresh-code", Route::session_refresh_code},
        {"/shutdown/consume", Route::session_consume},
        {"/api/manager/join", Route::manager_join},
        {"/api/manager/shutdown", Route::manager_shutdown},
        {"/api/client-install", Route::client_install},
        {"/download/vantrel-streamer-setup.exe", Route::download},
        {"/", Route::page},
        {"/app.js", Route::page},
        {"/metrics", Route::metrics},
        {"/shutdown/session/status/x", Route::other},
        {"/api/manager/../../etc/passwd", Route::other},
        {"/a/b", Route::other},
        {"*", Route::other},
        {"", Route::other},
    };
    for (const auto& [path, route] : cases) EXPECT_EQ(metrics::route_of(path), route) << path;
}

// The live-sessions gauge asks the store, on SQLite and on PostgreSQL alike.
class MetricsStoreCount : public ::testing::TestWithParam<std::string> {};
// The store kind is also the test's name suffix, so a new kind must be a valid gtest name:
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, MetricsStoreCount, ::testing::ValuesIn(testing::kStoreKinds),
                         [](const auto& info) { return info.param; });

// The first store is closed at the end of the inner block before the backend opens another, so the
// second count of 3 must come from what was stored and not from the first object's memory.
TEST_P(MetricsStoreCount, CountsTheStoredSessions) {
    const auto backend = testing::make_store_backend(GetParam());
    {
        const auto store = backend->open();
        EXPECT_EQ(store->count_sessions(), 0);
        for (int seed = 1; seed <= 3; ++seed) {
            SessionRecord record = testing::session(seed);
            store->insert(record);
        }
        EXPECT_EQ(store->count_sessions(), 3);
    }
    EXPECT_EQ(backend->open()->count_sessions(), 3) << "as after a restart";
}

// Each batch retention deletes is counted as it is deleted, on the process's registry.
TEST(Metrics, RetentionDeletionsAreCounted) {
    const auto backend = testing::make_store_backend("sqlite");
    const auto store = backend->open();
    for (int seed = 1; seed <= 5; ++seed) {
        SessionRecord record = testing::session(seed);  // created, never polled
        store->insert(record);
    }
    // Two hours, 7,200,000 ms, after the first session was created. The clock below returns this
    // fixed value, so the result does not depend on the real time.
    const Millis now = testing::session(1).created_at + 2 * 3'600'000;
    RetentionSettings settings;
    // Smaller than the five sessions, so one sweep needs several batches (2, 2 and 1) and the
    // counter has to add them up.
    settings.batch = 2;
    RetentionSweeper sweeper(*store, Clock([&] { return now; }), settings);
    const std::string series = "vantrel_retention_deleted_sessions_total";
    // The registry belongs to the whole process and other tests may have moved the counter, so
    // only the difference is compared. A series that is not there yet reads as 0 through the map's
    // operator[].
    const double before = samples(metrics::registry().exposition())[series];
    EXPECT_EQ(sweeper.sweep(), 5);
    EXPECT_EQ(samples(metrics::registry().exposition())[series] - before, 5);
    EXPECT_EQ(store->count_sessions(), 0);
}

TEST(Metrics, ListenerIsASettingOffByDefault) {
    // Puts a program name in front as argv[0] and answers every environment lookup with nothing,
    // so variables set on the machine cannot change the result.
    const auto parse = [](std::vector<std::string> args) {
        args.insert(args.begin(), "vantrel-session-service");
        std::vector<const char*> argv;
        for (const auto& arg : args) argv.push_back(arg.c_str());
        return parse_settings(static_cast<int>(argv.size()), argv.data(), [](const char*) { return std::nullopt; });
    };
    const auto none = parse({});
    ASSERT_TRUE(std::holds_alternative<Settings>(none));
    // An empty host is how the settings say that there is no metrics listener.
    EXPECT_TRUE(std::get<Settings>(none).metrics_host.empty());

    const auto set = parse({"--metrics-listen", "[::1]:9464"});
    ASSERT_TRUE(std::holds_alternative<Settings>(set)) << std::get<std::string>(set);
    // The brackets only separate an IPv6 address from its port; the stored host is without them.
    EXPECT_EQ(std::get<Settings>(set).metrics_host, "::1");
    EXPECT_EQ(std::get<Settings>(set).metrics_port, 9464);
    EXPECT_EQ(std::get<Settings>(set).port, 8787) << "the service's own address is another setting";

    // In turn: a host name where an address is needed, a missing port, and a port above 65535. The
    // refusal has to begin with the flag's name.
    for (const char* bad : {"localhost:9464", "127.0.0.1", "127.0.0.1:70000"}) {
        const auto refused = parse({"--metrics-listen", bad});
        ASSERT_TRUE(std::holds_alternative<std::string>(refused)) << bad;
        EXPECT_TRUE(std::get<std::string>(refused).starts_with("--metrics-listen ")) << std::get<std::string>(refused);
    }
}

// Real calls against the real binary, then one scrape: each counter moved by what was done,
// the text passes promtool, and nothing a person typed or was given is in it.
TEST(Metrics, CountersFollowRealCallsAndTheTextPassesPromtool) {
    REQUIRE_PROMTOOL(tool);
    TempDir dir;
    ServiceProcess service({"--listen", "127.0.0.1:0", "--data", dir.str(), "--metrics-listen", "127.0.0.1:0",
                            "--requests-per-address", "5"});
    const auto port = service.wait_listening();
    ASSERT_NE(port, 0) << service.log();
    const auto scrape_port = metrics_port(service);
    ASSERT_NE(scrape_port, 0) << service.log();

    const Reply created =
        post(port, "/shutdown/session/create", {{"streamer_name", "하늘별"}, {"shutdown_delay_sec", 20}});
    ASSERT_EQ(created.status, 200) << created.text;
    const std::string token = created.json()["streamer_token"];
    const std::string code = created.json()["manager_code"];
    const std::string status_path = "/shutdown/session/status?streamer_token=" + token;
    ASSERT_EQ(call(port, "GET", status_path).status, 200);
    // The order of the three joins matters: a code that does not exist gives 403, the real one
    // succeeds and is spent by that, and the same one again gives 409. They account for one
    // wrong_code, one ok and one spent_code below.
    EXPECT_EQ(post(port, "/api/manager/join", {{"manager_code", "AAAAA-AAAAA"}, {"manager_name", "김"}}).status, 403);
    const Reply joined = post(port, "/api/manager/join", {{"manager_code", code}, {"manager_name", "박매니저"}});
    ASSERT_EQ(joined.status, 200) << joined.text;
    EXPECT_EQ(post(port, "/api/manager/join", {{"manager_code", code}, {"manager_name", "김"}}).status, 409);
    const std::string manager = joined.json()["manager_token"];

    // One request executed, one withdrawn by turning the allow flag off.
    ASSERT_EQ(post(port, "/shutdown/session/toggle", {{"streamer_token", token}, {"allow_shutdown", true}}).status,
              200);
    ASSERT_EQ(post(port, "/api/manager/shutdown", Json::object(), manager).status, 202);
    // The second status poll; it tells the streamer's side the request id, which the consume call
    // must name.
    const Reply pending = call(port, "GET", status_path);
    ASSERT_EQ(pending.status, 200);
    const auto request_id = pending.json()["shutdown_request_id"].get<std::int64_t>();
    ASSERT_EQ(post(port, "/shutdown/consume",
                   {{"streamer_token", token}, {"request_id", request_id}, {"result", "executed"}})
                  .status,
              200);
    ASSERT_EQ(post(port, "/api/manager/shutdown", Json::object(), manager).status, 202);
    ASSERT_EQ(post(port, "/shutdown/session/toggle", {{"streamer_token", token}, {"allow_shutdown", false}}).status,
              200);
    // Refused, yet still counted under the route "metrics" as a 4xx, which is checked below.
    EXPECT_EQ(call(port, "GET", "/metrics").status, 404) << "the service's own address serves no metrics";

    // Fifty requests at once per address: the limit answers 429 before long.
    int limited = 0;
    // Stops at the first 429, so at least one healthz 4xx and one rate-limited request are
    // counted. How many calls come before it is not fixed, hence the EXPECT_GE on both.
    for (int i = 0; i < 60 && limited == 0; ++i) limited = call(port, "GET", "/healthz").status == 429;
    ASSERT_TRUE(limited);

    // Taken after all calls above, as the expected counts are their totals. It goes to the metrics
    // port and must be answered although the service's own address has just reached its limit.
    const Reply scraped = call(scrape_port, "GET", "/metrics");
    ASSERT_EQ(scraped.status, 200);
    const auto values = samples(scraped.text);
    // A missing series gives -1, not 0, so the checks for 0 below also prove that the series is
    // exported before its first event.
    auto value = [&](const std::string& series) {
        const auto found = values.find(series);
        return found == values.end() ? -1.0 : found->second;
    };
    EXPECT_EQ(value(R"(vantrel_http_requests_total{route="session_create",code="2xx"})"), 1);
    EXPECT_EQ(value(R"(vantrel_http_requests_total{route="session_status",code="2xx"})"), 2);
    EXPECT_EQ(value(R"(vantrel_http_requests_total{route="manager_join",code="4xx"})"), 2);
    EXPECT_EQ(value(R"(vantrel_http_requests_total{route="metrics",code="4xx"})"), 1);
    EXPECT_GE(value(R"(vantrel_http_requests_total{route="healthz",code="4xx"})"), 1);
    EXPECT_EQ(value(R"(vantrel_manager_joins_total{result="ok"})"), 1);
    EXPECT_EQ(value(R"(vantrel_manager_joins_total{result="wrong_code"})"), 1);
    EXPECT_EQ(value(R"(vantrel_manager_joins_total{result="spent_code"})"), 1);
    EXPECT_EQ(value(R"(vantrel_manager_joins_total{result="limited"})"), 0);
    // Two requests were made; one ended as executed and the other as cancelled, so the two end
    // states add up to this.
    EXPECT_EQ(value(R"(vantrel_shutdown_requests_total{state="requested"})"), 2);
    EXPECT_EQ(value(R"(vantrel_shutdown_requests_total{state="executed"})"), 1);
    EXPECT_EQ(value(R"(vantrel_shutdown_requests_total{state="cancelled"})"), 1);
    EXPECT_GE(value(R"(vantrel_rate_limited_total{limit="requests"})"), 1);
    EXPECT_EQ(value("vantrel_store_errors_total"), 0);
    EXPECT_EQ(value("vantrel_clients_online"), 1);
    EXPECT_EQ(value("vantrel_sessions_live"), 1);
    EXPECT_GE(value("vantrel_http_connections_open"), 1);  // this scrape's
    // Every answered request is in the histogram once: its count is the requests' sum.
    double answered = 0;
    // Sums over every route and status class. The +Inf bucket holds all observations, so it must
    // equal the histogram's count as well.
    for (const auto& [series, count] : values)
        if (series.starts_with("vantrel_http_requests_total{")) answered += count;
    EXPECT_EQ(value("vantrel_http_request_duration_seconds_count"), answered);
    EXPECT_EQ(value(R"(vantrel_http_request_duration_seconds_bucket{le="+Inf"})"), answered);

    for (const std::string& secret : {token, code, manager, std::string("하늘별"), std::string("박매니저")})
        EXPECT_EQ(scraped.text.find(secret), std::string::npos) << "the metrics hold " << secret;

    const auto text_file = dir.path() / "metrics.txt";
    testing::write_file(text_file, scraped.text);
    // promtool reads the metrics from standard input, which is why the scrape goes through a file.
    const Ran checked = run({*tool, "check", "metrics"}, text_file);
    EXPECT_EQ(checked.exit, 0) << checked.output;
    // run() joins standard output and errors, so an empty text means promtool had no remark at
    // all, not only a good exit code.
    EXPECT_EQ(checked.output, "") << "promtool's lint found something";

    // The listener serves /metrics alone.
    EXPECT_EQ(call(scrape_port, "GET", "/").status, 404);
    EXPECT_EQ(call(scrape_port, "GET", "/healthz").status, 404);
    EXPECT_EQ(call(scrape_port, "POST", "/metrics").status, 405);
    // Read as raw bytes up to the close, so that anything after the headers would be seen. The
    // blank line must be the last thing sent.
    RawClient head("127.0.0.1", scrape_port);
    ASSERT_TRUE(head.send("HEAD /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    const auto answer = head.read_until_closed();
    ASSERT_TRUE(answer.closed);
    EXPECT_TRUE(answer.bytes.starts_with("HTTP/1.1 200 ")) << answer.bytes;
    EXPECT_TRUE(answer.bytes.ends_with("\r\n\r\n")) << "a body after HEAD: " << answer.bytes;
}

TEST(Metrics, NoListenerUnlessAskedAndABusyAddressStopsTheStart) {
    TempDir dir;
    {
        ServiceProcess service({"--listen", "127.0.0.1:0", "--data", dir.str()});
        ASSERT_NE(service.wait_listening(), 0) << service.log();
        EXPECT_EQ(service.log().find("metrics at"), std::string::npos) << service.log();
    }
    // Each service gets a data folder of its own, so the second can clash with the first only over
    // the metrics address. The first stays alive to the end of the test and keeps the port taken.
    ServiceProcess first({"--listen", "127.0.0.1:0", "--data", (dir.path() / "a").string(), "--metrics-listen",
                          "127.0.0.1:0"});
    ASSERT_NE(first.wait_listening(), 0) << first.log();
    const auto taken = metrics_port(first);
    ASSERT_NE(taken, 0);
    ServiceProcess second({"--listen", "127.0.0.1:0", "--data", (dir.path() / "b").string(), "--metrics-listen",
                           "127.0.0.1:" + std::to_string(taken)});
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.log().find("--metrics-listen: cannot listen on 127.0.0.1:" + std::to_string(taken)),
              std::string::npos)
        << second.log();
}

// The rules an operator loads, as Prometheus' checker and its rule unit tests read them; and
// the operator's guide shows the same text.
TEST(Metrics, AlertRulesPassPromtoolAndTheGuideShowsThem) {
    REQUIRE_PROMTOOL(tool);
    const auto rules = kServerDir / "packaging" / "vantrel-alerts.yml";
    const Ran checked = run({*tool, "check", "rules", rules.string()});
    EXPECT_EQ(checked.exit, 0) << checked.output;
    // The count is part of the check: adding or removing a rule means changing the number here
    // too.
    EXPECT_NE(checked.output.find("SUCCESS: 3 rules found"), std::string::npos) << checked.output;

    const auto tests = kServerDir / "tests" / "alerts";
    // Runs in the tests' folder because the file is given by its bare name.
    const Ran tested = run({*tool, "test", "rules", "vantrel-alerts-test.yml"}, "/dev/null", tests);
    EXPECT_EQ(tested.exit, 0) << tested.output;

    const std::string text = read_text(rules);
    const std::string guide = read_text(kServerDir / ".." / "docs" / "service.md");
    // Drops what stands before "groups:", so the file's head need not be in the guide. Without
    // that word, substr would throw and fail the test.
    const std::string shown = text.substr(text.find("groups:"));
    // An exact search, spaces and line breaks included: an edit to the rules has to be made in the
    // guide in the same form.
    EXPECT_NE(guide.find(shown), std::string::npos)
        << "docs/service.md must show server/packaging/vantrel-alerts.yml from 'groups:' on, as it is";
}

}  // namespace
}  // namespace vantrel::service
