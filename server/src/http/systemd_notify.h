// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vantrel::service {

// The service manager's notification protocol (a datagram to $NOTIFY_SOCKET), written out
// here rather than linking libsystemd for one sendto. Outside systemd it does nothing.
class SystemdNotifier {
public:
    // From NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID, as systemd sets them.
    static SystemdNotifier from_environment();

    bool active() const { return !socket_path_.empty(); }
    // "READY=1", "STOPPING=1", "WATCHDOG=1"...; false when not sent.
    bool send(std::string_view state) const;
    // The unit's WatchdogSec; zero when it sets none (or the watchdog is another process's).
    std::chrono::microseconds watchdog_timeout() const { return watchdog_timeout_; }

private:
    std::string socket_path_;  // '@' first: an abstract socket
    std::chrono::microseconds watchdog_timeout_{0};
};

// Sends WATCHDOG=1 four times per watchdog timeout, each only after `alive` has shown the
// service still works (it returns within the time it is given). A service stuck for most of
// the timeout stays silent, and systemd kills and restarts it.
class Watchdog {
public:
    Watchdog(const SystemdNotifier& notifier, std::function<bool(std::chrono::milliseconds)> alive);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void run();

    const SystemdNotifier& notifier_;
    std::function<bool(std::chrono::milliseconds)> alive_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vantrel::service
