// SPDX-License-Identifier: Apache-2.0
// Two service binaries on one PostgreSQL database, as behind a load balancer: what one
// instance takes, the other hands out, and each rule holds across both.
#include "api/json_body.h"
#include "core/secrets.h"
#include "support/pg_cluster.h"
#include "support/raw_client.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

namespace vantrel::service {
namespace {

using testing::PgCluster;
using testing::ServiceProcess;
using testing::TempDir;
using test_support::RawClient;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
    int status = 0;
    Json body;
    std::string retry_after;
};

Reply call(std::uint16_t port, const std::string& method, const std::string& target, const Json* body = nullptr,
           const Headers& headers = {}) {
    RawClient client("127.0.0.1", port, RawClient::Timeout(10'000));
    const std::string text = body ? dump(*body) : std::string();
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n";
    EXPECT_TRUE(client.send(head + text));
    const auto response = client.read_response(RawClient::Timeout(15'000));
    if (!response) return {};
    Reply reply{response->status, Json::parse(response->body, nullptr, false), {}};
    if (const std::string* wait = response->header("retry-after")) reply.retry_after = *wait;
    return reply;
}
Reply post(std::uint16_t port, const std::string& path, const Json& body, const Headers& headers = {}) {
    return call(port, "POST", path, &body, headers);
}
Reply get(std::uint16_t port, const std::string& target, const Headers& headers = {}) {
    return call(port, "GET", target, nullptr, headers);
}
Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

class TwoInstances : public ::testing::Test {
protected:
    TwoInstances() { load_or_create_code_key(key_file_); }
    ~TwoInstances() override {
        try {
            PgCluster::shared().drop_database(url_);
        } catch (const std::exception&) {
        }
    }

    // An instance on the shared database, with the shared key; the URL (and so the password)
    // in its environment, as an operator's settings file gives it.
    std::unique_ptr<ServiceProcess> start(const TempDir& data, std::vector<std::string> more = {},
                                          const std::string& url = {}, const std::string& key_file = {}) {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--data", data.str(), "--code-key-file",
                                         key_file.empty() ? key_file_ : key_file};
        args.insert(args.end(), more.begin(), more.end());
        return std::make_unique<ServiceProcess>(args,
                                                std::vector<std::string>{"VANTREL_DATABASE=" + (url.empty() ? url_ : url)});
    }

    // Both, started together: the first start on a new database migrates it once.
    void start_both(std::vector<std::string> more = {}) {
        a_ = start(data_a_, more);
        b_ = start(data_b_, more);
        port_a_ = a_->wait_listening();
        port_b_ = b_->wait_listening();
        ASSERT_NE(port_a_, 0) << a_->log();
        ASSERT_NE(port_b_, 0) << b_->log();
    }

    // A session created through `port`, allowing shutdowns; its token and code.
    std::pair<std::string, std::string> create(std::uint16_t port) {
        const Reply created = post(port, "/shutdown/session/create", {{"streamer_name", "하늘"}, {"shutdown_delay_sec", 20}});
        EXPECT_EQ(created.status, 200);
        const std::string token = created.body.value("streamer_token", "");
        EXPECT_EQ(post(port, "/shutdown/session/toggle", {{"streamer_token", token}, {"allow_shutdown", true}}).status, 200);
        return {token, created.body.value("manager_code", "")};
    }

    void expect_no_secret_in_logs(const std::vector<std::string>& secrets) {
        for (const auto* service : {a_.get(), b_.get()}) {
            const std::string log = service->log();
            EXPECT_EQ(log.find(PgCluster::shared().password()), std::string::npos) << "the database password in the log";
            for (const std::string& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos) << "a secret in the log";
        }
    }

    TempDir keys_, data_a_, data_b_;
    std::string key_file_ = (keys_.path() / "code.key").string();
    std::string url_ = PgCluster::shared().create_database();
    std::unique_ptr<ServiceProcess> a_, b_;
    std::uint16_t port_a_ = 0, port_b_ = 0;
};

TEST_F(TwoInstances, RequestThroughOneReachesTheClientPollingTheOther) {
    start_both();
    const auto [token, code] = create(port_b_);
    const Reply joined = post(port_a_, "/api/manager/join", {{"manager_code", code}, {"manager_name", "김매니저"}});
    ASSERT_EQ(joined.status, 200) << joined.body.dump();
    const std::string manager = joined.body["manager_token"];

    const Reply asked = post(port_a_, "/api/manager/shutdown", Json::object(), bearer(manager));
    ASSERT_EQ(asked.status, 202);
    const Reply status = get(port_b_, "/shutdown/session/status?streamer_token=" + token);
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(status.body["shutdown_requested"], true);
    EXPECT_EQ(status.body["shutdown_request_id"], asked.body["request"]["id"]);
    EXPECT_EQ(status.body["request_actor"], "김매니저");
    EXPECT_EQ(get(port_a_, "/api/manager/session", bearer(manager)).body["request"]["state"], "delivered");

    const Reply consumed = post(port_b_, "/shutdown/consume",
                                {{"streamer_token", token}, {"request_id", status.body["shutdown_request_id"]}, {"result", "executed"}});
    EXPECT_EQ(consumed.status, 200);
    EXPECT_EQ(get(port_a_, "/api/manager/session", bearer(manager)).body["request"]["state"], "executed");
    EXPECT_EQ(get(port_b_, "/shutdown/session/status?streamer_token=" + token).body["shutdown_requested"], false);

    // The client polls B only; A learns it is online from what B writes every few seconds.
    bool online = false;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !online && std::chrono::steady_clock::now() < until;) {
        get(port_b_, "/shutdown/session/status?streamer_token=" + token);
        online = get(port_a_, "/api/manager/session", bearer(manager)).body["client_online"] == true;
        if (!online) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(online) << "A never saw the client that polls B";

    for (auto* service : {a_.get(), b_.get()}) {
        service->signal(SIGTERM);
        EXPECT_EQ(service->wait_exit(), 0) << service->log();
    }
    expect_no_secret_in_logs({token, code, manager});
}

TEST_F(TwoInstances, AConsumeSentToBothAtOnceIsTakenOnce) {
    start_both();
    const auto [token, code] = create(port_a_);
    const Reply joined = post(port_b_, "/api/manager/join", {{"manager_code", code}, {"manager_name", "매니저"}});
    ASSERT_EQ(joined.status, 200);
    const std::string manager = joined.body["manager_token"];

    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(post(round % 2 ? port_a_ : port_b_, "/api/manager/shutdown", Json::object(), bearer(manager)).status, 202);
        const Reply status = get(round % 2 ? port_b_ : port_a_, "/shutdown/session/status?streamer_token=" + token);
        ASSERT_EQ(status.body["shutdown_requested"], true);
        const Json report = {{"streamer_token", token}, {"request_id", status.body["shutdown_request_id"]},
                             {"result", "executed"}};
        std::latch go(2);
        int answers[2] = {0, 0};
        auto consume = [&](int which) {
            go.arrive_and_wait();
            answers[which] = post(which ? port_b_ : port_a_, "/shutdown/consume", report).status;
        };
        std::thread first(consume, 0), second(consume, 1);
        first.join();
        second.join();
        std::sort(std::begin(answers), std::end(answers));
        EXPECT_EQ(answers[0], 200);
        EXPECT_EQ(answers[1], 409);
    }
}

// Wrong codes sent to either instance take from one budget: 30 in all, not 30 each.
TEST_F(TwoInstances, WrongCodesTakeFromOneBudget) {
    start_both({"--trusted-proxy", "127.0.0.1"});
    const auto [token, code] = create(port_a_);
    auto join = [&](std::uint16_t port, const std::string& typed, int address) {
        return post(port, "/api/manager/join", {{"manager_code", typed}, {"manager_name", "손님"}},
                    {{"X-Forwarded-For", "198.51.100." + std::to_string(address)}});
    };
    for (int i = 0; i < 30; ++i) ASSERT_EQ(join(i % 2 ? port_b_ : port_a_, "22222-22222", i).status, 403) << i;
    for (const std::uint16_t port : {port_a_, port_b_}) {
        const Reply refused = join(port, "22222-22222", 100 + port % 100);
        EXPECT_EQ(refused.status, 429);
        EXPECT_FALSE(refused.retry_after.empty());
    }
    // While it is empty, a manager with the right code waits too, on either instance.
    EXPECT_EQ(join(port_b_, code, 200).status, 429);
    EXPECT_EQ(get(port_a_, "/shutdown/session/status?streamer_token=" + token).status, 200) << "the client is never held up";
}

// A code that was right but is spent costs nothing of the shared budget, on either instance:
// managers who type one code at the same moment get one 200 and 409s, the one who retypes it
// later a 409, and the budget still takes all its wrong codes afterwards.
TEST_F(TwoInstances, SpentCodesAreToldApartAndNotChargedToTheBudget) {
    start_both({"--trusted-proxy", "127.0.0.1"});
    const auto [token, code] = create(port_a_);
    auto join = [&](std::uint16_t port, const std::string& typed, int address) {
        return post(port, "/api/manager/join", {{"manager_code", typed}, {"manager_name", "손님"}},
                    {{"X-Forwarded-For", "198.51.100." + std::to_string(address)}});
    };
    constexpr int kManagers = 10;
    std::vector<Reply> replies(kManagers);
    std::latch go(kManagers);
    std::vector<std::thread> managers;
    for (int i = 0; i < kManagers; ++i)
        managers.emplace_back([&, i] {
            go.arrive_and_wait();
            replies[i] = join(i % 2 ? port_b_ : port_a_, code, i);
        });
    for (auto& manager : managers) manager.join();
    int admitted = 0;
    for (const Reply& reply : replies) {
        if (reply.status == 200) {
            ++admitted;
            continue;
        }
        EXPECT_EQ(reply.status, 409);
        EXPECT_TRUE(reply.body.value("detail", "").starts_with("이미 사용된 코드입니다")) << dump(reply.body);
    }
    EXPECT_EQ(admitted, 1);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(join(i % 2 ? port_b_ : port_a_, code, 20 + i).status, 409) << i;
    // The whole budget is still there: thirty wrong codes, then the limit.
    for (int i = 0; i < 30; ++i) ASSERT_EQ(join(i % 2 ? port_b_ : port_a_, "22222-22222", 100 + i).status, 403) << i;
    EXPECT_EQ(join(port_a_, "22222-22222", 200).status, 429);
    expect_no_secret_in_logs({token, code});
}

// An instance with another code key, or a login the database refuses, does not start; it
// says why and shows no password.
TEST_F(TwoInstances, RefusesAnotherCodeKeyAndABadLogin) {
    a_ = start(data_a_);
    port_a_ = a_->wait_listening();
    ASSERT_NE(port_a_, 0) << a_->log();

    TempDir other_keys;
    const std::string other_key = (other_keys.path() / "code.key").string();
    load_or_create_code_key(other_key);
    const std::string missing_key = (other_keys.path() / "none" / "code.key").string();
    const std::string wrong_password = "NotThePassword77";
    struct Case {
        const char* name;
        std::string url;
        std::string key_file;
        const char* says;
    };
    const Case cases[] = {
        {"another key", url_, other_key, "is not the key this database is used with"},
        {"no key at all", url_, missing_key, "is not the key this database is used with"},
        {"wrong password", PgCluster::shared().url(PgCluster::database_of(url_), "", wrong_password), key_file_,
         "password authentication failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = start(data_b_, {}, c.url, c.key_file);
        EXPECT_EQ(refused->wait_exit(), 1);
        const std::string log = refused->log();
        EXPECT_NE(log.find(c.says), std::string::npos) << log;
        EXPECT_EQ(log.find(PgCluster::shared().password()), std::string::npos) << log;
        EXPECT_EQ(log.find(wrong_password), std::string::npos) << log;
    }
    EXPECT_FALSE(std::filesystem::exists(missing_key)) << "a key that would not do was left behind";
    EXPECT_EQ(get(port_a_, "/healthz").status, 200);
}

// The password in a file of its own (libpq's passfile, as the guide sets it up), not in the
// URL: the settings file can then be readable by all.
TEST_F(TwoInstances, TakesThePasswordFromAPasswordFile) {
    const std::filesystem::path passfile = keys_.path() / "pgpass";
    std::ofstream(passfile) << "*:*:*:*:" << PgCluster::shared().password() << "\n";
    std::filesystem::permissions(passfile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::string url = url_;
    url.erase(url.find(':', std::string("postgresql://").size()), PgCluster::shared().password().size() + 1);
    ASSERT_EQ(url.find(PgCluster::shared().password()), std::string::npos);
    a_ = start(data_a_, {}, url + "&passfile=" + passfile.string());
    ASSERT_NE(a_->wait_listening(), 0) << a_->log();
}

TEST(ServiceSettings, DatabaseSettingsAreCheckedWithoutShowingThePassword) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char* says;
    };
    const Case cases[] = {
        {{"--database", "mysql://u:hunter2@localhost/x"}, {}, "--database expects a postgresql://"},
        {{}, {"VANTREL_DATABASE=postgresql//u:hunter2@localhost/x"}, "VANTREL_DATABASE expects"},
        {{"--databse=postgresql://u:hunter2@localhost/x"}, {}, "unknown argument: --databse "},
        {{"--database-pool", "4"}, {}, "--database-pool is for --database"},
        {{"--database-pool", "0", "--database", "postgresql://u:hunter2@localhost/x"}, {}, "from 1 to 64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        ServiceProcess service(c.args, c.env);
        EXPECT_EQ(service.wait_exit(), 2);
        EXPECT_NE(service.log().find(c.says), std::string::npos) << service.log();
        EXPECT_EQ(service.log().find("hunter2"), std::string::npos) << service.log();
    }
}

// A database host that stops answering (the server and every backend stopped, their
// connections left open, nothing refused): what needs the database answers 503 within a few
// seconds, what does not still answers, and SIGTERM still stops the service promptly.
TEST_F(TwoInstances, AFrozenDatabaseTurnsInto503sWithinSeconds) {
    a_ = start(data_a_);
    port_a_ = a_->wait_listening();
    ASSERT_NE(port_a_, 0) << a_->log();
    const auto [token, code] = create(port_a_);
    ASSERT_EQ(get(port_a_, "/healthz").status, 200);
    const std::string poll = "/shutdown/session/status?streamer_token=" + token;
    using Clock = std::chrono::steady_clock;
    // The status and how long it took, in seconds.
    auto timed_get = [&](const std::string& target) {
        const auto start = Clock::now();
        const int status = get(port_a_, target).status;
        return std::pair{status, std::chrono::duration<double>(Clock::now() - start).count()};
    };
    {
        const auto frozen = PgCluster::shared().freeze();
        struct Probe {
            std::string target;
            int status;
        };
        // All at once, as the loops meet them.
        const Probe probes[] = {{poll, 503}, {poll, 503}, {poll, 503}, {"/", 200}, {"/healthz", 503}};
        std::vector<std::future<std::pair<int, double>>> replies;
        for (const Probe& probe : probes)
            replies.push_back(std::async(std::launch::async, timed_get, probe.target));
        for (std::size_t i = 0; i < std::size(probes); ++i) {
            SCOPED_TRACE(probes[i].target.substr(0, 24));
            const auto [status, seconds] = replies[i].get();
            EXPECT_EQ(status, probes[i].status);
            EXPECT_LT(seconds, 6.0);
        }
        // Known to be down, the database costs a request nothing for a while.
        const auto [status, seconds] = timed_get(poll);
        EXPECT_EQ(status, 503);
        EXPECT_LT(seconds, 1.5);

        auto in_flight = std::async(std::launch::async, timed_get, poll);
        a_->signal(SIGTERM);
        EXPECT_NE(a_->wait_exit(std::chrono::seconds(8)), -1) << "SIGTERM waited for the database";
        in_flight.wait();
    }
    EXPECT_EQ(a_->log().find(PgCluster::shared().password()), std::string::npos);
}

}  // namespace
}  // namespace vantrel::service
