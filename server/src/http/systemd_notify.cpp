// SPDX-License-Identifier: Apache-2.0
#include "http/systemd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace vantrel::service {

// Sends state messages to the service manager over the datagram socket named in the environment,
// and feeds its watchdog from a thread for as long as a liveness check passes. The environment is
// read once, into the notifier; send then opens a new socket for each message. Watchdog::run sends
// only after alive_ returns true, so a failed check means silence.
SystemdNotifier SystemdNotifier::from_environment() {
    SystemdNotifier notifier;
    const char* path = std::getenv("NOTIFY_SOCKET");
    // Leaves room for a terminating zero, which also bounds the memcpy in send.
    if (!path || (path[0] != '/' && path[0] != '@') || std::strlen(path) >= sizeof(sockaddr_un::sun_path))
        return notifier;
    notifier.socket_path_ = path;
    // WATCHDOG_PID names the process the watchdog is meant for; another's is not ours.
    if (const char* pid = std::getenv("WATCHDOG_PID"); pid && std::strtoll(pid, nullptr, 10) != getpid())
        return notifier;
    if (const char* usec = std::getenv("WATCHDOG_USEC")) {
        char* end = nullptr;
        const long long value = std::strtoll(usec, &end, 10);
        // The whole text must be a number: "30000000" gives 30 seconds, "30s" leaves the timeout
        // unset.
        if (end && *end == '\0' && value > 0) notifier.watchdog_timeout_ = std::chrono::microseconds(value);
    }
    return notifier;
}

bool SystemdNotifier::send(std::string_view state) const {
    if (!active()) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path_.data(), socket_path_.size());
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
    // Counts only the name's own bytes, since trailing zeros would be part of an abstract name.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path_.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const auto sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&address), length);
    ::close(fd);
    return sent == static_cast<ssize_t>(state.size());
}

Watchdog::Watchdog(const SystemdNotifier& notifier, std::function<bool(std::chrono::milliseconds)> alive)
    : notifier_(notifier), alive_(std::move(alive)), thread_([this] { run(); }) {}

Watchdog::~Watchdog() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void Watchdog::run() {
    // A 30-second timeout gives 7.5 seconds, so one late round does not exhaust it. The floor
    // keeps a tiny timeout from making the loop spin.
    const auto period = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(notifier_.watchdog_timeout() / 4),
                                 std::chrono::milliseconds(1));
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Released so the destructor can set stopping_ during a slow check, though its join still
        // waits for that check.
        lock.unlock();
        if (alive_(period)) notifier_.send("WATCHDOG=1");
        lock.lock();
        wake_.wait_for(lock, period, [this] { return stopping_; });
    }
}

}  // namespace vantrel::service
