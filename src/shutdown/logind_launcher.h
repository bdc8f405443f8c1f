// SPDX-License-Identifier: Apache-2.0
#pragma once

#ifndef _WIN32

#include "shutdown/shutdown_launcher.h"

namespace vantrel {

// Has systemd-logind schedule a power-off over the system D-Bus. The comment has no
// place in that call and is not sent.
class LogindLauncher final : public ShutdownLauncher {
public:
    // Nothing connects until schedule().
    LogindLauncher() = default;

    // Waits at most a few seconds for logind's answer: the scheduling itself is
    // quick, and a hung bus must not freeze the window. Throws LaunchError with the
    // D-Bus error message when the bus is unavailable or logind refuses. A schedule
    // replaces one already pending, which is the rule the other launchers follow.
    void schedule(long long delay_sec, const QString& comment) override;
};

}  // namespace vantrel

#endif  // !_WIN32
