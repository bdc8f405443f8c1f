// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "app/config.h"

#include <QString>

#include <optional>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace vantrel::test {

// Sets (or with nullopt removes) a variable in the process environment, which started
// programs inherit. On Windows through the UTF-16 environment, so any text survives.
inline void set_env(const char* name, const std::optional<QString>& value) {
#ifdef _WIN32
    const std::wstring wide_name = QString::fromLatin1(name).toStdWString();
    if (value) {
        SetEnvironmentVariableW(wide_name.c_str(), value->toStdWString().c_str());
    } else {
        SetEnvironmentVariableW(wide_name.c_str(), nullptr);
    }
#else
    if (value) {
        setenv(name, value->toUtf8().constData(), 1);
    } else {
        unsetenv(name);
    }
#endif
}

// Sets an environment variable for the scope and restores the earlier state; a program
// started meanwhile inherits it.
class ScopedEnv final {
public:
    ScopedEnv(const char* name, const std::optional<QString>& value) : name_(name) {
        if (const auto old = process_env(name)) old_ = QString::fromStdString(*old);
        set_env(name_, value);
    }
    ~ScopedEnv() { set_env(name_, old_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<QString> old_;
};

}  // namespace vantrel::test
