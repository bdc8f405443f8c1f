#pragma once

#include "shutdown/shutdown_launcher.h"

#include <QString>

namespace vantrel {

// Starts a given program with the six Windows-form arguments in place of the real
// shutdown. Used for rehearsals and tests, where the program only records its call.
class ProgramLauncher final : public ShutdownLauncher {
public:
    explicit ProgramLauncher(QString program);

    // Starts the program detached and returns at once. Throws LaunchError when the
    // program is empty or cannot be started.
    void schedule(long long delay_sec, const QString& comment) override;

    const QString& program() const { return program_; }

private:
    QString program_;
};

// Starts `program` detached with `arguments` (no shell, no waiting). Throws
// LaunchError with the operating system's description when it cannot be started.
void start_detached(const QString& program, const QStringList& arguments);

}  // namespace vantrel
