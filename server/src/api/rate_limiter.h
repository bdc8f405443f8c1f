// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "core/session_record.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vantrel::service {

// Token buckets, one per key (a client address), or a single one for a global budget.
// A bucket holds up to `capacity` tokens and gains `per_hour` of them an hour.
//
// `now` is a reading of the monotonic clock (Clock::monotonic): the buckets live in this
// process only, and a step of the wall clock must neither freeze nor refill them.
class RateLimiter {
public:
    struct Settings {
        double capacity = 10;
        double per_hour = 10;
    };
    // At most `max_keys` buckets are kept; past that, keys that are full again are
    // forgotten, and while none is, new keys share one bucket (memory stays bounded under a
    // flood of addresses, and the flood still pays).
    explicit RateLimiter(Settings settings, std::size_t max_keys = 100'000);

    // Takes a token: 0 when there was one, else the whole seconds until there is.
    int take(const std::string& key, Millis now);
    // Gives back a token taken for an attempt that turned out not to count.
    void refund(const std::string& key, Millis now);

    std::size_t keys() const;

private:
    struct Bucket {
        double tokens = 0;
        Millis updated = 0;
    };
    Bucket& bucket(const std::string& key, Millis now);
    void refill(Bucket& bucket, Millis now) const;

    Settings settings_;
    std::size_t max_keys_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace vantrel::service
