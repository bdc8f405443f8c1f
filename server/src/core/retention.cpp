// SPDX-License-Identifier: Apache-2.0
#include "core/retention.h"

#include "metrics/metrics.h"

#include <chrono>
#include <iostream>
#include <thread>

namespace vantrel::service {

// Deletes stale sessions in batches, on a background thread or by a direct call to sweep().
// start() launches run(), which alternates a sweep with a wait on wake_; stop() sets stopping_
// under the mutex, wakes the thread and joins it. The same flag ends a sweep between two batches.
RetentionSweeper::RetentionSweeper(SessionStore& store, Clock clock, RetentionSettings settings,
                                   std::function<void(int)> deleted)
    : store_(store), clock_(std::move(clock)), settings_(settings), deleted_(std::move(deleted)) {}

RetentionSweeper::~RetentionSweeper() { stop(); }

bool RetentionSweeper::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

int RetentionSweeper::sweep() {
    const Millis now = clock_();
    // The lifetimes become points in time once, so all batches of a sweep use the same cutoffs.
    const Staleness stale{now - settings_.idle_lifetime, now - settings_.unpolled_lifetime,
                          now - settings_.spent_code_window};
    int total = 0;
    for (;;) {
        const int deleted = store_.delete_stale(stale, settings_.batch);
        total += deleted;
        metrics::registry().retention_deleted(static_cast<std::uint64_t>(deleted));
        if (deleted > 0 && deleted_) deleted_(deleted);
        // With 1,200 stale sessions and a batch of 500, the rounds delete 500, 500 and 200, and
        // the third ends the sweep.
        if (deleted < settings_.batch || stopping()) break;
        // A lock is not fair: without a pause, the next batch could take the store again
        // before the requests waiting for it.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (total > 0) store_.reclaim_space();
    return total;
}

void RetentionSweeper::start() {
    // A second start() must not assign over a running thread: that would terminate the process.
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

void RetentionSweeper::stop() {
    {
        // Set under the mutex so that run() cannot test the flag, miss the notification and then
        // sleep a whole interval.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void RetentionSweeper::run() {
    for (;;) {
        try {
            if (const int deleted = sweep())
                std::cerr << "retention: deleted " << deleted << " sessions no client had polled for "
                          << settings_.idle_lifetime / 86'400'000 << " days, or ever within "
                          << settings_.unpolled_lifetime / 60'000 << " minutes" << std::endl;
        } catch (const std::exception& error) {
            // Once per interval at most: the next sweep tries again.
            std::cerr << "retention: sweep failed: " << error.what() << std::endl;
            metrics::registry().store_error();
        }
        std::unique_lock lock(mutex_);
        // The flag is tested before waiting as well, so a stop() that came during the sweep ends
        // the thread at once.
        if (wake_.wait_for(lock, settings_.interval, [this] { return stopping_; })) return;
    }
}

}  // namespace vantrel::service
