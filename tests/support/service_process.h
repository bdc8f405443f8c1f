// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vantrel::test {

// The session service binary (vantrel-session-service) as a process of its own on loopback,
// with a data folder made for it and removed with it. It can be killed (SIGKILL, as a crash
// or a power cut would end it) and started again on the same data, on the same port when
// that port can be had again.
//
// On Windows the tests run under wine and cannot start the Linux binary: the lane
// (scripts/windows-package) starts it beside wine and names it in VANTREL_TEST_SERVICE_URL;
// start() takes that URL, and kill_hard(), restart() and stop() refuse (control_refused()
// says why).
//
// Not copyable; not thread-safe (one test thread drives it).
class ServiceProcess {
public:
    // `binary`: the program to run; by default the one the build put beside the tests.
    explicit ServiceProcess(std::string binary = default_binary());
    ~ServiceProcess();  // SIGTERM and wait (SIGKILL after 15 s); the data folder goes
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Starts on a free port with a new, empty data folder and waits (20 s at most) until it
    // says where it listens and answers GET /healthz. `extra_args` go after --listen and
    // --data (for instance {"--request-expiry", "5"}). False with error() on failure.
    bool start(std::vector<std::string> extra_args = {});

    // Ends the process with SIGKILL and reaps it. False when none was running.
    bool kill_hard();
    // Starts it again on the same data folder and arguments, on the same port unless that
    // stays taken for 10 s (then on a free one: port() tells). Only after kill_hard() or
    // stop(). False with error() on failure.
    bool restart();
    // SIGTERM and wait; true when it ended by itself with status 0.
    bool stop();

    bool running() const;
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    std::string url() const { return url_; }  // "http://127.0.0.1:PORT", no trailing slash
    const std::string& error() const { return error_; }
    // What the process wrote (stderr and stdout), every start in order; for failure messages.
    std::string log() const;

    // Why this platform cannot kill or restart the service (nothing on Linux).
    static std::optional<std::string> control_refused();
    static std::string default_binary();

private:
    bool launch(int port);
    bool fail(const std::string& text);

    std::string binary_;
    std::string folder_;  // holds data/ and the logs
    std::vector<std::string> extra_args_;
    std::vector<std::string> logs_;
    long pid_ = -1;
    std::string host_ = "127.0.0.1";
    int port_ = -1;
    std::string url_;
    std::string error_;
};

}  // namespace vantrel::test
