// SPDX-License-Identifier: Apache-2.0
// The service as its operator runs it: the binary, its settings, its signals, its disk.
#include "api/json_body.h"
#include "support/files.h"
#include "support/raw_client.h"
#include "support/service_process.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace vantrel::service {
namespace {

using testing::ServiceProcess;
using testing::TempDir;
using test_support::RawClient;

// What call() reports: status stays 0 when no response could be read, so a later comparison with a
// real status fails instead of dereferencing nothing.
struct Reply {
    int status = 0;
    Json body;
};

// Opens a connection for this one request and builds the HTTP head by hand. A null body becomes an
// empty text sent with Content-Length: 0, also on GET. A failed send is recorded as a test failure
// but does not stop here: the read is still tried, and with no response the caller gets status 0.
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
    // Parsing with exceptions turned off: a body that is not JSON gives a discarded value instead
    // of a throw, so callers that look at the status alone still get it.
    return {response->status, Json::parse(response->body, nullptr, false)};
}
Reply post(std::uint16_t port, const std::string& path, const Json& body, const std::string& bearer = {}) {
    return call(port, "POST", path, &body, bearer);
}

// Port 0 lets the kernel pick a free port, so services running at the same time do not collide;
// the port in use comes from wait_listening(). Passing the same directory to a second start makes
// that service take up the first one's data.
std::vector<std::string> listen_args(const TempDir& dir) {
    return {"--listen", "127.0.0.1:0", "--data", dir.str()};
}

// A start with these flags and variables, the exit status it must end with, and what its log says.
struct StartCase {
    std::vector<std::string> args;
    std::vector<std::string> env;
    // In the tables below, 2 goes with a setting that is refused for its form or value, 1 with
    // settings that read well but cannot be put to work, and 0 with --help.
    int exit;
    // Matched as a part of the log in BadSettingsStopItWithAReason, but as the whole text after
    // the prefix in AnInstallerThatCannotBeServedStopsTheStart.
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
    // The token travels in the query string here, so a log that wrote the full request target
    // would give it away to the search below.
    const Reply status = call(port, "GET", "/shutdown/session/status?streamer_token=" + token);
    EXPECT_EQ(status.status, 200);
    const Reply joined = post(port, "/api/manager/join", {{"manager_code", code}, {"manager_name", "김"}});
    ASSERT_EQ(joined.status, 200);

    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(), 0) << service.log();
    // Read after the process has ended, so that lines still waiting to be written when the signal
    // came are in it.
    const std::string log = service.log();
    // The status follows the path directly in this text, so it matches only when the query is left
    // out of the log line.
    EXPECT_NE(log.find("GET /shutdown/session/status 200"), std::string::npos) << log;
    for (const std::string& secret : {token, code, joined.body["manager_token"].get<std::string>()})
        EXPECT_EQ(log.find(secret), std::string::npos) << "a secret in the log";
}


// SIGKILL cannot be caught, so the service gets no chance to save anything on its way out:
// whatever the second process knows must have reached the disk before the first one was killed.
// The test creates a session, allows shutdown, joins a manager and asks for a shutdown, then
// checks each of these after the restart.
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
    // A death by signal is reported the way a shell does it: 128 + 9 = 137. This also proves that
    // the process did not end by itself beforehand.
    ASSERT_EQ(service->wait_exit(), 128 + SIGKILL);
    // The new process is started before the assignment destroys the old object, so the old process
    // must be gone by now; the wait above sees to that. Two live services on one directory would
    // end in the refusal that SecondServiceOnTheSameDataIsRefused checks.
    service = std::make_unique<ServiceProcess>(listen_args(dir));
    // Read again because port 0 may give the second process a different port.
    port = service->wait_listening();
    ASSERT_NE(port, 0) << service->log();

    const Reply status = call(port, "GET", "/shutdown/session/status?streamer_token=" + token);
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(status.body["shutdown_requested"], true);
    // The same id as in the answer before the kill: the request was kept, not made anew at the
    // restart.
    EXPECT_EQ(status.body["shutdown_request_id"], asked.body["request"]["id"]);
    EXPECT_EQ(status.body["shutdown_delay_sec"], 30);
    // The streamer's side reports the outcome using the id read back from the restarted service,
    // which shows that the kept request can still be completed and not just displayed.
    EXPECT_EQ(post(port, "/shutdown/consume", {{"streamer_token", token},
                                              {"request_id", status.body["shutdown_request_id"]},
                                              {"result", "executed"}})
                  .status,
              200);
    // The bearer token was issued by the killed process, so this checks both that the manager is
    // still joined and that the outcome reached the manager's view.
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
    // TLS 1.2 is the lowest version asked for; 0 sets no upper bound, as in OpenSSL's own version
    // limits.
    ASSERT_TRUE(tls.start_tls(TLS1_2_VERSION, 0)) << tls.last_error();
    ASSERT_TRUE(tls.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto answer = tls.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);

    RawClient old("127.0.0.1", port);
    // This client offers nothing newer than TLS 1.1, and the handshake must fail.
    EXPECT_FALSE(old.start_tls(TLS1_VERSION, TLS1_1_VERSION));
    RawClient plain("127.0.0.1", port);
    ASSERT_TRUE(plain.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto refused = plain.read_response();
    // Plain HTTP on the TLS port may be met with a closed connection or with an error response.
    // Both pass; only a 200 would mean that the service also answers without encryption. The empty
    // case is tested first because refused may hold nothing to dereference.
    EXPECT_TRUE(!refused || refused->status != 200);
}

TEST(ServiceBinary, BadSettingsStopItWithAReason) {
    TempDir dir;
    // Several rows sit just past a limit: port 70000 is above 65535, and /33 is longer than the 32
    // bits of an IPv4 address. The last two rows have well-formed settings and fail only in use,
    // hence exit 1: no directory can be made under /proc, whoever runs the test, and the
    // certificate files do not exist. Where a row sets a variable, the expected text names that
    // variable and not the flag.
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
        // Labels a failure with the row's first flag, or with its variable when it has no flags.
        // Each row needs at least one of the two, since front() on an empty vector is undefined.
        SCOPED_TRACE(c.args.empty() ? c.env.front() : c.args.front());
        ServiceProcess service(c.args, c.env);
        // The wait comes before the log is read, so the reason has been written by then.
        EXPECT_EQ(service.wait_exit(), c.exit);
        EXPECT_NE(service.log().find(c.says), std::string::npos) << service.log();
    }
}

// What the manager's page offers streamers: the installer of the client built beside this
// service, with the address the operator gave; the start says whether one was given.
TEST(ServiceBinary, PublicUrlMakesTheInstallLine) {
    // Both services are alive at once, and a data directory admits only one, so each gets its own.
    TempDir with_dir, without_dir;
    ServiceProcess with({"--listen", "127.0.0.1:0", "--data", with_dir.str()},
                        {"VANTREL_PUBLIC_URL=HTTPS://Vantrel.Example.org:8443/team/"});
    const auto port = with.wait_listening();
    ASSERT_NE(port, 0) << with.log();
    const Reply answer = call(port, "GET", "/api/client-install");
    ASSERT_EQ(answer.status, 200);
    // The version comes from the build, so this name follows it. No --client-installer is given
    // here, and the installer's name is still reported.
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
    // An array, so the order of the two names counts as well. The outer parentheses are needed:
    // braces do not stop the preprocessor from splitting macro arguments at the comma.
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
    // Each header line in extra must bring its own line ending, because the one added after it is
    // the blank line that closes the head.
    EXPECT_TRUE(client.send(method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n"));
    // Reading up to the close, not up to Content-Length, is what lets a HEAD or 304 reply be
    // checked: the length may announce a body that must not follow, and any stray byte would show
    // up here.
    const auto rest = client.read_until_closed(std::chrono::seconds(10));
    EXPECT_TRUE(rest.closed);
    return rest.bytes;
}

// Unlike exchange(), this does not ask for the connection to be closed and returns a parsed
// response. It is empty when the send fails or no response arrives within ten seconds. The target
// goes out exactly as written, with no tidying of dots, slashes or escapes on the way.
std::optional<test_support::RawResponse> fetch(std::uint16_t port, const std::string& target,
                                               const std::string& extra = {}) {
    RawClient client("127.0.0.1", port);
    if (!client.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n")) return std::nullopt;
    return client.read_response(std::chrono::seconds(10));
}

// A header that is absent reads as a visible marker, so a comparison fails with a readable message
// instead of following a null pointer.
std::string field(const test_support::RawResponse& response, std::string_view name) {
    const auto* value = response.header(name);
    return value ? *value : "<none>";
}

// Runs through the life of one download: the first file with its headers, the conditional, HEAD
// and POST requests, paths that must lead nowhere, the description for the manager's page, and
// finally a new file put in place while the service runs.
TEST(ServiceBinary, ServesTheInstallerItWasGivenAndFollowsTheFile) {
    TempDir dir;
    const auto file = dir.path() / "vantrel-streamer-9.8.7-win64-setup.exe";
    // 2 << 20 is 2 * 1048576 = 2097152 bytes, the number expected in the log line and in
    // Content-Length.
    const std::string first = testing::fake_installer("first", 2 << 20);
    testing::write_file(file, first);
    // Lies beside the installer, and in the data directory too, so that a path escaping from
    // /download would have something real to find.
    testing::write_file(dir.path() / "secret.txt", "not for download");
    ServiceProcess service({"--listen", "127.0.0.1:0", "--data", dir.str(), "--client-installer", file.string()},
                           {"VANTREL_PUBLIC_URL=https://vantrel.example.org"});
    const auto port = service.wait_listening();
    ASSERT_NE(port, 0) << service.log();
    // The file's own name with the host of the public URL in parentheses before the extension; the
    // log, the Content-Disposition header and the JSON description must all agree on it.
    const std::string download_name = "vantrel-streamer-9.8.7-win64-setup (vantrel.example.org).exe";
    EXPECT_NE(service.log().find("client installer vantrel-streamer-9.8.7-win64-setup.exe, 2097152 bytes, sha256 " +
                                 testing::sha256_hex(first) + ", downloaded as \"" + download_name + "\""),
              std::string::npos)
        << service.log();

    const auto got = fetch(port, "/download/vantrel-streamer-setup.exe");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both bodies, megabytes of them, on
    // a mismatch.
    EXPECT_TRUE(got->body == first);
    // The tag is the SHA-256 of the content in double quotes; the quotes are part of an HTTP
    // entity tag and must be sent back with it in If-None-Match.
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
    // The four bytes of the blank line must be the last ones of the reply, although Content-Length
    // announces two megabytes.
    EXPECT_EQ(head.find("\r\n\r\n") + 4, head.size()) << "a body after the head of a HEAD";
    // A client that already holds this content gets a 304 without a body.
    const std::string known = exchange(port, "GET", "/download/vantrel-streamer-setup.exe", "If-None-Match: " + etag + "\r\n");
    EXPECT_EQ(known.rfind("HTTP/1.1 304 ", 0), 0u) << known;
    EXPECT_EQ(known.find("\r\n\r\n") + 4, known.size());
    // The path exists but the method does not fit, so the answer is 405 with the methods that do,
    // not a 404.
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
    // A target may be answered in two ways only: with the installer itself, or with 404. Any other
    // status fails, and so does a 200 with different bytes.
    for (const char* target : targets) {
        SCOPED_TRACE(target);
        const auto answer = fetch(port, target);
        ASSERT_TRUE(answer);
        if (answer->status == 200) {
            EXPECT_TRUE(answer->body == first);
            // Of the listed targets, only the two that add a query to the exact path may get a
            // 200. The escaped dot, the doubled slash and the upper-case form are different paths
            // and must end in the 404 branch.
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
    // 3 << 20 is 3145728 bytes, so the new file differs from the first in size as well as in
    // content.
    testing::replace_file(file, second);
    std::optional<test_support::RawResponse> next;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The service needs some time to notice the new file, so the test asks again every 50 ms. With
    // the old tag in the request, the old file gives a 304 and the new one a 200, which ends the
    // loop. If 15 seconds pass without it, next holds the last answer and the status check below
    // fails.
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
    // Starts like a ZIP archive and not with the "MZ" that opens a Windows program.
    testing::write_file(dir.path() / "archive.exe", "PK\x03\x04");
    testing::write_file(dir.path() / "empty.exe", "");
    const std::string absent = (dir.path() / "absent.exe").string();
    const std::string archive = (dir.path() / "archive.exe").string();
    // A path that goes on below a regular file: opening it fails with "Not a directory", a
    // different error from that of an absent file.
    const std::string through_a_file = archive + "/setup.exe";
    const std::string empty = (dir.path() / "empty.exe").string();
    // The exit 1 rows have a path that cannot be used; the last row has an empty value after the
    // equals sign, which is refused as a setting, hence 2.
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
        // The row's flags follow a listening address and a data directory that are fine, so the
        // installer is the only thing that can stop the start.
        args.insert(args.end(), c.args.begin(), c.args.end());
        ServiceProcess service(args, c.env);
        EXPECT_EQ(service.wait_exit(), c.exit);
        const std::string log = service.log();
        // The whole log is compared, so the reason must be its single line. For exit 1 the prefix
        // names both the flag and the variable, whichever of them was used; for exit 2 the row's
        // text carries the name itself.
        EXPECT_EQ(log, "vantrel-session-service: " + std::string(c.exit == 1 ? "--client-installer (VANTREL_CLIENT_INSTALLER) " : "") +
                           c.says + "\n");
    }
}

// Removes the key file but leaves the database, then checks what outlives it: the streamer's token
// still opens the session, the old manager code no longer admits anyone, and a fresh code does.
TEST(ServiceBinary, DatabaseRestoredWithoutItsCodeKeyIssuesFreshCodes) {
    TempDir dir;
    auto service = std::make_unique<ServiceProcess>(listen_args(dir));
    auto port = service->wait_listening();
    ASSERT_NE(port, 0) << service->log();
    const Reply created = post(port, "/shutdown/session/create", {{"streamer_name", ""}, {"shutdown_delay_sec", 20}});
    const std::string token = created.body["streamer_token"];
    const std::string old_code = created.body["manager_code"];
    service->signal(SIGTERM);
    // The process must have ended before the file is removed, so that the key is gone between two
    // runs and not under a running one.
    ASSERT_EQ(service->wait_exit(), 0);

    std::filesystem::remove(dir.path() / "code.key");
    service = std::make_unique<ServiceProcess>(listen_args(dir));
    port = service->wait_listening();
    ASSERT_NE(port, 0) << service->log();
    EXPECT_NE(service->log().find("code.key was missing"), std::string::npos) << service->log();
    EXPECT_EQ(post(port, "/api/manager/join", {{"manager_code", old_code}, {"manager_name", "김"}}).status, 403);
    const Reply status = call(port, "GET", "/shutdown/session/status?streamer_token=" + token);
    // Checked with ASSERT because status is const: reading an absent key from a const JSON object
    // is undefined behavior, not a null.
    ASSERT_TRUE(status.body.contains("manager_code"));
    EXPECT_NE(status.body["manager_code"], old_code);
    EXPECT_EQ(post(port, "/api/manager/join", {{"manager_code", status.body["manager_code"]}, {"manager_name", "김"}})
                  .status,
              200);
}

// What a load test from one address needs lifted, and what the defaults hold.
TEST(ServiceBinary, PerAddressLimitsAreSettings) {
    // Sends the requests one after another over a single connection and counts the 200s. An answer
    // with another status is passed over and the loop goes on; a failed send or a missing answer
    // ends it, so the result can be below requests for either reason.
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
    // Both stay open until the test ends and so keep the two allowed places taken while the third
    // client arrives.
    RawClient first("127.0.0.1", narrow_port), second("127.0.0.1", narrow_port);
    for (RawClient* client : {&first, &second}) {  // both counted before the third comes
        ASSERT_TRUE(client->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(client->read_response());
    }
    // Sends nothing: the refusal must come from the connection alone, without a request to prompt
    // it.
    RawClient third("127.0.0.1", narrow_port);
    // Refused at once: a 503 with its reason, then the close.
    const auto refused = third.read_until_closed(std::chrono::seconds(10));
    EXPECT_NE(refused.bytes.find(" 503 "), std::string::npos) << refused.bytes;

    ServiceProcess open({"--listen", "127.0.0.1:0", "--data", open_dir.str()},
                        {"VANTREL_REQUESTS_PER_ADDRESS=0", "VANTREL_CONNECTIONS_PER_ADDRESS=0"});
    const auto open_port = open.wait_listening();
    ASSERT_NE(open_port, 0) << open.log();
    // Zero lifts a limit instead of allowing nothing: all 1000 requests over one connection must
    // succeed, where the strict service above passes 12 at most.
    EXPECT_EQ(count_ok(open_port, 1000), 1000);
    std::vector<std::unique_ptr<RawClient>> many;
    // The vector holds 80 idle connections open, all from one address; the client made by
    // count_ok() is one more beside them and must still be served.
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
    // The address in the earlier line must not turn up anywhere in the log, not merely be absent
    // from the access line.
    EXPECT_EQ(log.find("6.6.6.6"), std::string::npos) << log;
}

// Looks at the log every 10 ms until the text is there. The log is searched before the clock is
// checked, so even a very short deadline gets one look. False means the deadline passed; the
// caller decides whether that is fatal.
bool log_shows(const ServiceProcess& service, const std::string& text,
               std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (service.log().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// SIGTERM, SIGINT and SIGHUP each let the request under way finish, then end the service
// with exit 0 (so a unit restarts it only when something went wrong); SIGUSR1 and SIGUSR2
// are noted in the log and change nothing.
TEST(ServiceBinary, StopSignalsFinishTheRequestUnderWayAndExitZero) {
    const std::string body = dump(Json{{"streamer_name", "하늘"}, {"shutdown_delay_sec", 20}});
    // Each signal ends the process, so every round has a service and a data directory of its own.
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        // sigabbrev_np() is a glibc function that gives the name without its prefix: "TERM" for
        // SIGTERM, which makes "SIGTERM" here.
        const std::string name = std::string("SIG") + sigabbrev_np(number);
        SCOPED_TRACE(name);
        TempDir dir;
        ServiceProcess service(listen_args(dir));
        const auto port = service.wait_listening();
        ASSERT_NE(port, 0) << service.log();
        for (const char* ignored : {"SIGUSR1", "SIGUSR2"}) {
            // Unhandled, either of these signals would end the process by default; the request to
            // /healthz after the loop shows that it is still there.
            service.signal(std::string_view(ignored) == "SIGUSR1" ? SIGUSR1 : SIGUSR2);
            EXPECT_TRUE(log_shows(service, std::string("ignored ") + ignored)) << service.log();
        }
        EXPECT_EQ(call(port, "GET", "/healthz").status, 200);

        // Under way: the head is read (its 100 Continue says so), the body yet to come.
        RawClient client("127.0.0.1", port);
        ASSERT_TRUE(client.send("POST /shutdown/session/create HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n"));
        const auto interim = client.read_response();
        ASSERT_TRUE(interim);
        ASSERT_EQ(interim->status, 100);
        service.signal(number);
        // Waiting for this line puts the order beyond doubt: the body is sent only after the
        // service has begun to stop, so the answer below is really one given while stopping.
        ASSERT_TRUE(log_shows(service, "stopping (" + name + ")")) << service.log();
        ASSERT_TRUE(client.send(body));
        const auto answer = client.read_response(std::chrono::seconds(5));
        ASSERT_TRUE(answer) << service.log();
        EXPECT_EQ(answer->status, 200) << answer->body;
        EXPECT_EQ(Json::parse(answer->body, nullptr, false).contains("streamer_token"), true);
        EXPECT_EQ(service.wait_exit(), 0) << service.log();
    }
}

// Under systemd (Type=notify, WatchdogSec): READY=1 once it listens, WATCHDOG=1 again and
// again while it works, STOPPING=1 when told to stop.
TEST(ServiceBinary, TellsTheServiceManagerItIsReadyAliveAndStopping) {
    TempDir dir, sockets;
    const std::string path = (sockets.path() / "notify").string();
    const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, so that at least one zero byte of the cleared address remains behind the
    // copied path.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    // A receive gives up after 100 ms. Without this, recv() would block for good on a silent
    // socket and next_message could not check its deadline.
    const timeval wait{0, 100'000};
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // The next message within the deadline; empty when none came.
    auto next_message = [&](std::chrono::milliseconds deadline) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        char text[256];
        while (std::chrono::steady_clock::now() < until) {
            // Datagram sockets keep message borders, so one receive yields one whole notification.
            // A timeout returns -1 and leads to another turn of the loop.
            const auto n = ::recv(listener, text, sizeof text, 0);
            if (n > 0) return std::string(text, static_cast<std::size_t>(n));
        }
        return std::string();
    };

    // The socket is already bound at this point, so the first message has somewhere to go.
    // WATCHDOG_USEC is in microseconds: 400000 is 0.4 s.
    ServiceProcess service(listen_args(dir), {"NOTIFY_SOCKET=" + path, "WATCHDOG_USEC=400000"});
    EXPECT_EQ(next_message(std::chrono::seconds(15)), "READY=1") << service.log();
    EXPECT_NE(service.log().find("listening on "), std::string::npos) << "ready before it listens";
    const auto port = service.wait_listening();
    ASSERT_NE(port, 0) << service.log();
    EXPECT_EQ(call(port, "GET", "/healthz").status, 200);
    int pings = 0;
    // The loop has no step of its own: the condition fetches the next message and stops at three
    // pings or after two seconds of silence. Messages other than WATCHDOG=1 are skipped, not
    // counted.
    for (std::string message; pings < 3 && !(message = next_message(std::chrono::seconds(2))).empty();)
        if (message == "WATCHDOG=1") ++pings;
    EXPECT_EQ(pings, 3) << "a watchdog timeout of 0.4 s wants a ping every 0.1 s";

    service.signal(SIGTERM);
    std::string message;
    // Pings sent before the signal may still be queued in the socket; they are read and dropped
    // until STOPPING=1 appears or nothing comes for five seconds, in which case message is empty
    // and the check below fails.
    while (!(message = next_message(std::chrono::seconds(5))).empty() && message != "STOPPING=1") {
    }
    EXPECT_EQ(message, "STOPPING=1");
    EXPECT_EQ(service.wait_exit(), 0) << service.log();
    ::close(listener);
}

// The process id of this test's child running the service binary; -1 when there is none.
pid_t service_child() {
    // Links in the path are resolved first, because /proc/<pid>/exe points to the real file and
    // the two are compared as paths.
    const auto binary = std::filesystem::canonical(VANTREL_SERVICE_BINARY);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only the entries named by digits alone are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The program name stands in parentheses and may itself contain spaces or a closing
        // parenthesis, so the fields are counted from the last one. From "42 (a) b) S 7" this
        // leaves " S 7": state S, parent 7.
        const auto after_name = line.rfind(')');
        if (after_name == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        if (std::sscanf(line.c_str() + after_name + 1, " %c %ld", &state, &parent) != 2 || parent != getpid())
            continue;
        std::error_code ec;
        // Processes come and go during the scan, and some links may not be readable. The error
        // code overload then returns an empty path that matches nothing, where the other overload
        // would throw.
        if (std::filesystem::read_symlink(entry.path() / "exe", ec) == binary) return std::stoi(name);
    }
    return -1;
}

// With its descriptors used up by connections that never send a byte (a thousand, from as
// many addresses, so that no per-address cap turns them away), a normal client is still
// answered at once: served, or told 503 to come back, never left hanging.
TEST(ServiceBinary, SilentConnectionsBeyondTheDescriptorLimitLeaveNoClientHanging) {
    constexpr int kSilent = 1000;
    rlimit own{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    // The connections live in this process too, so it needs a descriptor for each, with 200 to
    // spare for everything else. The hard limit is the ceiling for the raise that follows; below
    // it the test is skipped, not failed.
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < kSilent + 200)
        GTEST_SKIP() << "this test may open only " << own.rlim_max << " files; it needs " << kSilent + 200;
    const rlimit raised{own.rlim_max, own.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    // Puts the limits back on every way out, including a failed ASSERT, which returns from the
    // function. Being declared before the service and the clients, it is destroyed after them.
    struct Restore {
        rlimit limit;
        ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{own};

    TempDir dir;
    ServiceProcess service(listen_args(dir));
    const auto port = service.wait_listening();
    ASSERT_NE(port, 0) << service.log();
    const pid_t pid = service_child();
    ASSERT_GT(pid, 0);
    // Lowered once it runs: at start the service raises its own soft limit to the hard one.
    const rlimit low{256, 256};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);

    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < kSilent; ++i)
        silent.push_back(std::make_unique<RawClient>(
            "127.0.0.1", port, std::chrono::seconds(2),
            "127.9." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1)));
    // The attempts below mean something only once the descriptors have really run out, so the test
    // waits for the service to say so.
    ASSERT_TRUE(log_shows(service, "out of file descriptors")) << service.log();

    for (int attempt = 0; attempt < 5; ++attempt) {
        SCOPED_TRACE(attempt);
        const auto begin = std::chrono::steady_clock::now();
        RawClient client("127.0.0.1", port);
        ASSERT_TRUE(client.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
        const auto answer = client.read_response(std::chrono::seconds(2));
        ASSERT_TRUE(answer) << "left hanging";
        EXPECT_TRUE(answer->status == 200 || answer->status == 503) << answer->status;
        // The clock started before the connection was made, so connecting, sending and reading
        // share the two seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
    }

    // Closes all the silent connections at once; from here on the service must find its way back
    // to plain 200s, as a 503 no longer counts.
    silent.clear();
    // A single probe on a fresh connection; a failed send, no answer within 500 ms and any status
    // but 200 all count as not healthy yet.
    auto healthy = [port] {
        RawClient client("127.0.0.1", port);
        const auto answer = client.send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
                                ? client.read_response(std::chrono::milliseconds(500))
                                : std::nullopt;
        return answer && answer->status == 200;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!healthy() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(healthy()) << "the service did not recover";
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(), 0) << service.log();
}

TEST(ServiceBinary, SecondServiceOnTheSameDataIsRefused) {
    TempDir dir;
    ServiceProcess first(listen_args(dir));
    // The first service must be listening before the second starts, so that it is certain which of
    // them holds the directory. Both ask for port 0, so the refusal cannot come from a clash of
    // ports.
    ASSERT_NE(first.wait_listening(), 0) << first.log();
    ServiceProcess second(listen_args(dir));
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.log().find("in use"), std::string::npos) << second.log();
}

// The access log is written in batches: a clean stop still writes the line of every request
// answered, those answered before the signal before "stopping", and that of the request it
// lets finish after it.
TEST(ServiceBinary, EveryAnsweredRequestIsLoggedBeforeACleanStopEnds) {
    TempDir dir;
    ServiceProcess service(listen_args(dir));
    const auto port = service.wait_listening();
    ASSERT_NE(port, 0) << service.log();
    constexpr int kThreads = 4, kEach = 60;
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int t = 0; t < kThreads; ++t)
        clients.emplace_back([&, t] {
            for (int n = 0; n < kEach; ++n)
                if (call(port, "GET", "/log-check/" + std::to_string(t * kEach + n)).status != 0) ++answered;
        });
    for (auto& client : clients) client.join();
    // All 240 answers are in before the signal is sent, which is what entitles the test to demand
    // their lines ahead of "stopping".
    ASSERT_EQ(answered, kThreads * kEach);

    // Under way when the signal comes: the head read, the body yet to come.
    const std::string body = dump(Json{{"streamer_name", "하늘"}, {"shutdown_delay_sec", 20}});
    RawClient late("127.0.0.1", port);
    ASSERT_TRUE(late.send("POST /shutdown/session/create HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                          "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n"));
    const auto interim = late.read_response();
    ASSERT_TRUE(interim && interim->status == 100);
    service.signal(SIGTERM);
    // The body is held back until the stop has been logged, so the line of this request can only
    // come after it.
    ASSERT_TRUE(log_shows(service, "stopping (SIGTERM)")) << service.log();
    ASSERT_TRUE(late.send(body));
    const auto answer = late.read_response(std::chrono::seconds(5));
    ASSERT_TRUE(answer && answer->status == 200) << service.log();
    ASSERT_EQ(service.wait_exit(), 0) << service.log();

    const std::string log = service.log();
    const auto stopping = log.find("stopping (SIGTERM)");
    for (int i = 0; i < kThreads * kEach; ++i) {
        // The space at the end keeps number 1 from matching the lines of 10 or 100, which the
        // search for a second occurrence below would otherwise take for a repeat.
        const std::string line = " 127.0.0.1 GET /log-check/" + std::to_string(i) + " ";
        const auto at = log.find(line);
        ASSERT_NE(at, std::string::npos) << line << "missing from:\n" << log;
        ASSERT_LT(at, stopping) << line << "after stopping:\n" << log;
        // Searching on from just past the first match shows that no line was written twice, for
        // example by a batch flushed again at the stop.
        ASSERT_EQ(log.find(line, at + 1), std::string::npos) << line << "twice:\n" << log;
    }
    const auto last = log.find(" 127.0.0.1 POST /shutdown/session/create 200 ");
    ASSERT_NE(last, std::string::npos) << "the request answered while stopping is not logged:\n" << log;
    EXPECT_GT(last, stopping) << log;
}

}  // namespace
}  // namespace vantrel::service
