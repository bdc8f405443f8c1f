#pragma once

#include "core/session_record.h"

#include <chrono>
#include <functional>

namespace vantrel::service {

// The one source of time: tests hand in their own, so expiry, limits and presence are
// checked without waiting.
using Clock = std::function<Millis()>;

inline Millis system_now() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace vantrel::service
