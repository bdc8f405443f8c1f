// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "shutdown/obs_stopper.h"

#include <chrono>

namespace vantrel {

// Room beyond OBS's bound when the shutdown is scheduled first: the command's own answer,
// which starts the countdown before OBS is asked anything, and a machine under load.
inline constexpr std::chrono::seconds kObsStopMargin{5};

// Whether a shutdown with this delay is scheduled before OBS is stopped. With time enough
// for OBS's whole bound, a shutdown that cannot be scheduled leaves the broadcast running;
// with less, OBS goes first, or the shutdown could kill it mid-recording.
inline bool schedule_before_stopping_obs(long long delay_sec) {
    return std::chrono::seconds(delay_sec) > kObsStopBound + kObsStopMargin;
}

}  // namespace vantrel
