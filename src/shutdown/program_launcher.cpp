#include "shutdown/program_launcher.h"

#ifdef _WIN32
#include "shutdown/windows_launcher.h"
#else
#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;
#endif

#include <utility>

namespace vantrel {

void start_detached(const QString& program, const QStringList& arguments) {
#ifdef _WIN32
    // QProcess reports only "Process failed to start" there; this keeps the system's
    // own description of the failure.
    windows_start_detached(program, arguments);
#else
    // posix_spawn, not QProcess::startDetached: glibc starts the program without copying
    // this process's page tables (and QProcess forks twice), which is most of the time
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

    // Nothing waits for the program's end; this only keeps it from lingering as a zombie.
    // The program outlives this one (its parent then becomes init). It runs whether or not
    // the reaper can start, so a failure to start one is not a failure to launch.
    try {
        std::thread([pid] {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
    }
#endif
}

ProgramLauncher::ProgramLauncher(QString program) : program_(std::move(program)) {}

void ProgramLauncher::schedule(long long delay_sec, const QString& comment) {
    if (program_.isEmpty()) {
        throw LaunchError(
            "리허설용 종료 프로그램이 지정되지 않았습니다. 환경 변수 "
            "VANTREL_SHUTDOWN_PROGRAM에 프로그램 경로를 넣거나 변수를 지워 주세요.");
    }
    start_detached(program_, windows_shutdown_arguments(delay_sec, comment));
}

}  // namespace vantrel
