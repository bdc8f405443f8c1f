// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "shutdown/shutdown_launcher.h"

#include <QDeadlineTimer>
#include <QString>
#include <QStringList>

namespace vantrel {

// Starts a given program with the six Windows-form arguments in place of the real
// shutdown. Used for rehearsals and tests, where the program only records its call.
// It is treated as shutdown.exe is: waited for, and its exit code is the result.
class ProgramLauncher final : public ShutdownLauncher {
public:
    explicit ProgramLauncher(QString program);

    // Runs the program as run_shutdown_command does. Throws LaunchError when the program
    // is empty, is a batch file on Windows, cannot be started or ends with a failure.
    void schedule(long long delay_sec, const QString& comment) override;

    const QString& program() const { return program_; }

private:
    QString program_;
};

// What became of a started program by the bound.
struct ProgramEnd {
    // Still running at the bound: it was started, and runs on unwatched.
    bool running = false;
    // The exit code (Windows: the process's, a Win32 error code for shutdown.exe;
    // Linux: the exit status, 0 to 255).
    unsigned long exit_code = 0;
    // Linux: the signal that ended it, 0 when it exited.
    int signal = 0;

    bool failed() const { return !running && (exit_code != 0 || signal != 0); }
};

// Starts `program` with `arguments` (no shell) and waits for its end until `deadline`,
// blocking: the event loop does not run meanwhile, so nothing else acts before the
// result is known. Throws LaunchError with the operating system's description when the
// program cannot be started.
ProgramEnd run_program(const QString& program, const QStringList& arguments,
                       const QDeadlineTimer& deadline);

// The words for a failed end: on Windows the system's description of the exit code,
// on Linux the exit status or the signal with the program's path.
QString program_failure_text(const QString& program, const ProgramEnd& end);

// shutdown.exe's exit code when a shutdown is already pending
// (ERROR_SHUTDOWN_IS_SCHEDULED). A Linux exit status keeps only the low byte, so a
// rehearsal program there says the same with 1190 & 0xFF.
inline constexpr unsigned long kShutdownAlreadyScheduled = 1190;
bool says_already_scheduled(const ProgramEnd& end);

// The whole bound of one run_shutdown_command: shutdown.exe answers at once, and the
// window does not react while it waits.
inline constexpr int kShutdownCommandBoundMs = 5000;

// Runs a program that takes shutdown.exe's arguments and reports failure as
// LaunchError. When it answers that a shutdown is already pending, the pending one is
// aborted ("/a") and the new one scheduled again: the newest request stands, as
// systemd-logind does on Linux, so that a second request from the manager (a changed
// delay) and a pending Windows Update restart do not leave the manager's request
// refused while the client keeps running. If the schedule after the abort fails, that
// failure is what is reported.
void run_shutdown_command(const QString& program, long long delay_sec, const QString& comment);

}  // namespace vantrel
