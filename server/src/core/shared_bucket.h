// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "core/session_record.h"

namespace vantrel::service {

// One token bucket that every instance of the service sees, kept in their common database:
// a budget that must hold for the whole service, not per process. The same arithmetic as
// RateLimiter's buckets: up to `capacity` tokens, `per_hour` more of them an hour.
class SharedBucket {
public:
    virtual ~SharedBucket() = default;

    // Takes a token: 0 when there was one, else the whole seconds until there is.
    // Throws StoreError when the database cannot be asked (the caller refuses then).
    virtual int take(Millis now) = 0;
    // Gives back a token taken for an attempt that turned out not to count.
    virtual void refund(Millis now) = 0;
};

}  // namespace vantrel::service
