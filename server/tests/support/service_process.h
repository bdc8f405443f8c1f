// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vantrel::service::testing {

// The real service binary in a process of its own, its standard error in a file.
class ServiceProcess {
public:
    // Starts the binary with these arguments and the environment of the test plus `env`
    // ("NAME=value"). Does not wait for it to be ready: see wait_listening().
    explicit ServiceProcess(std::vector<std::string> args, std::vector<std::string> env = {});
    ~ServiceProcess();  // SIGKILL if still running
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // The port from its "listening on" line; 0 when it exited or the deadline passed first.
    std::uint16_t wait_listening(std::chrono::milliseconds deadline = std::chrono::seconds(15));
    // Its exit status (as from waitpid's WEXITSTATUS; 128+n for signal n), or -1 on time-out.
    int wait_exit(std::chrono::milliseconds deadline = std::chrono::seconds(15));
    void signal(int number);
    std::string log() const;  // standard error so far

private:
    bool exited();

    pid_t pid_ = -1;
    int status_ = -1;
    std::string log_path_;
};

}  // namespace vantrel::service::testing
