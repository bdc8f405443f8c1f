// SPDX-License-Identifier: Apache-2.0
// Health as a load balancer, a monitor and an operator see it: store calls that fail, a
// damaged database file, a full disk, a database out of reach; and the page's own join
// behind a reverse proxy that rewrites Host.
#include "api/disk_space.h"
#include "api/json_body.h"
#include "api/service_api.h"
#include "api/store_health.h"
#include "config/settings.h"
#include "storage/postgres_store.h"
#include "storage/sqlite_store.h"
#include "support/failing_store.h"
#include "support/pg_cluster.h"
#include "support/raw_client.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace vantrel::service {
namespace {

using testing::ServiceProcess;
using testing::TempDir;
using test_support::RawClient;

HttpResponse send(ServiceApi& api, const std::string& method, const std::string& target, const std::string& body = {}) {
    HttpRequest request;
    request.method = method;
    request.target = target;
    const auto question = target.find('?');
    request.path = target.substr(0, question);
    if (question != std::string::npos) request.query = target.substr(question + 1);
    request.body = body;
    request.peer = "192.0.2.1";
    return api.handle(request);
}

std::string create_body() { return dump(Json{{"streamer_name", "하늘토끼"}, {"shutdown_delay_sec", 20}}); }

TEST(StoreHealth, EachCauseIsLoggedOnceAMinuteWithTheCountOfTheRest) {
    std::vector<std::string> lines;
    StoreHealth::Settings settings;
    settings.log = [&](const std::string& line) { lines.push_back(line); };
    StoreHealth health(settings);
    const std::string full = "session store: cannot store a session: database or disk is full";
    for (int i = 0; i < 100; ++i) health.failed(full, i * 500);
    health.failed("session store: cannot read a session: disk I/O error", 1000);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "store call failed: " + full);
    health.failed(full, 60'000);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "store call failed: " + full + " (and 99 more times since the last line)");
    // A cause that carries something variable cannot grow the log or the memory without end.
    for (int i = 0; i < 10'000; ++i) health.failed("cannot reach 10.0.0." + std::to_string(i), 61'000);
    EXPECT_LE(lines.size(), 3u + 64u);
}

// A store whose calls fail: /healthz fails with them, stays failing after the store answers
// again until a write goes through (reads alone prove nothing of a full disk), and the log
// has the cause once, never a token.
TEST(StoreHealth, FailedCallsFailHealthUntilAWriteGoesThrough) {
    TempDir dir;
    SqliteStore real(dir.str());
    testing::FailingStore store(real);
    Millis now = 1'800'000'000'000;
    SessionService sessions(store, [&] { return now; }, ServiceSettings{},
                            load_or_create_code_key(dir.str() + "/code.key"));
    std::vector<std::string> lines;
    ApiSettings settings;
    settings.store_health.log = [&](const std::string& line) { lines.push_back(line); };
    ServiceApi api(sessions, store, [&] { return now; }, settings);
    auto health = [&] {
        const HttpResponse response = send(api, "GET", "/healthz");
        return std::make_pair(response.status, Json::parse(response.body, nullptr, false).value("reason", ""));
    };
    const Json created = Json::parse(send(api, "POST", "/shutdown/session/create", create_body()).body);
    const std::string token = created.value("streamer_token", "");
    const std::string toggle = dump(Json{{"streamer_token", token}, {"allow_shutdown", true}});
    EXPECT_EQ(health(), std::make_pair(200, std::string()));

    store.fail_updates = true;
    EXPECT_EQ(send(api, "POST", "/shutdown/session/toggle", toggle).status, 503);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(send(api, "POST", "/shutdown/session/create", create_body()).status, 503);
    EXPECT_EQ(health(), std::make_pair(503, std::string("the database does not answer or is damaged")));
    EXPECT_EQ(send(api, "HEAD", "/healthz").status, 503);

    store.fail_updates = false;
    EXPECT_EQ(health(), std::make_pair(503, std::string("the last write to the database failed")));
    EXPECT_EQ(send(api, "GET", "/nowhere").status, 404);
    EXPECT_EQ(health().first, 503);
    EXPECT_EQ(send(api, "POST", "/shutdown/session/toggle", toggle).status, 200);
    EXPECT_EQ(health(), std::make_pair(200, std::string()));

    // With no write to prove it (a balancer took the service out of rotation), the memory
    // of a failure ends after a minute without another.
    store.fail_updates = true;
    EXPECT_EQ(send(api, "POST", "/shutdown/session/toggle", toggle).status, 503);
    store.fail_updates = false;
    EXPECT_EQ(health().first, 503);
    now += 60'000;
    EXPECT_EQ(health().first, 200);

    // A minute on, the same cause is logged again with the count of those in between.
    store.fail_updates = true;
    EXPECT_EQ(send(api, "POST", "/shutdown/session/toggle", toggle).status, 503);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "store call failed: database unreachable (test)");
    EXPECT_EQ(lines[1], "store call failed: database unreachable (test) (and 6 more times since the last line)");
    for (const std::string& line : lines) EXPECT_EQ(line.find(token), std::string::npos);
}

// A small file system of its own, unmounted however the test ends.
class SmallDisk {
public:
    SmallDisk(const std::filesystem::path& at, const char* size) : path_(at) {
        std::filesystem::create_directories(at);
        const std::string options = std::string("size=") + size + ",mode=0700";
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            error_ = std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

    // Writes a file until the disk is full.
    void fill() {
        std::ofstream file(path_ / "filler", std::ios::binary);
        const std::string block(64 * 1024, 'x');
        while (file.write(block.data(), static_cast<std::streamsize>(block.size())) && file.flush()) {
        }
        file.close();
        // What a partly written block left: filled byte by byte.
        const int fd = ::open((path_ / "filler").c_str(), O_WRONLY | O_APPEND);
        while (fd >= 0 && ::write(fd, "x", 1) == 1) {
        }
        if (fd >= 0) ::close(fd);
    }
    void free_space() { std::filesystem::remove(path_ / "filler"); }

private:
    std::filesystem::path path_;
    bool mounted_ = false;
    std::string error_;
};

// A real full disk under a real SQLite store: below the floor creates are refused while
// polls go on; with no floor, writes themselves fail, /healthz says so, and both recover
// once space is freed.
TEST(StoreHealth, AFullDiskFailsCreatesAndHealthUntilSpaceIsFreed) {
    TempDir dir;
    const std::filesystem::path mount_point = dir.path() / "disk";
    std::optional<SmallDisk> disk;
    disk.emplace(mount_point, "4m");
    if (!disk->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk->error();
    {
        const std::string data = (mount_point / "data").string();
        SqliteStore store(data);
        Millis now = 1'800'000'000'000;
        SessionService sessions(store, [&] { return now; }, ServiceSettings{},
                                load_or_create_code_key(data + "/code.key"));
        std::vector<std::string> lines;
        ApiSettings settings;
        settings.store_health.log = [&](const std::string& line) { lines.push_back(line); };
        settings.store_health.free_disk_bytes = [data] { return free_disk_bytes(data); };
        settings.store_health.min_free_disk_bytes = 512 * 1024;
        ServiceApi with_floor(sessions, store, [&] { return now; }, settings);
        settings.store_health.min_free_disk_bytes = 0;
        ServiceApi without_floor(sessions, store, [&] { return now; }, settings);

        const HttpResponse created = send(with_floor, "POST", "/shutdown/session/create", create_body());
        ASSERT_EQ(created.status, 200);
        const std::string token = Json::parse(created.body).value("streamer_token", "");
        EXPECT_EQ(send(with_floor, "GET", "/healthz").status, 200);

        disk->fill();
        now += 5000;
        EXPECT_EQ(send(with_floor, "POST", "/shutdown/session/create", create_body()).status, 507);
        EXPECT_EQ(send(with_floor, "GET", "/healthz").status, 503);
        EXPECT_EQ(send(with_floor, "GET", "/shutdown/session/status?streamer_token=" + token).status, 200);

        // Without the floor the writes run into the full disk themselves.
        int refused = 0;
        for (int i = 0; i < 2000 && !refused; ++i)
            refused += send(without_floor, "POST", "/shutdown/session/create", create_body()).status == 503;
        EXPECT_EQ(refused, 1);
        const HttpResponse failing = send(without_floor, "GET", "/healthz");
        EXPECT_EQ(failing.status, 503);
        EXPECT_EQ(Json::parse(failing.body).value("status", ""), "failing");
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines[0].find("store call failed: "), std::string::npos) << lines[0];

        disk->free_space();
        now += 5000;
        EXPECT_EQ(send(without_floor, "POST", "/shutdown/session/create", create_body()).status, 200);
        EXPECT_EQ(send(without_floor, "GET", "/healthz").status, 200);
        EXPECT_EQ(send(with_floor, "GET", "/healthz").status, 200);
        EXPECT_EQ(send(with_floor, "POST", "/shutdown/session/create", create_body()).status, 200);
    }
}

// The reply's status line and body, over one connection that the service then closes.
std::pair<int, std::string> fetch(std::uint16_t port, const std::string& method, const std::string& path) {
    RawClient client("127.0.0.1", port);
    if (!client.send(method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) return {0, {}};
    const RawClient::Rest rest = client.read_until_closed(std::chrono::seconds(5));
    if (!rest.closed || rest.bytes.size() < 12) return {0, rest.bytes};
    const auto body = rest.bytes.find("\r\n\r\n");
    return {std::stoi(rest.bytes.substr(9, 3)), body == std::string::npos ? "" : rest.bytes.substr(body + 4)};
}

// Random bytes written into the pages of the tables and indexes while the service is
// stopped: it starts, names the file in its log, and /healthz fails on GET and HEAD.
TEST(StoreHealth, ADamagedDatabaseIsNamedAtStartAndFailsHealth) {
    TempDir dir;
    const std::vector<std::string> args{"--listen", "127.0.0.1:0", "--data", dir.str()};
    {
        ServiceProcess service(args);
        const auto port = service.wait_listening();
        ASSERT_NE(port, 0) << service.log();
        for (int i = 0; i < 30; ++i) {
            RawClient client("127.0.0.1", port);
            const std::string body = create_body();
            ASSERT_TRUE(client.send("POST /shutdown/session/create HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body));
            const auto response = client.read_response();
            ASSERT_TRUE(response && response->status == 200);
        }
        EXPECT_EQ(fetch(port, "GET", "/healthz").first, 200);
        service.signal(SIGTERM);
        ASSERT_EQ(service.wait_exit(), 0) << service.log();
    }

    const std::filesystem::path file = dir.path() / "sessions.db";
    std::vector<std::int64_t> pages;
    int page_size = 0;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE rootpage > 1", -1, &stmt, nullptr),
                  SQLITE_OK);
        while (sqlite3_step(stmt) == SQLITE_ROW) pages.push_back(sqlite3_column_int64(stmt, 0));
        sqlite3_finalize(stmt);
        ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &stmt, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
        page_size = sqlite3_column_int(stmt, 0);
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }
    ASSERT_FALSE(pages.empty());
    ASSERT_FALSE(std::filesystem::exists(dir.path() / "sessions.db-wal") &&
                 std::filesystem::file_size(dir.path() / "sessions.db-wal") > 0)
        << "the pages must be in the file itself";
    {
        std::fstream db(file, std::ios::in | std::ios::out | std::ios::binary);
        std::mt19937 random(7);
        for (const std::int64_t page : pages) {
            std::string noise(static_cast<std::size_t>(page_size), '\0');
            for (char& c : noise) c = static_cast<char>(random());
            db.seekp((page - 1) * page_size);
            db.write(noise.data(), static_cast<std::streamsize>(noise.size()));
        }
        ASSERT_TRUE(db.good());
    }

    ServiceProcess service(args);
    const auto port = service.wait_listening();
    ASSERT_NE(port, 0) << service.log();
    const std::string log = service.log();
    EXPECT_NE(log.find("the database " + file.string() + " failed its integrity check"), std::string::npos) << log;
    const auto [status, body] = fetch(port, "GET", "/healthz");
    EXPECT_EQ(status, 503);
    EXPECT_EQ(Json::parse(body, nullptr, false).value("status", ""), "failing") << body;
    const auto head = fetch(port, "HEAD", "/healthz");
    EXPECT_EQ(head.first, 503);
    EXPECT_EQ(head.second, "");
}

// PostgreSQL out of reach and back: /healthz follows it.
TEST(StoreHealth, PostgresOutOfReachFailsHealthAndItRecovers) {
    testing::PgCluster& cluster = testing::PgCluster::shared();
    const std::string url = cluster.create_database();
    {
        PostgresStore store({url, 2});
        Millis now = 1'800'000'000'000;
        SessionService sessions(store, [&] { return now; }, ServiceSettings{}, CodeKey{});
        ServiceApi api(sessions, store, [&] { return now; }, ApiSettings{});
        EXPECT_EQ(send(api, "GET", "/healthz").status, 200);

        testing::PgConnection admin(cluster.url("postgres"));
        const std::string name = testing::PgCluster::database_of(url);
        admin.exec("ALTER DATABASE " + name + " ALLOW_CONNECTIONS false");
        admin.query("SELECT count(pg_terminate_backend(pid, 5000)) FROM pg_stat_activity WHERE datname = '" + name +
                    "'");
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(send(api, "GET", "/healthz").status, 503);
        EXPECT_EQ(send(api, "HEAD", "/healthz").status, 503);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
        admin.exec("ALTER DATABASE " + name + " ALLOW_CONNECTIONS true");
        EXPECT_EQ(send(api, "GET", "/healthz").status, 200);
    }
    cluster.drop_database(url);
}

TEST(DiskFloorAndCreateSettings, AreReadFromFlagsAndTheEnvironmentWithinTheirRanges) {
    struct Case {
        std::vector<const char*> args;
        std::optional<std::string> floor_env;
        int floor = 0, creates = 0;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {{}, std::nullopt, 256, 120, ""},
        {{"--min-free-disk-mb", "0", "--creates-per-address=0"}, std::nullopt, 0, 0, ""},
        {{"--creates-per-address", "500"}, "1024", 1024, 500, ""},
        {{"--min-free-disk-mb", "64"}, "1024", 64, 120, ""},  // a flag wins
        {{"--min-free-disk-mb", "-1"}, std::nullopt, 0, 0, "--min-free-disk-mb expects megabytes"},
        {{"--creates-per-address", "many"}, std::nullopt, 0, 0, "--creates-per-address expects sessions an hour"},
        {{}, "1e3", 0, 0, "VANTREL_MIN_FREE_DISK_MB expects megabytes"},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"vantrel-session-service"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
        const auto parsed = parse_settings(static_cast<int>(argv.size()), argv.data(),
                                           [&](const char* name) -> std::optional<std::string> {
                                               if (std::string_view(name) == "VANTREL_MIN_FREE_DISK_MB")
                                                   return c.floor_env;
                                               return std::nullopt;
                                           });
        if (!c.error.empty()) {
            ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
            EXPECT_TRUE(std::get<std::string>(parsed).starts_with(c.error)) << std::get<std::string>(parsed);
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<Settings>(parsed)) << std::get<std::string>(parsed);
        EXPECT_EQ(std::get<Settings>(parsed).min_free_disk_mb, c.floor);
        EXPECT_EQ(std::get<Settings>(parsed).creates_per_address, c.creates);
    }
}

// ---- behind a reverse proxy -----------------------------------------------------------------

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
    }
    return {};
}

// Caddy with this configuration, in a process of its own; its output in a file.
class Caddy {
public:
    Caddy(const std::string& program, const std::filesystem::path& home, const std::string& caddyfile)
        : log_(home / "caddy.log") {
        const std::filesystem::path config = home / "Caddyfile";
        std::ofstream(config) << caddyfile;
        const std::string home_env = "HOME=" + home.string(), config_env = "XDG_CONFIG_HOME=" + home.string(),
                          data_env = "XDG_DATA_HOME=" + home.string();
        pid_ = fork();
        if (pid_ == 0) {
            const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            const char* argv[] = {program.c_str(), "run",       "--config", config.c_str(),
                                  "--adapter",     "caddyfile", nullptr};
            const char* envp[] = {home_env.c_str(), config_env.c_str(), data_env.c_str(), nullptr};
            execve(program.c_str(), const_cast<char* const*>(argv), const_cast<char* const*>(envp));
            _exit(127);
        }
    }
    ~Caddy() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 500 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (::kill(pid_, 0) == 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Caddy(const Caddy&) = delete;
    Caddy& operator=(const Caddy&) = delete;

    // Whether it accepts connections on `port` before the deadline.
    bool wait_listening(std::uint16_t port) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            try {
                RawClient probe("127.0.0.1", port);
                return true;
            } catch (const std::exception&) {
            }
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::string log() const {
        std::ifstream file(log_);
        return {std::istreambuf_iterator<char>(file), {}};
    }

private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
};

// The manager's page reached at the public URL through a proxy that sends the service a Host
// of its own and no X-Forwarded-Proto: the page's cookie join and the request it then makes
// go through, with exactly the headers a browser sends; another site's Origin does not.
TEST(OriginBehindProxy, ThePagesJoinWorksThroughCaddyWithHostRewritten) {
    const std::string caddy_program = find_program("caddy");
    if (caddy_program.empty()) GTEST_SKIP() << "caddy is not installed here";
    TempDir dir;
    const std::string public_url = "https://vantrel.example.org";
    ServiceProcess service({"--listen", "127.0.0.1:0", "--data", (dir.path() / "data").string(), "--public-url",
                            public_url, "--trusted-proxy", "127.0.0.1"});
    const std::uint16_t port = service.wait_listening();
    ASSERT_NE(port, 0) << service.log();

    const std::uint16_t proxy_port = free_port();
    const std::string caddyfile = "{\n\tadmin off\n\tauto_https off\n}\n"
                                  "http://:" + std::to_string(proxy_port) + " {\n\tbind 127.0.0.1\n"
                                  "\treverse_proxy 127.0.0.1:" + std::to_string(port) + " {\n"
                                  "\t\theader_up Host backend.internal\n"
                                  "\t\theader_up -X-Forwarded-Proto\n\t}\n}\n";
    Caddy caddy(caddy_program, dir.path(), caddyfile);
    ASSERT_TRUE(caddy.wait_listening(proxy_port)) << caddy.log();

    auto through = [&](const std::string& method, const std::string& path, const std::string& body,
                       const std::string& origin, const std::string& cookie = {}) {
        RawClient client("127.0.0.1", proxy_port, std::chrono::seconds(5));
        std::string head = method + " " + path + " HTTP/1.1\r\nHost: vantrel.example.org\r\n";
        if (!origin.empty()) head += "Origin: " + origin + "\r\n";
        if (!cookie.empty()) head += "Cookie: " + cookie + "\r\n";
        head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        EXPECT_TRUE(client.send(head + body));
        auto response = client.read_response(std::chrono::seconds(5));
        return response ? *response : test_support::RawResponse{};
    };

    const auto created = through("POST", "/shutdown/session/create", create_body(), "");
    ASSERT_EQ(created.status, 200) << created.head << caddy.log();
    const Json session = Json::parse(created.body);
    const std::string token = session.value("streamer_token", "");
    ASSERT_EQ(through("POST", "/shutdown/session/toggle",
                      dump(Json{{"streamer_token", token}, {"allow_shutdown", true}}), "")
                  .status,
              200);
    const std::string join = dump(Json{{"manager_code", session.value("manager_code", "")},
                                       {"manager_name", "매니저"},
                                       {"use_cookie", true}});
    EXPECT_EQ(through("POST", "/api/manager/join", join, "https://evil.test").status, 403);
    const auto joined = through("POST", "/api/manager/join", join, public_url);
    ASSERT_EQ(joined.status, 200) << joined.head << joined.body;
    const std::string* set_cookie = joined.header("set-cookie");
    ASSERT_NE(set_cookie, nullptr);
    const std::string cookie = set_cookie->substr(0, set_cookie->find(';'));
    EXPECT_EQ(through("POST", "/api/manager/shutdown", "", "https://evil.test", cookie).status, 403);
    EXPECT_EQ(through("POST", "/api/manager/shutdown", "", public_url, cookie).status, 202);
}

}  // namespace
}  // namespace vantrel::service
