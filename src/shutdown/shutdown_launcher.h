// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace vantrel {

// Thrown when the shutdown cannot be started; the message is the operating
// system's own description.
class LaunchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Has the operating system schedule a forced shutdown. Implementations return once
// the system has answered (bounded: a few seconds), so that a refusal is reported as
// a failure, not as a scheduled shutdown. A newer request replaces a pending one on
// every platform.
class ShutdownLauncher {
public:
    virtual ~ShutdownLauncher() = default;
    // delay_sec is already within the command's range (clamp_shutdown_delay);
    // comment already fits (shutdown_comment). Throws LaunchError with the system's
    // words when the shutdown is not scheduled.
    virtual void schedule(long long delay_sec, const QString& comment) = 0;
};

// Range of the Windows command's "/t" argument.
inline constexpr long long kMaxShutdownDelaySec = 315360000;
// Longest "/c" comment the Windows command accepts, in characters.
inline constexpr int kMaxShutdownCommentChars = 511;

long long clamp_shutdown_delay(long long delay_sec);

// "{actor} 요청으로 종료합니다.", the actor shortened so the whole comment fits.
QString shutdown_comment(const QString& actor);

// The six arguments of the Windows form: /s /f /t <delay> /c <comment>.
QStringList windows_shutdown_arguments(long long delay_sec, const QString& comment);

// The launcher for this run: the rehearsal program when one is configured,
// otherwise the platform's own.
std::unique_ptr<ShutdownLauncher> make_shutdown_launcher(
    const std::optional<std::string>& rehearsal_program);

}  // namespace vantrel
