// The service as its operator runs it: the binary, its settings, its signals, its disk.
#include "api/json_body.h"
#include "support/files.h"
#include "support/raw_client.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <thread>

namespace vantrel::service {
namespace {

using testing::ServiceProcess;
using testing::TempDir;
using test_support::RawClient;

struct Reply {
    int status = 0;
    Json body;
};

Reply call(std::uint16_t port, const std::string& method, const std::string& target, const Json* body = nullptr,
           const std::string& bearer = {}) {
    RawClient client("127.0.0.1", port);
    std::string text = body ? dump(*body) : std::string();
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!bearer.empty()) head += "Authorization: Bearer " + bearer + "\r\n";
    head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n";
    EXPECT_TRUE(client.send(head + text));
    const auto response = client.read_response();
    if (!response) return {};
    return {response->status, Json::parse(response->body, nullptr, false)};
}
Reply post(std::uint16_t port, const std::string& path, const Json& body, const std::string& bearer = {}) {
    return call(port, "POST", path, &body, bearer);
}

std::vector<std::string> listen_args(const TempDir& dir) {
    return {"--listen", "127.0.0.1:0", "--data", dir.str()};
}

// A start with these flags and variables, the exit status it must end with, and what its log says.
struct StartCase {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int exit;
    std::string says;
};

TEST(ServiceBinary, AnswersLogsNoSecretAndStopsCleanlyOnSigterm) {
    TempDir dir;
    ServiceProcess service(listen_args(dir));
    const auto port = service.wait_listening();
    ASSERT_NE(port, 0) << service.log();
    EXPECT_EQ(call(port, "GET", "/healthz").status, 200);
    const Reply created = post(port, "/shutdown/session/create", {{"streamer_name", "하늘"}, {"shutdown_delay_sec", 20}});
    ASSERT_EQ(created.status, 200);
    const std::string token = created.body["streamer_token"];
    const std::string code = created.body["manager_code"];
    const Reply status = call(port, "GET", "/shutdown/session/status?streamer_token=" + token);
    EXPECT_EQ(status.status, 200);
    const Reply joined = post(port, "/api/manager/join", {{"manager_code", code}, {"manager_name", "김"}});
    ASSERT_EQ(joined.status, 200);

    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(), 0) << service.log();
    const std::string log = service.log();
    EXPECT_NE(log.find("GET /shutdown/session/status 200"), std::string::npos) << log;
    for (const std::string& secret : {token, code, joined.body["manager_token"].get<std::string>()})
        EXPECT_EQ(log.find(secret), std::string::npos) << "a secret in the log";
}

TEST(ServiceBinary, NothingAnsweredIsLostToKillNine) {
    TempDir dir;
    auto service = std::make_unique<ServiceProcess>(listen_args(dir));
    auto port = service->wait_listening();
    ASSERT_NE(port, 0) << service->log();
    const Reply created = post(port, "/shutdown/session/create", {{"streamer_name", ""}, {"shutdown_delay_sec", 30}});
    const std::string token = created.body["streamer_token"];
    ASSERT_EQ(post(port, "/shutdown/session/toggle", {{"streamer_token", token}, {"allow_shutdown", true}}).status, 200);
    const Reply joined = post(port, "/api/manager/join", {{"manager_code", created.body["manager_code"]},
                                                         {"manager_name", "매니저"}});
    const std::string manager = joined.body["manager_token"];
    const Reply asked = post(port, "/api/manager/shutdown", Json::object(), manager);
    ASSERT_EQ(asked.status, 202);

    service->signal(SIGKILL);
    ASSERT_EQ(service->wait_exit(), 128 + SIGKILL);
    service = std::make_unique<ServiceProcess>(listen_args(dir));
    port = service->wait_listening();
    ASSERT_NE(port, 0) << service->log();

    const Reply status = call(port, "GET", "/shutdown/session/status?streamer_token=" + token);
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(status.body["shutdown_requested"], true);
    EXPECT_EQ(status.body["shutdown_request_id"], asked.body["request"]["id"]);
    EXPECT_EQ(status.body["shutdown_delay_sec"], 30);
    EXPECT_EQ(post(port, "/shutdown/consume", {{"streamer_token", token},
                                              {"request_id", status.body["shutdown_request_id"]},
                                              {"result", "executed"}})
                  .status,
              200);
    EXPECT_EQ(call(port, "GET", "/api/manager/session", nullptr, manager).body["request"]["state"], "executed");
}

TEST(ServiceBinary, ServesTlsAloneWhenGivenACertificate) {
    TempDir dir;
    test_support::TlsCertificate certificate;
    ServiceProcess service({"--listen", "127.0.0.1:0", "--data", dir.str()},
                           {"VANTREL_TLS_CERT=" + certificate.cert_file(), "VANTREL_TLS_KEY=" + certificate.key_file()});
    const auto port = service.wait_listening();
    ASSERT_NE(port, 0) << service.log();
    EXPECT_NE(service.log().find("listening on https://"), std::string::npos);

    RawClient tls("127.0.0.1", port);
    ASSERT_TRUE(tls.start_tls(TLS1_2_VERSION, 0)) << tls.last_error();
    ASSERT_TRUE(tls.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto answer = tls.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);

    RawClient old("127.0.0.1", port);
    EXPECT_FALSE(old.start_tls(TLS1_VERSION, TLS1_1_VERSION));
    RawClient plain("127.0.0.1", port);
    ASSERT_TRUE(plain.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto refused = plain.read_response();
    EXPECT_TRUE(!refused || refused->status != 200);
}

TEST(ServiceBinary, BadSettingsStopItWithAReason) {
    TempDir dir;
    const StartCase cases[] = {
        {{"--help"}, {}, 0, "Usage: vantrel-session-service"},
        {{"--listen", "nowhere"}, {}, 2, "--listen expects HOST:PORT"},
        {{"--listen", "127.0.0.1:70000"}, {}, 2, "port"},
        {{}, {"VANTREL_LISTEN=127.0.0.1"}, 2, "VANTREL_LISTEN"},
        // A host name passed the check once and then failed the start with exit 1 and no
        // setting named.
        {{"--listen", "localhost:8787", "--data", dir.str()}, {}, 2, "--listen expects an IP address as HOST"},
        {{}, {"VANTREL_LISTEN=localhost:0"}, 2, "VANTREL_LISTEN expects an IP address as HOST"},
        {{"--tls-cert", "/x.pem", "--data", dir.str()}, {}, 2, "--tls-cert and --tls-key go together"},
        {{"--trusted-proxy", "10.0.0.0/33"}, {}, 2, "--trusted-proxy"},
        {{"--request-expiry", "0"}, {}, 2, "--request-expiry"},
        {{"--public-url", "vantrel.example.org"}, {}, 2, "--public-url expects an absolute https:// URL"},
        {{}, {"VANTREL_PUBLIC_URL=http://192.0.2.7:8787"}, 2, "VANTREL_PUBLIC_URL may use http:// only for"},
        {{"--frobnicate"}, {}, 2, "unknown argument"},
        {{"--listen", "127.0.0.1:0", "--data", "/proc/vantrel"}, {}, 1, "vantrel-session-service:"},
        {{"--listen", "127.0.0.1:0", "--data", dir.str(), "--tls-cert", "/nonexistent.pem", "--tls-key",
          "/nonexistent.key"},
         {},
         1,
         "vantrel-session-service:"},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.args.empty() ? c.env.front() : c.args.front());
        ServiceProcess service(c.args, c.env);
        EXPECT_EQ(service.wait_exit(), c.exit);
        EXPECT_NE(service.log().find(c.says), std::string::npos) << service.log();
    }
}

// What the manager's page offers streamers: the installer of the client built beside this
// service, with the address the operator gave; the start says whether one was given.
TEST(ServiceBinary, PublicUrlMakesTheInstallLine) {
    TempDir with_dir, without_dir;
    ServiceProcess with({"--listen", "127.0.0.1:0", "--data", with_dir.str()},
                        {"VANTREL_PUBLIC_URL=HTTPS://Vantrel.Example.org:8443/team/"});
    const auto port = with.wait_listening();
    ASSERT_NE(port, 0) << with.log();
    const Reply answer = call(port, "GET", "/api/client-install");
    ASSERT_EQ(answer.status, 200);
    const std::string installer = std::string("vantrel-streamer-") + VANTREL_CLIENT_VERSION + "-win64-setup.exe";
    EXPECT_EQ(answer.body["installer"], installer);
    EXPECT_EQ(answer.body["public_url"], "https://vantrel.example.org:8443/team");
    EXPECT_EQ(answer.body["command"], installer + " /SERVER=https://vantrel.example.org:8443/team");
    EXPECT_NE(with.log().find("public address https://vantrel.example.org:8443/team"), std::string::npos)
        << with.log();

    ServiceProcess without(listen_args(without_dir));
    const auto bare_port = without.wait_listening();
    ASSERT_NE(bare_port, 0) << without.log();
    const Reply bare = call(bare_port, "GET", "/api/client-install");
    EXPECT_TRUE(bare.body["command"].is_null());
    EXPECT_TRUE(bare.body["download"].is_null());
    EXPECT_EQ(bare.body["missing"], (Json{"--client-installer", "--public-url"}));
    EXPECT_NE(without.log().find("no --public-url (VANTREL_PUBLIC_URL)"), std::string::npos) << without.log();
    EXPECT_NE(without.log().find("no --client-installer (VANTREL_CLIENT_INSTALLER): the manager's page offers "
                                 "streamers no download"),
              std::string::npos)
        << without.log();
}

// One request on a connection of its own, the answer as it came off the wire.
std::string exchange(std::uint16_t port, const std::string& method, const std::string& target,
                     const std::string& extra = {}) {
    RawClient client("127.0.0.1", port);
    EXPECT_TRUE(client.send(method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n"));
    const auto rest = client.read_until_closed(std::chrono::seconds(10));
    EXPECT_TRUE(rest.closed);
    return rest.bytes;
}

std::optional<test_support::RawResponse> fetch(std::uint16_t port, const std::string& target,
                                               const std::string& extra = {}) {
    RawClient client("127.0.0.1", port);
    if (!client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n")) return std::nullopt;
    return client.read_response(std::chrono::seconds(10));
}

std::string field(const test_support::RawResponse& response, std::string_view name) {
    const auto* value = response.header(name);
    return value ? *value : "<none>";
}

TEST(ServiceBinary, ServesTheInstallerItWasGivenAndFollowsTheFile) {
    TempDir dir;
    const auto file = dir.path() / "vantrel-streamer-9.8.7-win64-setup.exe";
    const std::string first = testing::fake_installer("first", 2 << 20);
    testing::write_file(file, first);
    testing::write_file(dir.path() / "secret.txt", "not for download");
    ServiceProcess service({"--listen", "127.0.0.1:0", "--data", dir.str(), "--client-installer", file.string()},
                           {"VANTREL_PUBLIC_URL=https://vantrel.example.org"});
    const auto port = service.wait_listening();
    ASSERT_NE(port, 0) << service.log();
    const std::string download_name = "vantrel-streamer-9.8.7-win64-setup (vantrel.example.org).exe";
    EXPECT_NE(service.log().find("client installer vantrel-streamer-9.8.7-win64-setup.exe, 2097152 bytes, sha256 " +
                                 testing::sha256_hex(first) + ", downloaded as \"" + download_name + "\""),
              std::string::npos)
        << service.log();

    const auto got = fetch(port, "/download/vantrel-streamer-setup.exe");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    EXPECT_TRUE(got->body == first);
    const std::string etag = "\"" + testing::sha256_hex(first) + "\"";
    EXPECT_EQ(field(*got, "content-type"), "application/vnd.microsoft.portable-executable");
    EXPECT_EQ(field(*got, "content-length"), "2097152");
    EXPECT_EQ(field(*got, "etag"), etag);
    EXPECT_EQ(field(*got, "content-disposition"), "attachment; filename=\"" + download_name + "\"");
    EXPECT_EQ(field(*got, "cache-control"), "no-cache");
    EXPECT_EQ(field(*got, "x-content-type-options"), "nosniff");

    const std::string head = exchange(port, "HEAD", "/download/vantrel-streamer-setup.exe");
    EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Length: 2097152\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("ETag: " + etag + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("\r\n\r\n") + 4, head.size()) << "a body after the head of a HEAD";
    const std::string known = exchange(port, "GET", "/download/vantrel-streamer-setup.exe", "If-None-Match: " + etag + "\r\n");
    EXPECT_EQ(known.rfind("HTTP/1.1 304 ", 0), 0u) << known;
    EXPECT_EQ(known.find("\r\n\r\n") + 4, known.size());
    const std::string posted = exchange(port, "POST", "/download/vantrel-streamer-setup.exe", "Content-Length: 0\r\n");
    EXPECT_EQ(posted.rfind("HTTP/1.1 405 ", 0), 0u) << posted;
    EXPECT_NE(posted.find("Allow: GET, HEAD\r\n"), std::string::npos) << posted;

    // Only the one path is the installer; no path names another file.
    const char* const targets[] = {
        "/download/vantrel-streamer-setup.exe?file=../secret.txt",
        "/download/vantrel-streamer-setup.exe?",
        "/download/../secret.txt",
        "/download/../../etc/passwd",
        "/download/vantrel-streamer-setup.exe/..",
        "/download/vantrel-streamer-setup.exe/",
        "/download/%2e%2e/secret.txt",
        "/download/vantrel-streamer-setup%2Eexe",
        "/download/",
        "/download",
        "/download/other.exe",
        "/download/vantrel-streamer-9.8.7-win64-setup.exe",
        "/download//vantrel-streamer-setup.exe",
        "//download/vantrel-streamer-setup.exe",
        "/DOWNLOAD/vantrel-streamer-setup.exe",
        "/secret.txt",
        "/sessions.db",
    };
    for (const char* target : targets) {
        SCOPED_TRACE(target);
        const auto answer = fetch(port, target);
        ASSERT_TRUE(answer);
        if (answer->status == 200) {
            EXPECT_TRUE(answer->body == first);
            EXPECT_EQ(std::string_view(target).rfind("/download/vantrel-streamer-setup.exe?", 0), 0u);
        } else {
            EXPECT_EQ(answer->status, 404);
        }
    }

    const Reply described = call(port, "GET", "/api/client-install");
    EXPECT_EQ(described.body["download"]["sha256"], testing::sha256_hex(first));
    EXPECT_EQ(described.body["download"]["file_name"], download_name);
    EXPECT_EQ(described.body["install_page"], "https://vantrel.example.org/install");
    EXPECT_EQ(described.body["missing"], Json::array());

    // A new version put in its place is served from then on, under a new tag.
    const std::string second = testing::fake_installer("second", 3 << 20);
    testing::replace_file(file, second);
    std::optional<test_support::RawResponse> next;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < until) {
        next = fetch(port, "/download/vantrel-streamer-setup.exe", "If-None-Match: " + etag + "\r\n");
        if (next && next->status == 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(next);
    ASSERT_EQ(next->status, 200);
    EXPECT_TRUE(next->body == second);
    EXPECT_EQ(field(*next, "etag"), "\"" + testing::sha256_hex(second) + "\"");
    EXPECT_EQ(call(port, "GET", "/api/client-install").body["download"]["size"], 3 << 20);
    EXPECT_NE(service.log().find("changed: 3145728 bytes, sha256 " + testing::sha256_hex(second)), std::string::npos)
        << service.log();
}

TEST(ServiceBinary, AnInstallerThatCannotBeServedStopsTheStart) {
    TempDir dir;
    testing::write_file(dir.path() / "archive.exe", "PK\x03\x04");
    testing::write_file(dir.path() / "empty.exe", "");
    const std::string absent = (dir.path() / "absent.exe").string();
    const std::string archive = (dir.path() / "archive.exe").string();
    const std::string through_a_file = archive + "/setup.exe";
    const std::string empty = (dir.path() / "empty.exe").string();
    const StartCase cases[] = {
        {{"--client-installer", absent}, {}, 1, "'" + absent + "' cannot be opened: No such file or directory"},
        {{}, {"VANTREL_CLIENT_INSTALLER=" + through_a_file}, 1, "'" + through_a_file + "' cannot be opened: Not a directory"},
        {{"--client-installer", archive},
         {},
         1,
         "'" + archive + "' does not start with \"MZ\": it is not a Windows program"},
        {{"--client-installer", empty}, {}, 1, "'" + empty + "' is empty"},
        {{"--client-installer="}, {}, 2, "--client-installer must name a file"},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.says);
        std::vector<std::string> args = listen_args(dir);
        args.insert(args.end(), c.args.begin(), c.args.end());
        ServiceProcess service(args, c.env);
        EXPECT_EQ(service.wait_exit(), c.exit);
        const std::string log = service.log();
        EXPECT_EQ(log, "vantrel-session-service: " + std::string(c.exit == 1 ? "--client-installer (VANTREL_CLIENT_INSTALLER) " : "") +
                           c.says + "\n");
    }
}

TEST(ServiceBinary, DatabaseRestoredWithoutItsCodeKeyIssuesFreshCodes) {
    TempDir dir;
    auto service = std::make_unique<ServiceProcess>(listen_args(dir));
    auto port = service->wait_listening();
    ASSERT_NE(port, 0) << service->log();
    const Reply created = post(port, "/shutdown/session/create", {{"streamer_name", ""}, {"shutdown_delay_sec", 20}});
    const std::string token = created.body["streamer_token"];
    const std::string old_code = created.body["manager_code"];
    service->signal(SIGTERM);
    ASSERT_EQ(service->wait_exit(), 0);

    std::filesystem::remove(dir.path() / "code.key");
    service = std::make_unique<ServiceProcess>(listen_args(dir));
    port = service->wait_listening();
    ASSERT_NE(port, 0) << service->log();
    EXPECT_NE(service->log().find("code.key was missing"), std::string::npos) << service->log();
    EXPECT_EQ(post(port, "/api/manager/join", {{"manager_code", old_code}, {"manager_name", "김"}}).status, 403);
    const Reply status = call(port, "GET", "/shutdown/session/status?streamer_token=" + token);
    ASSERT_TRUE(status.body.contains("manager_code"));
    EXPECT_NE(status.body["manager_code"], old_code);
    EXPECT_EQ(post(port, "/api/manager/join", {{"manager_code", status.body["manager_code"]}, {"manager_name", "김"}})
                  .status,
              200);
}

// What a load test from one address needs lifted, and what the defaults hold.
TEST(ServiceBinary, PerAddressLimitsAreSettings) {
    auto count_ok = [](std::uint16_t port, int requests) {
        RawClient client("127.0.0.1", port);
        int ok = 0;
        for (int i = 0; i < requests; ++i) {
            if (!client.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")) break;
            const auto answer = client.read_response();
            if (!answer) break;
            if (answer->status == 200) ++ok;
        }
        return ok;
    };
    TempDir strict_dir, narrow_dir, open_dir;
    ServiceProcess strict({"--listen", "127.0.0.1:0", "--data", strict_dir.str(), "--requests-per-address", "1"});
    const auto strict_port = strict.wait_listening();
    ASSERT_NE(strict_port, 0) << strict.log();
    EXPECT_LE(count_ok(strict_port, 30), 12);  // ten at once, and what a second or two brings

    ServiceProcess narrow({"--listen", "127.0.0.1:0", "--data", narrow_dir.str(), "--connections-per-address", "2"});
    const auto narrow_port = narrow.wait_listening();
    ASSERT_NE(narrow_port, 0) << narrow.log();
    RawClient first("127.0.0.1", narrow_port), second("127.0.0.1", narrow_port);
    for (RawClient* client : {&first, &second}) {  // both counted before the third comes
        ASSERT_TRUE(client->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(client->read_response());
    }
    RawClient third("127.0.0.1", narrow_port);
    // Refused at once: a 503 with its reason, then the close.
    const auto refused = third.read_until_closed(std::chrono::seconds(10));
    EXPECT_NE(refused.bytes.find(" 503 "), std::string::npos) << refused.bytes;

    ServiceProcess open({"--listen", "127.0.0.1:0", "--data", open_dir.str()},
                        {"VANTREL_REQUESTS_PER_ADDRESS=0", "VANTREL_CONNECTIONS_PER_ADDRESS=0"});
    const auto open_port = open.wait_listening();
    ASSERT_NE(open_port, 0) << open.log();
    EXPECT_EQ(count_ok(open_port, 1000), 1000);
    std::vector<std::unique_ptr<RawClient>> many;
    for (int i = 0; i < 80; ++i) many.push_back(std::make_unique<RawClient>("127.0.0.1", open_port));
    EXPECT_EQ(count_ok(open_port, 1), 1);
}

// Behind a proxy that appends an X-Forwarded-For line of its own, the log (and the limits)
// name the address the proxy saw, not the one the client wrote in the line above it.
TEST(ServiceBinary, LogsTheClientFromTheLastForwardedForLine) {
    TempDir dir;
    ServiceProcess service({"--listen", "127.0.0.1:0", "--data", dir.str(), "--trusted-proxy", "127.0.0.1"});
    const auto port = service.wait_listening();
    ASSERT_NE(port, 0) << service.log();
    RawClient client("127.0.0.1", port);
    ASSERT_TRUE(client.send("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 6.6.6.6\r\n"
                            "X-Forwarded-For: 203.0.113.9\r\nConnection: close\r\n\r\n"));
    const auto answer = client.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    service.signal(SIGTERM);
    ASSERT_EQ(service.wait_exit(), 0) << service.log();
    const std::string log = service.log();
    EXPECT_NE(log.find(" 203.0.113.9 GET /healthz 200 "), std::string::npos) << log;
    EXPECT_EQ(log.find("6.6.6.6"), std::string::npos) << log;
}

TEST(ServiceBinary, SecondServiceOnTheSameDataIsRefused) {
    TempDir dir;
    ServiceProcess first(listen_args(dir));
    ASSERT_NE(first.wait_listening(), 0) << first.log();
    ServiceProcess second(listen_args(dir));
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.log().find("in use"), std::string::npos) << second.log();
}

}  // namespace
}  // namespace vantrel::service
