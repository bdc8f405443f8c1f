// SPDX-License-Identifier: Apache-2.0
#include "support/service_process.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs the service binary as a child process and follows it through its log file and its wait
// status. The constructor forks with output redirected to the log; wait_listening() and
// wait_exit() then poll every 10 ms, both relying on exited() to notice the end. status_ stays -1
// until exited() has reaped the child, and this value decides whether the process may still be
// signalled or waited for.
extern char** environ;

namespace vantrel::service::testing {

ServiceProcess::ServiceProcess(std::vector<std::string> args, std::vector<std::string> env) {
    static int counter = 0;
    // The process id and the counter keep the logs of parallel test processes, and of several
    // services in one test, apart.
    log_path_ = (std::filesystem::temp_directory_path() /
                 ("vantrel-service-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + ".log"))
                    .string();
    args.insert(args.begin(), VANTREL_SERVICE_BINARY);
    std::vector<char*> argv;
    // These pointers refer into the strings of `args`, so the vector must not change from here to
    // execve(). Both arrays are built before fork(), leaving the child only a few system calls to
    // make.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int log = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0) throw std::runtime_error("cannot create " + log_path_);
    pid_ = fork();
    if (pid_ == 0) {
        // The copies made by dup2() do not inherit O_CLOEXEC, so they survive execve() while the
        // original descriptor is closed.
        dup2(log, STDERR_FILENO);
        dup2(log, STDOUT_FILENO);
        execve(argv[0], argv.data(), envp.data());
        // Reached only if execve() failed; wait_exit() then reports 127. _exit() skips the exit
        // handlers and stream buffers copied from the test process.
        _exit(127);
    }
    ::close(log);
    if (pid_ < 0) throw std::runtime_error("fork failed");
}

ServiceProcess::~ServiceProcess() {
    // Once reaped, the process id may belong to another process, so it must not be killed.
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove(log_path_);
}

std::string ServiceProcess::log() const {
    std::ifstream file(log_path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

std::uint16_t ServiceProcess::wait_listening(std::chrono::milliseconds deadline) {
    static const std::regex listening("listening on https?://[^ ]*:([0-9]+)");
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        std::smatch match;
        const std::string text = log();
        if (std::regex_search(text, match, listening)) return static_cast<std::uint16_t>(std::stoi(match[1]));
        if (exited()) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

bool ServiceProcess::exited() {
    int raw = 0;
    // A child can be reaped only once, so the result is kept in status_ and later calls skip
    // waitpid(). A child killed by SIGKILL, signal 9, gives 137.
    if (status_ < 0 && waitpid(pid_, &raw, WNOHANG) == pid_)
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status_ >= 0;
}

int ServiceProcess::wait_exit(std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!exited() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return status_;
}

void ServiceProcess::signal(int number) {
    if (status_ < 0) ::kill(pid_, number);
}

}  // namespace vantrel::service::testing
