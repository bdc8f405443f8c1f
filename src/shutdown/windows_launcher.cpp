#include "shutdown/windows_launcher.h"

#ifdef _WIN32

#include <QtGlobal>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <vector>

namespace vantrel {

namespace {

// The absolute path of the system's shutdown.exe. A bare name would let Windows
// search the program's own folder and the current directory first.
QString system_shutdown_path() {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        const UINT length = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
        if (length == 0) throw LaunchError(windows_error_text(GetLastError()).toStdString());
        if (length < buffer.size()) {
            QString path = QString::fromWCharArray(buffer.data(), static_cast<qsizetype>(length));
            if (!path.endsWith(u'\\')) path += u'\\';
            return path + QStringLiteral("shutdown.exe");
        }
        // Too small: length is the size needed, terminating null included.
        buffer.resize(length);
    }
}

// One argument as the C runtime reads it back: quoted when it holds white space or a
// quote (or is empty); backslashes are literal except before a quote, where each
// is doubled and the quote escaped.
void append_quoted(QString& line, const QString& argument) {
    const bool plain = !argument.isEmpty() && std::none_of(argument.begin(), argument.end(), [](QChar c) {
        return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'"';
    });
    if (plain) {
        line += argument;
        return;
    }
    line += u'"';
    qsizetype backslashes = 0;
    for (const QChar c : argument) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"') {
            line += QString(backslashes * 2 + 1, u'\\');
        } else {
            line += QString(backslashes, u'\\');
        }
        backslashes = 0;
        line += c;
    }
    // Before the closing quote every backslash is doubled.
    line += QString(backslashes * 2, u'\\');
    line += u'"';
}

}  // namespace

QString windows_command_line(const QString& program, const QStringList& arguments) {
    // The program name is read up to the next quote with no escapes, and a Windows
    // path cannot hold a quote.
    QString line = u'"' + QString(program).replace(u'/', u'\\') + u'"';
    for (const QString& argument : arguments) {
        line += u' ';
        append_quoted(line, argument);
    }
    return line;
}

QString windows_error_text(unsigned long error) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    QString message;
    if (length > 0 && text) message = QString::fromWCharArray(text, static_cast<qsizetype>(length)).trimmed();
    if (text) LocalFree(text);
    // The system's words as they are; only an error it has no text for shows its number.
    if (message.isEmpty()) message = QStringLiteral("오류 코드 %1").arg(error);
    return message;
}

void windows_start_detached(const QString& program, const QStringList& arguments) {
    const QString native_program = QString(program).replace(u'/', u'\\');
    QString command_line = windows_command_line(native_program, arguments);
    // CreateProcessW may write into the command line.
    std::vector<wchar_t> line(static_cast<size_t>(command_line.size()) + 1, L'\0');
    command_line.toWCharArray(line.data());
    const std::wstring application = native_program.toStdWString();

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The application name is given, so no search path is tried, and nothing but the
    // environment is inherited; no console window opens for a console program.
    if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP,
                        nullptr, nullptr, &startup, &process)) {
        throw LaunchError(windows_error_text(GetLastError()).toStdString());
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

void WindowsLauncher::schedule(long long delay_sec, const QString& comment) {
    windows_start_detached(system_shutdown_path(), windows_shutdown_arguments(delay_sec, comment));
}

}  // namespace vantrel

#endif  // _WIN32
