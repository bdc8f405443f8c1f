// SPDX-License-Identifier: Apache-2.0
#include "shutdown/program_launcher.h"

#ifdef _WIN32
#include "shutdown/windows_launcher.h"
#else
#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;
#endif

#include <utility>

namespace vantrel {

#ifndef _WIN32
namespace {

pid_t spawn(const QString& program, const QStringList& arguments) {
    // posix_spawn, not QProcess: glibc starts the program without copying this
    // process's page tables (and QProcess forks twice), which is most of the time
    // between a request arriving and the program running.
    std::vector<QByteArray> bytes;
    bytes.reserve(static_cast<size_t>(arguments.size()) + 1);
    bytes.push_back(QFile::encodeName(program));
    for (const QString& argument : arguments) bytes.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& b : bytes) argv.push_back(b.data());
    argv.push_back(nullptr);

    // Its own session, default signal dispositions (the parent may ignore SIGPIPE), no
    // blocked signals and none of this process's descriptors but the standard three.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                        POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    pid_t pid = 0;
    // glibc reports a failed exec (missing, not executable) as the result.
    const int error = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (error != 0) throw LaunchError(qt_error_string(error).toStdString());
    return pid;
}

// Waits for the child's end until the deadline, blocking in poll() on a pidfd (no event
// loop, no signal handler). Returns whether it ended and was reaped here.
bool wait_for_end(pid_t pid, const QDeadlineTimer& deadline, int& status) {
    // The system call itself: glibc 2.36's wrapper header lacks C linkage for C++.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    bool ended = false;
    for (;;) {
        const pid_t reaped = waitpid(pid, &status, WNOHANG);
        if (reaped == pid) {
            ended = true;
            break;
        }
        // ECHILD: reaped elsewhere (SIGCHLD ignored): its result cannot be known.
        if (reaped < 0 && errno != EINTR) break;
        const qint64 remaining = deadline.remainingTime();  // -1: no bound
        if (remaining == 0) break;
        const int wait_ms = remaining < 0 ? -1 : static_cast<int>(std::min<qint64>(remaining, INT_MAX));
        if (fd >= 0) {
            pollfd readable{fd, POLLIN, 0};
            poll(&readable, 1, wait_ms);
        } else {
            // Kernels before 5.3 have no pidfd: look again in short steps.
            const int step_ms = wait_ms < 0 ? 5 : std::min(wait_ms, 5);
            const timespec step{0, step_ms * 1000000L};
            nanosleep(&step, nullptr);
        }
    }
    if (fd >= 0) close(fd);
    return ended;
}

// Keeps a program that outlived the bound from lingering as a zombie once it ends. It
// runs whether or not the reaper can start, so a failure to start one is not a failure
// to launch.
void reap_later(pid_t pid) {
    try {
        std::thread([pid] {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
    }
}

}  // namespace
#endif

ProgramEnd run_program(const QString& program, const QStringList& arguments,
                       const QDeadlineTimer& deadline) {
#ifdef _WIN32
    // QProcess reports only "Process failed to start" there; this keeps the system's
    // own description of the failure.
    return windows_run_program(program, arguments, deadline);
#else
    const pid_t pid = spawn(program, arguments);
    ProgramEnd end;
    int status = 0;
    if (!wait_for_end(pid, deadline, status)) {
        end.running = true;
        reap_later(pid);
    } else if (WIFSIGNALED(status)) {
        end.signal = WTERMSIG(status);
    } else {
        end.exit_code = static_cast<unsigned long>(WEXITSTATUS(status));
    }
    return end;
#endif
}

QString program_failure_text(const QString& program, const ProgramEnd& end) {
#ifdef _WIN32
    return windows_error_text(end.exit_code, {QString(program).replace(u'/', u'\\')});
#else
    if (end.signal != 0) {
        return QStringLiteral("종료 프로그램이 신호로 끝났습니다 (%1: %2): %3")
            .arg(end.signal)
            .arg(QString::fromLocal8Bit(strsignal(end.signal)), program);
    }
    return QStringLiteral("종료 프로그램이 실패했습니다 (종료 코드 %1): %2").arg(end.exit_code).arg(program);
#endif
}

bool says_already_scheduled(const ProgramEnd& end) {
#ifdef _WIN32
    constexpr unsigned long code = kShutdownAlreadyScheduled;
#else
    constexpr unsigned long code = kShutdownAlreadyScheduled & 0xFF;
#endif
    return !end.running && end.signal == 0 && end.exit_code == code;
}

void run_shutdown_command(const QString& program, long long delay_sec, const QString& comment) {
    const QDeadlineTimer deadline(kShutdownCommandBoundMs);
    const QStringList schedule = windows_shutdown_arguments(delay_sec, comment);
    ProgramEnd end = run_program(program, schedule, deadline);
    if (says_already_scheduled(end)) {
        // The abort's own code does not matter (nothing abortable: 1116): the schedule
        // after it tells whether the new request stands. An abort still running at the
        // bound leaves that unknown, so the refusal is reported.
        if (!run_program(program, {QStringLiteral("/a")}, deadline).running) {
            end = run_program(program, schedule, deadline);
        }
    }
    if (end.failed()) throw LaunchError(program_failure_text(program, end).toStdString());
}

ProgramLauncher::ProgramLauncher(QString program) : program_(std::move(program)) {}

void ProgramLauncher::schedule(long long delay_sec, const QString& comment) {
    if (program_.isEmpty()) {
        throw LaunchError(
            "리허설용 종료 프로그램이 지정되지 않았습니다. 환경 변수 "
            "VANTREL_SHUTDOWN_PROGRAM에 프로그램 경로를 넣거나 변수를 지워 주세요.");
    }
#ifdef _WIN32
    if (runs_through_command_interpreter(program_)) {
        throw LaunchError(
            QStringLiteral("배치 파일(.bat, .cmd)은 리허설용 종료 프로그램으로 쓸 수 없습니다: %1. "
                           "cmd.exe는 인수의 따옴표를 따로 읽어, 요청자 이름이 명령으로 실행될 수 "
                           "있습니다. VANTREL_SHUTDOWN_PROGRAM에 .exe 프로그램을 지정해 주세요.")
                .arg(QString(program_).replace(u'/', u'\\'))
                .toStdString());
    }
#endif
    run_shutdown_command(program_, delay_sec, comment);
}

}  // namespace vantrel
