// SPDX-License-Identifier: Apache-2.0
#include "service_process.h"

#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

// Gives tests a real session service to talk to. On POSIX systems start() makes a temporary folder
// and launch() spawns the binary there, reads the address from its log and waits until /healthz
// answers; kill_hard() and stop() end the child, and restart() launches it again on the same data.
// On Windows start() only connects to a service that is already running, and the control methods
// refuse. Failures return false and leave their text in error_.
extern char** environ;
#endif

namespace vantrel::test {

namespace {

using Clock = std::chrono::steady_clock;

// Conditions are polled at this pace; never a wait in place of one.
constexpr auto kPollStep = std::chrono::milliseconds(10);

// A file that does not exist yet reads as an empty string, which lets launch() poll the log from
// the start.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// One probe: no connection, a timeout and any status but 200 all count as not healthy. It can
// block for seconds, so a caller's deadline may be overrun by one probe.
bool healthy(const std::string& host, int port) {
    httplib::Client client(host, port);
    client.set_connection_timeout(1);
    client.set_read_timeout(2);
    const auto res = client.Get("/healthz");
    return res && res->status == 200;
}

}  // namespace

std::string ServiceProcess::default_binary() {
#if defined(VANTREL_TEST_BIN_DIR) && !defined(_WIN32)
    return VANTREL_TEST_BIN_DIR "/vantrel-session-service";
#else
    return {};
#endif
}

ServiceProcess::ServiceProcess(std::string binary) : binary_(std::move(binary)) {}

// Returns false so that a caller can record the reason and leave in one statement.
bool ServiceProcess::fail(const std::string& text) {
    error_ = text;
    return false;
}

// Joins the logs of all launches in order, including the failed attempts of restart().
std::string ServiceProcess::log() const {
    std::string all;
    for (const std::string& path : logs_) all += read_file(path);
    return all;
}

#ifdef _WIN32

// Always holds a text in this variant, which is why the methods below may dereference it
// unchecked.
std::optional<std::string> ServiceProcess::control_refused() {
    return std::string(
        "under wine the session service is a Linux process that the Windows lane starts beside "
        "it (VANTREL_TEST_SERVICE_URL); a test cannot kill or restart it from here");
}

ServiceProcess::~ServiceProcess() = default;

// The arguments are ignored: the service was started elsewhere and is already running.
bool ServiceProcess::start(std::vector<std::string>) {
    const char* url = std::getenv("VANTREL_TEST_SERVICE_URL");
    if (!url || !*url) {
        return fail("VANTREL_TEST_SERVICE_URL is not set: scripts/windows-package starts the session "
                    "service beside wine and names it there");
    }
    std::smatch match;
    const std::string text = url;
    if (!std::regex_match(text, match, std::regex(R"((http://([^/:]+)):(\d{1,5})/?)"))) {
        return fail("VANTREL_TEST_SERVICE_URL is not http://HOST:PORT: " + text);
    }
    url_ = match[1].str() + ":" + match[3].str();
    host_ = match[2].str();
    port_ = std::stoi(match[3].str());
    if (!healthy(host_, port_)) return fail("the session service at " + url_ + " does not answer /healthz");
    return true;
}

bool ServiceProcess::kill_hard() { return fail(*control_refused()); }
bool ServiceProcess::restart() { return fail(*control_refused()); }
bool ServiceProcess::stop() { return fail(*control_refused()); }
// There is no child to ask about, so a URL that start() could parse counts as running.
bool ServiceProcess::running() const { return !url_.empty(); }
bool ServiceProcess::launch(int) { return fail(*control_refused()); }

#else

namespace {

std::string tail(const std::string& text, std::size_t bytes) {
    return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

}  // namespace

std::optional<std::string> ServiceProcess::control_refused() { return std::nullopt; }

ServiceProcess::~ServiceProcess() {
    // The child goes first, because it may still be writing to the folder removed below.
    if (running()) stop();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

// pid_ goes back to -1 wherever the child is reaped; its number may then belong to another
// process, which a later signal would hit.
bool ServiceProcess::running() const { return pid_ > 0; }

bool ServiceProcess::start(std::vector<std::string> extra_args) {
    // folder_ stays set after the service has ended, so a second start() is refused and the data
    // is kept for restart().
    if (running() || !folder_.empty()) return fail("start() is for a new service; use restart()");
    if (binary_.empty() || access(binary_.c_str(), X_OK) != 0) {
        return fail("the session service binary is missing or not executable: " + binary_ +
                    " (the build makes it as the target vantrel-session-service)");
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantrel-service-XXXXXX";
    // mkdtemp() replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (!mkdtemp(pattern.data())) return fail("no temporary folder: " + std::string(std::strerror(errno)));
    folder_ = pattern;
    extra_args_ = std::move(extra_args);
    return launch(0);
}

bool ServiceProcess::launch(int port) {
    // A new file for each launch, service-1.log and then service-2.log: the wait below searches
    // for the listening line, and one left by an earlier run would match at once.
    const std::string log_path = folder_ + "/service-" + std::to_string(logs_.size() + 1) + ".log";
    logs_.push_back(log_path);
    const std::string data = folder_ + "/data";

    std::vector<std::string> args = {binary_, "--listen", "127.0.0.1:" + std::to_string(port), "--data", data};
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of args, which must not change until posix_spawn() has
    // returned.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    // The service reads its settings from VANTREL_* variables too; a test's own (the
    // client's, say) must not reach it.
    std::vector<std::string> env_text;
    for (char** entry = environ; *entry; ++entry) {
        const std::string item = *entry;
        static const char* const kServiceVariables[] = {
            "VANTREL_LISTEN=",         "VANTREL_DATA=",           "VANTREL_TLS_CERT=",
            "VANTREL_TLS_KEY=",        "VANTREL_TRUSTED_PROXY=",  "VANTREL_REQUEST_EXPIRY=",
            "VANTREL_CODE_LIFETIME="};
        bool theirs = false;
        // The names include the equals sign so that only whole names match: VANTREL_DATA=/x is
        // dropped, VANTREL_DATABASE=x would be kept.
        for (const char* name : kServiceVariables) theirs = theirs || item.rfind(name, 0) == 0;
        if (!theirs) env_text.push_back(item);
    }
    std::vector<char*> envp;
    for (std::string& item : env_text) envp.push_back(item.data());
    envp.push_back(nullptr);

    // Its output to a file of its own; nothing else of this process (sockets of servers the
    // test runs, above all) may stay open in it.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Duplicated rather than opened twice, so both streams share one file position and do not
    // overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, binary_.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn() returns the error number itself, so errno is not consulted.
    if (spawned != 0) return fail("could not start " + binary_ + ": " + std::strerror(spawned));
    pid_ = pid;

    // Ready when it says where it listens and answers there.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    const std::regex listening(R"(listening on (http://127\.0\.0\.1:(\d+)))");
    std::smatch match;
    std::string text;  // what `match` points into
    for (;;) {
        text = read_file(log_path);
        if (std::regex_search(text, match, listening)) break;
        int status = 0;
        // Returns 0 while the child runs. A match means it has ended and is now reaped, so pid_
        // must be cleared.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid_ = -1;
            return fail("the session service ended before it listened (status " + std::to_string(status) +
                        "): " + tail(text, 2000));
        }
        if (Clock::now() > deadline) {
            kill_hard();
            return fail("the session service did not say within 20 s where it listens: " + tail(text, 2000));
        }
        std::this_thread::sleep_for(kPollStep);
    }
    url_ = match[1].str();
    port_ = std::stoi(match[2].str());
    // Shares the deadline with the wait above, so the 20 seconds cover both.
    while (!healthy("127.0.0.1", port_)) {
        if (Clock::now() > deadline) {
            kill_hard();
            return fail("the session service at " + url_ + " did not answer /healthz within 20 s: " +
                        tail(read_file(log_path), 2000));
        }
        std::this_thread::sleep_for(kPollStep);
    }
    return true;
}

bool ServiceProcess::kill_hard() {
    if (!running()) return fail("no session service is running");
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    int status = 0;
    // Waits until the child is gone, so that a restart() does not meet it still holding the port
    // or the data folder.
    waitpid(static_cast<pid_t>(pid_), &status, 0);
    pid_ = -1;
    return true;
}

bool ServiceProcess::restart() {
    if (running()) return fail("restart() needs the service ended first (kill_hard() or stop())");
    if (folder_.empty()) return fail("restart() needs a service started before");
    // Copied because launch() overwrites port_ as soon as a service reports its address.
    const int wanted = port_;
    // The port is free again at once unless another program took it meanwhile; that one may
    // be short-lived.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        if (launch(wanted)) return true;
        // Checked only after an attempt, so the old port is tried at least once.
        if (Clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Kept aside because the next launch() replaces error_, and the final message names both
    // reasons.
    const std::string on_wanted = error_;
    if (launch(0)) return true;
    return fail("could not start again on port " + std::to_string(wanted) + " (" + on_wanted +
                ") nor on a free one: " + error_);
}

bool ServiceProcess::stop() {
    if (!running()) return fail("no session service is running");
    const auto pid = static_cast<pid_t>(pid_);
    ::kill(pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    int status = 0;
    // Polled without blocking so that a service which ignores SIGTERM can be killed at the
    // deadline.
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            pid_ = -1;
            return fail("the session service did not end within 15 s of SIGTERM");
        }
        std::this_thread::sleep_for(kPollStep);
    }
    pid_ = -1;
    // Only an exit with code 0 counts as a proper stop. On failure the process is gone all the
    // same and pid_ is cleared, so restart() remains possible.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return fail("the session service ended with status " + std::to_string(status) + ": " +
                    tail(log(), 2000));
    }
    return true;
}

#endif

}  // namespace vantrel::test
