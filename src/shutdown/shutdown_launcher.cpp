// SPDX-License-Identifier: Apache-2.0
#include "shutdown/shutdown_launcher.h"

#include "shutdown/program_launcher.h"

#ifdef _WIN32
#include "shutdown/windows_launcher.h"
#else
#include "shutdown/logind_launcher.h"
#endif

#include <algorithm>

namespace vantrel {

namespace {

// What follows the actor in the comment; the actor is the only part that may shrink.
const QString kCommentSuffix = QStringLiteral(" 요청으로 종료합니다.");

}  // namespace

long long clamp_shutdown_delay(long long delay_sec) {
    return std::clamp(delay_sec, 0LL, kMaxShutdownDelaySec);
}

QString shutdown_comment(const QString& actor) {
    QString name = actor;
    // A command line cannot carry U+0000: the argument would end there and lose the
    // rest of the comment. Replace it so the comment stays whole.
    name.replace(QChar(u'\0'), QChar(QChar::ReplacementCharacter));

    // Windows counts the limit in UTF-16 code units, which is what QString holds.
    const qsizetype room = kMaxShutdownCommentChars - kCommentSuffix.size();
    if (name.size() > room) {
        name.truncate(room);
        // Never leave the first half of a surrogate pair behind.
        if (!name.isEmpty() && name.back().isHighSurrogate()) name.chop(1);
    }
    return name + kCommentSuffix;
}

QStringList windows_shutdown_arguments(long long delay_sec, const QString& comment) {
    // QString::number ignores the locale: always ASCII digits, no grouping.
    return {QStringLiteral("/s"), QStringLiteral("/f"), QStringLiteral("/t"),
            QString::number(delay_sec), QStringLiteral("/c"), comment};
}

std::unique_ptr<ShutdownLauncher> make_shutdown_launcher(
    const std::optional<std::string>& rehearsal_program) {
    // A present rehearsal variable always wins, even when empty: falling back to the
    // real shutdown on a misconfigured rehearsal would power the machine off.
    if (rehearsal_program) {
        return std::make_unique<ProgramLauncher>(QString::fromStdString(*rehearsal_program));
    }
#ifdef _WIN32
    return std::make_unique<WindowsLauncher>();
#else
    return std::make_unique<LogindLauncher>();
#endif
}

}  // namespace vantrel
