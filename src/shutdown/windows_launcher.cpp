// SPDX-License-Identifier: Apache-2.0
#include "shutdown/windows_launcher.h"

#include <algorithm>

namespace vantrel {

namespace {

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

bool runs_through_command_interpreter(const QString& program) {
    QString name = program.mid(std::max(program.lastIndexOf(u'/'), program.lastIndexOf(u'\\')) + 1);
    // "C:x.bat" names x.bat in the current folder of drive C.
    if (name.size() >= 2 && name[1] == u':' && name[0].isLetter()) name.remove(0, 2);
    // "x.bat::$DATA" is the file's own data stream: the file is still x.bat.
    if (const qsizetype colon = name.indexOf(u':'); colon >= 0) name.truncate(colon);
    // Windows drops trailing dots and spaces from a file name.
    while (!name.isEmpty() && (name.back() == u'.' || name.back() == u' ')) name.chop(1);
    return name.endsWith(QStringLiteral(".bat"), Qt::CaseInsensitive) ||
           name.endsWith(QStringLiteral(".cmd"), Qt::CaseInsensitive);
}

QString fill_message_inserts(const QString& message, const QStringList& inserts) {
    QString out;
    out.reserve(message.size());
    const qsizetype n = message.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = message[i];
        if (c != u'%' || i + 1 == n) {
            out += c;
            continue;
        }
        const QChar next = message[i + 1];
        if (next >= u'1' && next <= u'9') {
            qsizetype number = next.unicode() - u'0';
            qsizetype j = i + 2;
            if (j < n && message[j] >= u'0' && message[j] <= u'9') number = number * 10 + (message[j++].unicode() - u'0');
            // "%1!s!": a printf format for the insert, between exclamation marks.
            if (j < n && message[j] == u'!') {
                if (const qsizetype close = message.indexOf(u'!', j + 1); close >= 0) j = close + 1;
            }
            if (number <= inserts.size()) out += inserts[number - 1];
            i = j - 1;
            continue;
        }
        switch (next.unicode()) {
        case u'0':
            return out;
        case u'n':
            out += u'\n';
            break;
        case u'r':
            out += u'\r';
            break;
        case u't':
            out += u'\t';
            break;
        case u'b':
            out += u' ';
            break;
        case u'%':
        case u'.':
        case u'!':
            out += next;
            break;
        default:
            // Not an escape: the percent sign is text.
            out += c;
            continue;
        }
        ++i;
    }
    return out;
}

}  // namespace vantrel

#ifdef _WIN32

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

}  // namespace

QString windows_error_text(unsigned long error, const QStringList& inserts) {
    wchar_t* text = nullptr;
    // Inserts are filled here, not by FormatMessageW: it would read as many arguments as
    // the message names, whatever the caller passed.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    QString message;
    if (length > 0 && text) {
        message = fill_message_inserts(QString::fromWCharArray(text, static_cast<qsizetype>(length)),
                                       inserts)
                      .trimmed();
    }
    if (text) LocalFree(text);
    // The system's words as they are; only an error it has no text for shows its number.
    if (message.isEmpty()) message = QStringLiteral("오류 코드 %1").arg(error);
    return message;
}

ProgramEnd windows_run_program(const QString& program, const QStringList& arguments,
                               const QDeadlineTimer& deadline) {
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
        throw LaunchError(windows_error_text(GetLastError(), {native_program}).toStdString());
    }
    CloseHandle(process.hThread);

    const qint64 remaining = deadline.remainingTime();  // -1: no bound
    const DWORD wait_ms = remaining < 0 ? INFINITE
                                        : static_cast<DWORD>(std::min<qint64>(remaining, INFINITE - 1));
    ProgramEnd end;
    DWORD code = 0;
    // A wait that fails tells nothing of the program: it was started, as at the bound.
    if (WaitForSingleObject(process.hProcess, wait_ms) == WAIT_OBJECT_0 &&
        GetExitCodeProcess(process.hProcess, &code)) {
        end.exit_code = code;
    } else {
        end.running = true;
    }
    CloseHandle(process.hProcess);
    return end;
}

void WindowsLauncher::schedule(long long delay_sec, const QString& comment) {
    run_shutdown_command(system_shutdown_path(), delay_sec, comment);
}

}  // namespace vantrel

#endif  // _WIN32
