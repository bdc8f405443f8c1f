// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "core/clock.h"
#include "core/session_store.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vantrel::service {

struct RetentionSettings {
    Millis idle_lifetime = 30LL * 24 * 3'600'000;  // a session whose client has not polled this long goes
    Millis unpolled_lifetime = 3'600'000;          // one whose client never polled goes after this
    Millis spent_code_window = 600'000;            // a spent code's hash is kept this long
    std::chrono::milliseconds interval{5 * 60'000};  // between sweeps
    int batch = 500;                                 // sessions deleted per transaction
};

// Deletes what nobody will use again, so that storage stays at the size of the live
// sessions: every Start leaves the old session behind, and anyone can create one. Runs on a
// thread of its own, never inside a request; each batch is one short transaction, so the
// calls waiting on the store between them are held up little.
class RetentionSweeper {
public:
    // `deleted` hears how many sessions each batch deleted (when any), as soon as they are gone.
    RetentionSweeper(SessionStore& store, Clock clock, RetentionSettings settings,
                     std::function<void(int)> deleted = {});
    ~RetentionSweeper();
    RetentionSweeper(const RetentionSweeper&) = delete;
    RetentionSweeper& operator=(const RetentionSweeper&) = delete;

    // One sweep now, by the clock: batches until one is not full, then the freed space back to
    // the file system. Returns the sessions deleted; throws StoreError (what was deleted
    // before stays deleted).
    int sweep();

    // Sweeps at once and then every interval, until stop(); a failure is logged and tried
    // again at the next. stop() returns once the thread has ended (within one batch).
    void start();
    void stop();

private:
    void run();
    bool stopping() const;

    SessionStore& store_;
    Clock clock_;
    RetentionSettings settings_;
    std::function<void(int)> deleted_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vantrel::service
