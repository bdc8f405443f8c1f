// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QDeadlineTimer>
#include <QString>
#include <QStringList>

// How Windows starts a program and words its errors. The text rules are plain string
// work and build everywhere, so that they are tested on Linux as well.

namespace vantrel {

// A command line that the C runtime's argument parser (and CommandLineToArgvW) splits
// back into the program and exactly `arguments`.
QString windows_command_line(const QString& program, const QStringList& arguments);

// Whether Windows would start `program` through cmd.exe: a .bat or .cmd file, in any
// case, trailing dots and spaces and an alternate data stream ignored as Windows
// ignores them. cmd.exe reads quotes its own way, so an argument could run commands.
bool runs_through_command_interpreter(const QString& program);

// Fills the inserts (%1 to %99, with or without a !format!) of a system message with
// `inserts`, one per number; an insert with no value becomes empty. %n is a line break,
// %% %. %! their character, %0 ends the text.
QString fill_message_inserts(const QString& message, const QStringList& inserts);

}  // namespace vantrel

#ifdef _WIN32

#include "shutdown/program_launcher.h"
#include "shutdown/shutdown_launcher.h"

namespace vantrel {

// Runs the system's shutdown.exe with the six arguments.
class WindowsLauncher final : public ShutdownLauncher {
public:
    // Runs it as run_shutdown_command does; throws LaunchError with the system's
    // description when the system folder cannot be read, the program not started or
    // the shutdown not scheduled.
    void schedule(long long delay_sec, const QString& comment) override;
};

// The system's own description of a Win32 error code, in the user's language, its
// inserts (%1: usually the file concerned) filled with `inserts`.
QString windows_error_text(unsigned long error, const QStringList& inserts = {});

// CreateProcessW, no console window, nothing inherited; then waits for the process
// until `deadline` with WaitForSingleObject. Throws LaunchError with the system's
// description of GetLastError() when it cannot start.
ProgramEnd windows_run_program(const QString& program, const QStringList& arguments,
                               const QDeadlineTimer& deadline);

}  // namespace vantrel

#endif  // _WIN32
