#pragma once

#ifdef _WIN32

#include "shutdown/shutdown_launcher.h"

namespace vantrel {

// Runs the system's shutdown.exe with the six arguments.
class WindowsLauncher final : public ShutdownLauncher {
public:
    // Starts it detached and returns at once; throws LaunchError with the system's
    // description when the system folder cannot be read or the program not started.
    void schedule(long long delay_sec, const QString& comment) override;
};

}  // namespace vantrel

#endif  // _WIN32
