#include "shutdown/windows_launcher.h"

#ifdef _WIN32

#include "shutdown/program_launcher.h"

#include <QtGlobal>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <vector>

namespace vantrel {

namespace {

// The absolute path of the system's shutdown.exe. A bare name would let Windows
// search the program's own folder and the current directory first.
QString system_shutdown_path() {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        const UINT length = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
        if (length == 0) {
            const DWORD error = GetLastError();
            throw LaunchError(qt_error_string(static_cast<int>(error)).toStdString());
        }
        if (length < buffer.size()) {
            QString path = QString::fromWCharArray(buffer.data(), static_cast<qsizetype>(length));
            if (!path.endsWith(u'\\')) path += u'\\';
            return path + QStringLiteral("shutdown.exe");
        }
        // Too small: length is the size needed, terminating null included.
        buffer.resize(length);
    }
}

}  // namespace

void WindowsLauncher::schedule(long long delay_sec, const QString& comment) {
    // QProcess quotes each argument for CreateProcessW, so the comment arrives as one
    // argument with its spaces and quotes.
    start_detached(system_shutdown_path(), windows_shutdown_arguments(delay_sec, comment));
}

}  // namespace vantrel

#endif  // _WIN32
