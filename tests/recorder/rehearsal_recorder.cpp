// SPDX-License-Identifier: Apache-2.0
// Stands in for shutdown.exe in the Windows tests, as scripts/rehearsal-shutdown does on
// Linux: it records the call it received and does nothing else.
//
//   VANTREL_REHEARSAL_LOG        file that gets one line per call
//                                (default: %TEMP%\vantrel-rehearsal-shutdown.log)
//   VANTREL_REHEARSAL_ARGS_FILE  when set, replaced by the arguments of the latest call in
//                                UTF-8, each followed by a NUL byte
//   VANTREL_REHEARSAL_EXIT       when set, the exit code of every call, as shutdown.exe
//                                answers a refusal (5: no right; 1190: a shutdown is
//                                already pending)
//   VANTREL_REHEARSAL_PENDING_FILE  when set, plays shutdown.exe's pending shutdown: a
//                                schedule while the file exists exits 1190, otherwise it
//                                makes the file; /a removes it (1116 when there was none)
#ifndef _WIN32
#error "Windows only: Linux uses scripts/rehearsal-shutdown"
#endif

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <string>

namespace {

std::string utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
    return out;
}

std::wstring env(const wchar_t* name) {
    wchar_t buffer[32768];
    const DWORD length = GetEnvironmentVariableW(name, buffer, 32768);
    return length > 0 && length < 32768 ? std::wstring(buffer, length) : std::wstring();
}

bool write_file(const std::wstring& path, const std::string& bytes, bool append) {
    HANDLE file = CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = bytes.empty() || (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()),
                                                &written, nullptr) &&
                                      written == bytes.size());
    CloseHandle(file);
    return ok;
}

}  // namespace

int main() {
    // The wide command line: main()'s argv went through the ANSI code page.
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return 1;

    const bool abort_call = argc > 1 && std::wstring(argv[1]) == L"/a";
    std::string line = "shutdown";
    std::string args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = utf8(argv[i]);
        line += " [" + arg + "]";
        args += arg;
        args += '\0';
    }
    LocalFree(argv);

    std::wstring log = env(L"VANTREL_REHEARSAL_LOG");
    if (log.empty()) log = env(L"TEMP") + L"\\vantrel-rehearsal-shutdown.log";
    // One line per call: newlines inside arguments are shown escaped.
    std::string one_line;
    for (char c : line) one_line += c == '\n' ? std::string("\\n") : std::string(1, c);
    write_file(log, one_line + "\n", true);

    const std::wstring args_file = env(L"VANTREL_REHEARSAL_ARGS_FILE");
    if (!args_file.empty()) {
        // Written beside the target and then renamed, so a reader never sees half a file.
        const std::wstring tmp = args_file + L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
        if (!write_file(tmp, args, false) ||
            !MoveFileExW(tmp.c_str(), args_file.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            DeleteFileW(tmp.c_str());
            return 1;
        }
    }

    const std::wstring exit_code = env(L"VANTREL_REHEARSAL_EXIT");
    if (!exit_code.empty()) return static_cast<int>(std::wcstoul(exit_code.c_str(), nullptr, 10));
    const std::wstring pending = env(L"VANTREL_REHEARSAL_PENDING_FILE");
    if (!pending.empty()) {
        if (abort_call) return DeleteFileW(pending.c_str()) ? 0 : 1116;  // ERROR_NO_SHUTDOWN_IN_PROGRESS
        if (GetFileAttributesW(pending.c_str()) != INVALID_FILE_ATTRIBUTES) return 1190;
        if (!write_file(pending, "", false)) return 1;
    }
    return 0;
}
