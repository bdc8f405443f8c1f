// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "core/session_record.h"

#include <chrono>
#include <concepts>
#include <functional>
#include <type_traits>
#include <utility>

namespace vantrel::service {

// The one source of time: tests hand in their own, so expiry, limits and presence are
// checked without waiting.
//
// Two readings. The wall clock (milliseconds since the Unix epoch) for what is stored or
// compared with other instances: expiry, a code's lifetime, when a client was last seen. A
// monotonic one for what lives in this process only, the rate buckets: the wall clock steps
// (NTP, an operator, a machine resumed), and a bucket timed by it freezes when it steps back
// and refills when it steps forward.
class Clock {
public:
    using Reading = std::function<Millis()>;

    // One reading for both: a test clock that the test moves by hand moves both.
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, Clock> && std::is_invocable_r_v<Millis, F&>)
    Clock(F reading) : wall_(std::move(reading)) {}
    Clock(Reading wall, Reading monotonic) : wall_(std::move(wall)), monotonic_(std::move(monotonic)) {}

    // The wall clock.
    Millis operator()() const { return wall_(); }
    // Never goes back; its zero means nothing: only differences between two readings count.
    Millis monotonic() const { return monotonic_ ? monotonic_() : wall_(); }

private:
    Reading wall_;
    Reading monotonic_;
};

inline Millis system_now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

inline Millis steady_now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// What the service runs on.
inline Clock real_clock() { return Clock(system_now, steady_now); }

}  // namespace vantrel::service
