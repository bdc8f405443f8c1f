// SPDX-License-Identifier: Apache-2.0
#include "http/log_sink.h"

#include <cerrno>

#include <poll.h>

namespace vantrel::service {

namespace {

// All of `bytes`, across partial writes and signals. False when the descriptor fails; what
// was not written is given up, so a closed pipe or a full disk never holds the log back.
bool write_all(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Someone made the descriptor non-blocking (it may be shared with a terminal):
            // wait a while for room, as a blocking write would, but not for ever.
            pollfd ready{fd, POLLOUT, 0};
            const int ready_count = ::poll(&ready, 1, 1000);
            if (ready_count == 0 || (ready_count < 0 && errno != EINTR)) return false;
        } else {
            return false;  // EPIPE, EBADF, ENOSPC, EIO, or 0 bytes taken
        }
    }
    return true;
}

}  // namespace

BufferedLog::BufferedLog() : BufferedLog(Options{}) {}

BufferedLog::BufferedLog(Options options) : options_(options) {
    // Both buffers hold a full batch from the start, and the swap keeps their capacity:
    // a line costs no allocation.
    pending_.reserve(options_.capacity);
    spare_.reserve(options_.capacity);
    thread_ = std::thread([this] { run(); });
}

BufferedLog::~BufferedLog() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    flush();
}

void BufferedLog::write(std::string_view line) noexcept {
    std::unique_lock lock(mutex_);
    // No room: write the batch out first, here, so that the buffer does not grow and a slow
    // descriptor slows the writers down instead of filling the memory.
    while (!pending_.empty() && pending_.size() + line.size() + 1 > options_.capacity) {
        lock.unlock();
        flush();
        lock.lock();
    }
    const bool was_empty = pending_.empty();
    try {
        pending_.reserve(pending_.size() + line.size() + 1);  // only a line over capacity grows it
    } catch (...) {
        return;  // out of memory: this line is lost, the log goes on
    }
    pending_.append(line).push_back('\n');
    const bool full = pending_.size() >= options_.capacity;
    lock.unlock();
    if (full)
        flush();  // a line as large as the buffer goes out at once, whole
    else if (was_empty)
        wake_.notify_one();  // the first line of a batch starts the timer, not every line
}

void BufferedLog::flush() noexcept {
    std::lock_guard out(out_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) return;
        pending_.swap(spare_);  // pending_ gets the written buffer back, emptied, with its capacity
    }
    // Outside mutex_: writers keep appending while the descriptor takes its time.
    write_all(options_.fd, spare_);
    spare_.clear();
}

void BufferedLog::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        if (stopping_) return;  // the destructor writes the rest
        // A batch waits at most one interval from its first line: later lines ride along.
        wake_.wait_for(lock, options_.interval, [this] { return stopping_; });
        lock.unlock();
        flush();
        lock.lock();
    }
}

}  // namespace vantrel::service
