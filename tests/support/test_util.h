// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>

#include <QString>

#ifdef _WIN32
#include "shutdown/windows_launcher.h"
#else
#include <cerrno>
#endif

#include <chrono>
#include <functional>
#include <ostream>

namespace vantrel::test {

// Runs the event loop until the condition holds or the deadline passes.
// Returns whether the condition held. Never a fixed sleep.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    QDeadlineTimer deadline(timeout);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}


// The program that stands in for the system's shutdown: it records its call and does
// nothing else.
inline QString recorder_program() {
#ifdef _WIN32
    return QCoreApplication::applicationDirPath() + QStringLiteral("/rehearsal-recorder.exe");
#else
    return QStringLiteral(VANTREL_SOURCE_DIR "/scripts/rehearsal-shutdown");
#endif
}

// What the system says when a program to start does not exist.
inline QString missing_program_description() {
#ifdef _WIN32
    return windows_error_text(2);  // ERROR_FILE_NOT_FOUND
#else
    return qt_error_string(ENOENT);
#endif
}

}  // namespace vantrel::test

// Readable QString values in test failures.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
QT_END_NAMESPACE
