#pragma once

#ifdef _WIN32

#include "shutdown/shutdown_launcher.h"

#include <QString>
#include <QStringList>

namespace vantrel {

// Runs the system's shutdown.exe with the six arguments.
class WindowsLauncher final : public ShutdownLauncher {
public:
    // Starts it detached and returns at once; throws LaunchError with the system's
    // description when the system folder cannot be read or the program not started.
    void schedule(long long delay_sec, const QString& comment) override;
};

// A command line that the C runtime's argument parser (and CommandLineToArgvW) splits
// back into the program and exactly `arguments`.
QString windows_command_line(const QString& program, const QStringList& arguments);

// The system's own description of a Win32 error code, in the user's language.
QString windows_error_text(unsigned long error);

// CreateProcessW, detached, no console window, nothing inherited. Throws LaunchError
// with the system's description of GetLastError() when it cannot start.
void windows_start_detached(const QString& program, const QStringList& arguments);

}  // namespace vantrel

#endif  // _WIN32
