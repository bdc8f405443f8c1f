// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <unistd.h>

namespace vantrel::service {

// Log lines gathered in memory and written to a file descriptor in batches: one write(2)
// per batch instead of one per line, which under load was a visible share of the CPU.
//
// A line is written at the latest `interval` after it was given, when the batch reaches
// `capacity` bytes, at flush() and at destruction; lines stay whole and in the order
// write() was called. A write that fails drops its batch (a dead descriptor costs one
// failing call per batch, never a spin). The process must ignore SIGPIPE, as the service
// does, or a closed pipe ends it.
class BufferedLog {
public:
    struct Options {
        int fd = STDERR_FILENO;  // not owned
        std::size_t capacity = 64 * 1024;
        std::chrono::milliseconds interval{100};
    };

    BufferedLog();
    explicit BufferedLog(Options options);
    ~BufferedLog();  // writes what is left
    BufferedLog(const BufferedLog&) = delete;
    BufferedLog& operator=(const BufferedLog&) = delete;

    // Adds the line and a '\n'. Only the writer that fills the batch writes it out itself.
    void write(std::string_view line) noexcept;
    // Writes everything given so far before it returns.
    void flush() noexcept;

private:
    void run();

    const Options options_;

    std::mutex mutex_;  // held only to append or to swap the batch out
    std::condition_variable wake_;
    std::string pending_;
    bool stopping_ = false;

    // One batch on the descriptor at a time, taken before the swap: batches go out in the
    // order they were taken. Guards spare_, the buffer being written.
    std::mutex out_mutex_;
    std::string spare_;

    std::thread thread_;  // last: starts once the rest is set up
};

}  // namespace vantrel::service
