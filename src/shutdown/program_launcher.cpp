#include "shutdown/program_launcher.h"

#ifdef _WIN32
#include "shutdown/windows_launcher.h"
#else
#include <QProcess>
#endif

#include <utility>

namespace vantrel {

void start_detached(const QString& program, const QStringList& arguments) {
#ifdef _WIN32
    // QProcess reports only "Process failed to start" there; this keeps the system's
    // own description of the failure.
    windows_start_detached(program, arguments);
#else
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    // Detached: nothing waits for the process or keeps a handle to it, and it
    // outlives this program.
    qint64 pid = 0;
    if (!process.startDetached(&pid)) throw LaunchError(process.errorString().toStdString());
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
