// SPDX-License-Identifier: Apache-2.0
#include "app/config.h"
#include "shutdown/program_launcher.h"
#include "shutdown/shutdown_launcher.h"
#include "shutdown/windows_launcher.h"

#include "scoped_env.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vantrel {
namespace {

using test::ScopedEnv;

// Follows a shutdown request from the actor's name to a started program: the name becomes a
// comment of limited length, the comment becomes one of six arguments, and a launcher runs a
// program with them and turns its end into success or a LaunchError. RecorderTest gives each test
// a temporary directory, and scoped environment variables tell the recorder program where to
// write, so they have to be set before schedule() is called. The tests then read those files back.
// The table tests for delays, comments, batch names and message inserts start no program.
const QString kSuffix = QStringLiteral(" 요청으로 종료합니다.");
// U+1F600, two UTF-16 code units.
const QString kEmoji = QString::fromUtf8("\xF0\x9F\x98\x80");

// Comparisons go through UTF-8 so that a failure prints readable text.
std::string utf8(const QString& text) { return text.toStdString(); }
std::vector<std::string> utf8(const QStringList& list) {
    std::vector<std::string> out;
    for (const QString& item : list) out.push_back(utf8(item));
    return out;
}

QString recorder_path() { return test::recorder_program(); }

// The arguments the recorder saved, one per NUL-terminated entry; nullopt while the
// file is missing.
std::optional<QStringList> read_recorded_arguments(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray data = file.readAll();
    QStringList arguments;
    qsizetype start = 0;
    // Each pass takes the bytes up to the next NUL and moves start just behind it; indexOf gives
    // -1 when none is left. The bytes "a", NUL, NUL yield "a" and an empty entry, so empty
    // arguments are not lost.
    for (qsizetype end; (end = data.indexOf('\0', start)) >= 0; start = end + 1) {
        arguments << QString::fromUtf8(data.mid(start, end - start));
    }
    // Bytes behind the last NUL are an entry without its end. The marker makes the comparison fail
    // visibly instead of dropping them.
    if (start != data.size()) arguments << QStringLiteral("<unterminated>");
    return arguments;
}

// A scratch directory with the recorder's log and argument file pointed into it.
class RecorderTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test works with paths in a
    // directory that was not created.
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString path(const QString& name) const { return dir_.filePath(name); }

    // Runs schedule() with the recorder watching and returns what it received.
    QStringList schedule_and_record(ShutdownLauncher& launcher, long long delay,
                                    const QString& comment, const QString& name) {
        // The name keeps the argument files of several calls in one test apart. With a repeated
        // name, the wait below could be satisfied by the file of the earlier call. The log is
        // shared by the calls instead, which lets a test check their order.
        const QString args_file = path(name + QStringLiteral(".args"));
        const ScopedEnv args_env("VANTREL_REHEARSAL_ARGS_FILE", args_file);
        const ScopedEnv log_env("VANTREL_REHEARSAL_LOG", path(QStringLiteral("rehearsal.log")));
        launcher.schedule(delay, comment);
        // The recorder writes the file in one rename, so a file that reads is complete. Read
        // until it does: under wine the renamed file can refuse a reader for a moment.
        std::optional<QStringList> recorded;
        EXPECT_TRUE(test::wait_until([&] {
            recorded = read_recorded_arguments(args_file);
            // A file that opens but holds no entry counts as not there yet, so the wait goes on.
            return recorded && !recorded->isEmpty();
        })) << "the recorder never wrote " << utf8(args_file);
        // After a timeout the failure is already recorded; the empty list makes the caller's
        // comparison fail too, without touching a missing value.
        return recorded.value_or(QStringList{});
    }

    // The directory and what the programs wrote into it are removed when the fixture goes, so each
    // test starts with an empty one.
    QTemporaryDir dir_;
};

TEST(ShutdownDelay, ClampsToTheCommandRange) {
    // Covers both edges and the first value past the upper one: -5 is raised to 0, 315360000
    // stays, and 315360001 falls back to 315360000.
    const struct {
        long long in;
        long long out;
    } cases[] = {
        {-5, 0}, {0, 0}, {120, 120}, {315360000, 315360000}, {315360001, 315360000},
    };
    for (const auto& c : cases) EXPECT_EQ(clamp_shutdown_delay(c.in), c.out) << c.in;
}

TEST(ShutdownCommand, SixWindowsFormArgumentsWithTheCommentAsOne) {
    const struct {
        long long delay;
        QString delay_text;
        QString actor;
    } cases[] = {
        {0, "0", "manager"},
        {20, "20", "김 매니저"},
        {315360000, "315360000", R"(a "quoted" name \ with\\ backslashes\)"},
        {20, "20", "two\nlines\tand tabs"},
    };
    for (const auto& c : cases) {
        const QString comment = shutdown_comment(c.actor);
        EXPECT_EQ(utf8(comment), utf8(c.actor + kSuffix));
        // The comment remains one list element whatever it holds. Quotes, backslashes and line
        // breaks appear here unescaped, so any quoting has to happen later, when the program is
        // started.
        EXPECT_EQ(utf8(windows_shutdown_arguments(c.delay, comment)),
                  utf8({"/s", "/f", "/t", c.delay_text, "/c", c.actor + kSuffix}));
    }
}

TEST(ShutdownComment, ActorIsShortenedToFitWithoutSplittingCharacters) {
    // What the fixed suffix leaves for the name, in UTF-16 code units, which is what
    // QString::size() counts.
    const qsizetype room = kMaxShutdownCommentChars - kSuffix.size();
    const QString a = QString(room, u'a');
    // The emoji takes two code units. Behind room - 1 letters only its first half would fit, so
    // the whole emoji is dropped; behind room - 2 letters it ends exactly at the cut and stays. A
    // NUL would end a C string early, so it is replaced by U+FFFD, which keeps the length.
    const struct {
        const char* name;
        QString actor;
        QString kept_actor;
    } cases[] = {
        {"fits exactly", a, a},
        {"600 characters", QString(600, u'b'), QString(room, u'b')},
        {"emoji straddles the cut", a.left(room - 1) + kEmoji + "tail", a.left(room - 1)},
        {"emoji ends at the cut", a.left(room - 2) + kEmoji + "tail", a.left(room - 2) + kEmoji},
        {"NUL cannot reach a command line", QString("a") + QChar(u'\0') + "b",
         QString("a") + QChar(QChar::ReplacementCharacter) + "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString comment = shutdown_comment(c.actor);
        EXPECT_EQ(utf8(comment), utf8(c.kept_actor + kSuffix));
        // Not an equality, because dropping a straddling emoji leaves the comment one unit short
        // of the limit.
        EXPECT_LE(comment.size(), kMaxShutdownCommentChars);
    }
    // Plain letters can be cut anywhere, so here the limit must be used in full; this rules out a
    // cut that takes more than needed.
    EXPECT_EQ(shutdown_comment(QString(600, u'b')).size(), kMaxShutdownCommentChars);
}

TEST_F(RecorderTest, ProgramLauncherPassesExactlyTheSixArguments) {
    // With a shell between launcher and program, $HOME and the id command would be expanded and
    // the newline would split the line. The quotes and backslashes test the Windows side, where
    // the arguments travel as one command line and must be split back into the same six.
    const QString cases[] = {
        shutdown_comment("manager"),
        shutdown_comment(R"(이름 "따옴표" \백슬래시\ 'single')"),
        shutdown_comment("-leading dash\nand a newline $HOME `id`"),
        shutdown_comment(QString(600, u'x')),
    };
    ProgramLauncher launcher(recorder_path());
    int i = 0;
    for (const QString& comment : cases) {
        const QString name = QString::number(i++);
        EXPECT_EQ(utf8(schedule_and_record(launcher, 20, comment, name)),
                  utf8({"/s", "/f", "/t", "20", "/c", comment}));
    }
    // One log line per call.
    QFile log(path("rehearsal.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    // Four comments must give four line breaks. A second call for one request would raise the
    // count, and so would the newline inside the third comment if it reached the log unescaped.
    EXPECT_EQ(log.readAll().count('\n'), std::size(cases));
}

TEST_F(RecorderTest, KoreanPathFromTheEnvironmentStartsTheProgram) {
    // A recorder in a Korean user folder, named the way a Korean Windows account is.
    const QString folder = path(QStringLiteral("사용자 김민지"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // Keeps the recorder's own file name, with its extension if it has one, so that the copy can
    // be started in the same way.
    const QString program = folder + u'/' + QFileInfo(recorder_path()).fileName();
    ASSERT_TRUE(QFile::copy(recorder_path(), program));

    // Has to be set before config_from_env reads the environment. From there the path travels as
    // UTF-8 in the config to the factory, which is the route under test.
    const ScopedEnv program_env("VANTREL_SHUTDOWN_PROGRAM", program);
    const AppConfig config = config_from_env(process_env);
    // Must end the test on failure: the next line dereferences the value, and without one the
    // factory would not be asked for the rehearsal program.
    ASSERT_TRUE(config.shutdown_program);
    EXPECT_EQ(*config.shutdown_program, utf8(program));

    const auto launcher = make_shutdown_launcher(config.shutdown_program);
    const QString comment = shutdown_comment(QStringLiteral("매니저"));
    EXPECT_EQ(utf8(schedule_and_record(*launcher, 5, comment, "korean")),
              utf8({"/s", "/f", "/t", "5", "/c", comment}));
}

TEST(ProcessEnvironment, PresentCountsAsSetEvenWhenEmpty) {
    const char* name = "VANTREL_TEST_PRESENCE";
    {
        // Each block lets its ScopedEnv end before the next one begins, so the three states do not
        // overlap.
        const ScopedEnv unset(name, std::nullopt);
        EXPECT_EQ(process_env(name), std::nullopt);
    }
    {
        const ScopedEnv empty(name, QString());
        EXPECT_EQ(process_env(name), std::optional<std::string>(""));
    }
    {
        const ScopedEnv text(name, QStringLiteral("값 ✓"));
        EXPECT_EQ(process_env(name), std::optional<std::string>("값 ✓"));
    }
    // With the last scope closed the variable is absent again, which shows that ScopedEnv restores
    // the earlier state. This relies on the name not being set outside the test.
    EXPECT_EQ(process_env(name), std::nullopt);
}

TEST_F(RecorderTest, ProgramThatCannotStartGivesTheSystemDescription) {
    // The content is a valid script, but the file never gets execute permission, so on Linux its
    // mode alone prevents the start.
    QFile not_executable(path("not-executable"));
    ASSERT_TRUE(not_executable.open(QIODevice::WriteOnly));
    not_executable.write("#!/bin/sh\nexit 0\n");
    not_executable.close();
    ASSERT_TRUE(QDir(dir_.path()).mkdir("a-directory"));

    for (const QString& program :
         {path("missing-program"), path("not-executable"), path("a-directory")}) {
        SCOPED_TRACE(utf8(program));
        ProgramLauncher launcher(program);
        try {
            launcher.schedule(20, shutdown_comment("manager"));
            ADD_FAILURE() << "started a program that cannot run";
        } catch (const LaunchError& e) {
            // For the file without permission and for the directory, any non-empty text will do;
            // the missing program is held to the system's description below.
            EXPECT_STRNE(e.what(), "");
            // The system's own words, not a generic "failed to start".
            if (program.endsWith(QStringLiteral("missing-program"))) {
                EXPECT_TRUE(QString::fromStdString(e.what()).contains(test::missing_program_description()))
                    << e.what() << " / " << utf8(test::missing_program_description());
            }
        }
    }
}

#ifndef _WIN32
// The started program is on its own: its own session, default signal handling although
// this process ignores SIGPIPE, none of this process's descriptors, and once it ends it
// does not linger as a zombie child.
TEST_F(RecorderTest, StartedProgramIsDetachedCleanAndReaped) {
    const QString report = path("report");
    QFile script(path("inspect"));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    // The report holds four lines: the process ID, field 6 of its stat entry, which is the session
    // ID, the mask of ignored signals, and whether the inherited descriptor is open. Cutting the
    // stat line at spaces works because the script's name contains none. The text goes to a
    // temporary name first and is then renamed, so a report that exists is complete.
    script.write("#!/bin/sh\n"
                 "{ echo $$; cut -d' ' -f6 /proc/$$/stat; grep '^SigIgn:' /proc/$$/status;\n"
                 "  if [ -e /proc/$$/fd/$INHERITED_FD ]; then echo open; else echo closed; fi\n"
                 "} > \"$REPORT.tmp\" && mv \"$REPORT.tmp\" \"$REPORT\"\n");
    script.close();
    ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    // High, so that it cannot be one the shell opens for itself.
    const int inherited = fcntl(0, F_DUPFD, 200);
    // F_DUPFD returns the lowest free descriptor from 200 up, or -1 on failure. It leaves
    // close-on-exec off, so the script would inherit the descriptor unless the start closes it.
    ASSERT_GE(inherited, 200);
    struct sigaction ignore {};
    struct sigaction old_pipe {};
    // Handlers are reset by exec, but an ignored signal stays ignored in the new program, so
    // SIG_IGN is the state that shows whether the start puts the default back.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe);
    {
        const ScopedEnv report_env("REPORT", report);
        const ScopedEnv fd_env("INHERITED_FD", QString::number(inherited));
        const ProgramEnd end = run_program(script.fileName(), {}, QDeadlineTimer(10000));
        EXPECT_FALSE(end.running);
        EXPECT_FALSE(end.failed());
    }
    // Put back before the first ASSERT that follows, since a failed one leaves the function and
    // SIGPIPE would stay ignored for later tests.
    sigaction(SIGPIPE, &old_pipe, nullptr);
    close(inherited);

    ASSERT_TRUE(test::wait_until([&] { return QFileInfo::exists(report); }));
    QFile file(report);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    // A complete report splits into five parts, the last one empty behind the final line break.
    // Indexes 0 to 3 are read below, so four are required.
    ASSERT_GE(lines.size(), 4) << utf8(lines.join(u'|'));
    EXPECT_NE(lines[1].toLongLong(), static_cast<long long>(getsid(0))) << "same session";
    // The mask is hexadecimal and signal n has bit n - 1. SIGPIPE is 13 on Linux, so the bit
    // tested is 12, or 0x1000.
    const qulonglong ignored = lines[2].section(u':', 1).trimmed().toULongLong(nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << "SIGPIPE still ignored";
    EXPECT_EQ(utf8(lines[3]), "closed");

    // An ended child keeps its /proc entry as a zombie until its parent collects it, so the entry
    // disappears only once this process has done so.
    const QString proc_entry = QStringLiteral("/proc/") + lines[0];
    EXPECT_TRUE(test::wait_until([&] { return !QFileInfo::exists(proc_entry); }))
        << "the ended program is still a child of this process";
}
#endif

TEST_F(RecorderTest, RehearsalValueAlwaysSelectsTheRehearsalProgram) {
    // The program-launcher check comes first: any other launcher would be the real one.
    const auto launcher = make_shutdown_launcher(recorder_path().toStdString());
    auto* program = dynamic_cast<ProgramLauncher*>(launcher.get());
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(utf8(program->program()), utf8(recorder_path()));
    const QString comment = shutdown_comment("manager");
    EXPECT_EQ(utf8(schedule_and_record(*launcher, 0, comment, "factory")),
              utf8({"/s", "/f", "/t", "0", "/c", comment}));

    // Present but empty: a clear error, never the platform's shutdown.
    const auto empty = make_shutdown_launcher(std::string());
    ASSERT_NE(dynamic_cast<ProgramLauncher*>(empty.get()), nullptr);
    try {
        empty->schedule(20, comment);
        ADD_FAILURE() << "an empty rehearsal program was accepted";
    } catch (const LaunchError& e) {
        // The message has to name the variable, so that the reader knows which setting is empty.
        EXPECT_NE(std::string(e.what()).find("VANTREL_SHUTDOWN_PROGRAM"), std::string::npos)
            << e.what();
    }
}

// What the recorder's log says was called, in order: "schedule" or "abort".
QStringList calls_in_log(const QString& log_path) {
    QFile log(log_path);
    QStringList calls;
    // A missing log reads as no calls, so the caller's comparison fails and shows an empty list.
    if (!log.open(QIODevice::ReadOnly)) return calls;
    for (const QByteArray& line : log.readAll().split('\n')) {
        // The log ends with a line break, so split leaves an empty last piece that is not a call.
        if (line.isEmpty()) continue;
        // Linux: "<time> shutdown /a"; Windows: "shutdown [/a]".
        const bool abort = line.contains("shutdown /a") || line.contains("shutdown [/a]");
        calls << (abort ? QStringLiteral("abort") : QStringLiteral("schedule"));
    }
    return calls;
}

// The words a refusal with shutdown.exe's exit code reads as.
QString refusal_text(unsigned long code) {
#ifdef _WIN32
    return windows_error_text(code);
#else
    // A Linux exit status keeps the low byte.
    return QStringLiteral("종료 프로그램이 실패했습니다 (종료 코드 %1): %2")
        .arg(code & 0xFF)
        .arg(recorder_path());
#endif
}

// The program's exit code is the result: schedule() returns only once it is known, a
// refusal is a LaunchError in the system's words, and "already pending" is answered by
// aborting and scheduling again. The wait does not run the event loop.
TEST_F(RecorderTest, TheProgramsExitCodeIsTheResult) {
    const struct {
        const char* name;
        QString exit;
        // The exit code that the error must report, or nullopt when the request is expected to
        // succeed.
        std::optional<unsigned long> refused;
        // The exit code is fixed for the whole row, so with 1190 the schedule after the abort is
        // refused as well. That refusal is final: the log must show no third attempt. Code 5 must
        // lead to no abort at all.
        QStringList calls;
    } cases[] = {
        {"scheduled", "0", std::nullopt, {"schedule"}},
        {"no right", "5", 5, {"schedule"}},
        {"pending and not abortable", "1190", 1190, {"schedule", "abort", "schedule"}},
    };
    ProgramLauncher launcher(recorder_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString log = path(QString::fromLatin1(c.name) + QStringLiteral(".log"));
        const ScopedEnv log_env("VANTREL_REHEARSAL_LOG", log);
        const ScopedEnv exit_env("VANTREL_REHEARSAL_EXIT", c.exit);
        bool event_loop_ran = false;
        // A zero timer fires as soon as events are processed. If schedule() ran a nested event
        // loop while it waits, the flag would already be set at the check below.
        QTimer::singleShot(0, [&] { event_loop_ran = true; });
        std::optional<std::string> error;
        try {
            launcher.schedule(20, shutdown_comment("manager"));
        } catch (const LaunchError& e) {
            error = e.what();
        }
        EXPECT_FALSE(event_loop_ran) << "the wait let the event loop run";
        // Comparing optionals covers both directions: an error that was not expected fails, and so
        // does an expected one that never came.
        EXPECT_EQ(error, c.refused ? std::optional(utf8(refusal_text(*c.refused))) : std::nullopt);
        EXPECT_EQ(utf8(calls_in_log(log)), utf8(c.calls));
        // Lets the timer fire while event_loop_ran still exists. Its lambda holds a reference to
        // that local, which would be dangling if the timer fired in a later pass.
        test::wait_until([&] { return event_loop_ran; });
    }
}

// A second request while the first shutdown is pending: the newest stands, as with logind.
TEST_F(RecorderTest, ANewerRequestReplacesThePendingShutdown) {
    const QString pending = path("pending");
    const ScopedEnv pending_env("VANTREL_REHEARSAL_PENDING_FILE", pending);
    ProgramLauncher launcher(recorder_path());

    const QString first = shutdown_comment("first");
    EXPECT_EQ(utf8(schedule_and_record(launcher, 60, first, "first")),
              utf8({"/s", "/f", "/t", "60", "/c", first}));
    // The recorder's sign that the first shutdown is pending. Without it the second request would
    // have nothing to replace and the test would lose its point.
    ASSERT_TRUE(QFileInfo::exists(pending));

    const QString second = shutdown_comment("second");
    EXPECT_EQ(utf8(schedule_and_record(launcher, 5, second, "second")),
              utf8({"/s", "/f", "/t", "5", "/c", second}));
    // The first request takes one call. The second is refused because of the pending one, aborts
    // it and schedules again, which makes four calls for two requests.
    EXPECT_EQ(utf8(calls_in_log(path("rehearsal.log"))),
              utf8({"schedule", "schedule", "abort", "schedule"}));
    EXPECT_TRUE(QFileInfo::exists(pending)) << "the newest request is not pending";
}

TEST(WindowsStart, BatchFilesAreRecognisedAsWindowsReadsTheName) {
    // Windows drops dots and spaces at the end of a file name, so "run.bat . ." opens run.bat, and
    // ::$DATA names the main stream of the same file. The extension that counts is the last one of
    // the last path part: C:\x.bat\run.exe is no batch file, and neither is run.bat.exe.
    const struct {
        QString program;
        bool batch;
    } cases[] = {
        {"run.bat", true},
        {"RUN.BAT", true},
        {"C:\\tools\\run.Cmd", true},
        {"C:/tools/run.cmd", true},
        {"run.bat.", true},
        {"run.bat . .", true},
        {"C:run.bat", true},
        {"run.bat::$DATA", true},
        {"run.exe", false},
        {"run.bat.exe", false},
        {"run.bats", false},
        {"C:\\x.bat\\run.exe", false},
        {"cmd", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // Decided from the name alone; none of the listed files has to exist.
        EXPECT_EQ(runs_through_command_interpreter(c.program), c.batch) << utf8(c.program);
    }
}

TEST(WindowsStart, MessageInsertsAreFilled) {
    const QString file = QStringLiteral("C:\\사용자\\run.ps1");
    // Numbers are read as far as they go, so %12 is the twelfth insert, l, and not %1 followed by
    // a 2. A number without an insert leaves nothing behind, and a format such as !s! is
    // swallowed. %n breaks the line, %0 ends the message there, and a percent sign that starts no
    // known sequence stays as it is.
    const struct {
        QString message;
        QStringList inserts;
        QString filled;
    } cases[] = {
        {"%1 is not a valid Win32 application.", {file}, file + " is not a valid Win32 application."},
        {"%1은(는) 올바른 Win32 응용 프로그램이 아닙니다.", {file}, file + "은(는) 올바른 Win32 응용 프로그램이 아닙니다."},
        {"%1!s! cannot run in %2.", {file}, file + " cannot run in ."},
        {"from %1 to %12%", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}, "from a to l%"},
        {"100%% done%.%nnext line%0 never shown", {}, "100% done.\nnext line"},
        {"%1", {}, ""},
        {"no inserts at all", {file}, "no inserts at all"},
        {"50 % off %q", {}, "50 % off %q"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8(fill_message_inserts(c.message, c.inserts)), utf8(c.filled)) << utf8(c.message);
    }
}

#ifdef _WIN32
// cmd.exe would read the manager's name as commands; nothing of the batch file runs.
TEST_F(RecorderTest, BatchFileIsRefusedAsTheRehearsalProgram) {
    // Running either batch file would create this file, so its absence at the end shows that the
    // refusal came before anything was started.
    const QString marker = path("batch-ran");
    for (const QString& name : {QStringLiteral("rehearsal.bat"), QStringLiteral("rehearsal.CMD")}) {
        QFile batch(path(name));
        ASSERT_TRUE(batch.open(QIODevice::WriteOnly));
        batch.write(("@echo ran > \"" + QDir::toNativeSeparators(marker) + "\"\r\n").toLocal8Bit());
        batch.close();
    }
    // Other spellings of the two files just written: Windows normally ignores case and drops the
    // trailing dot and space, so each name leads to a real batch file and the refusal cannot come
    // from a missing one.
    for (const QString& program :
         {path("rehearsal.bat"), path("REHEARSAL.BAT"), path("rehearsal.CMD. ")}) {
        SCOPED_TRACE(utf8(program));
        ProgramLauncher launcher(program);
        try {
            // Read by cmd.exe, the quote would close the quoted comment and the ampersand would
            // begin a second command.
            launcher.schedule(20, shutdown_comment(R"(x" & echo injected & ")"));
            ADD_FAILURE() << "a batch file was started";
        } catch (const LaunchError& e) {
            const QString message = QString::fromUtf8(e.what());
            EXPECT_TRUE(message.contains(QStringLiteral("배치 파일"))) << e.what();
            EXPECT_TRUE(message.contains(QDir::toNativeSeparators(program))) << e.what();
        }
    }
    EXPECT_FALSE(QFileInfo::exists(marker));
}

// A script or a file without a Windows program in it cannot be started: the system's words
// never hold a bare "%1", and its text for 193 (ERROR_BAD_EXE_FORMAT, "%1 is not a valid
// Win32 application.") names the file.
TEST_F(RecorderTest, AProgramWindowsCannotRunIsNamedInTheMessage) {
    for (const QString& name : {QStringLiteral("rehearsal.ps1"), QStringLiteral("rehearsal")}) {
        SCOPED_TRACE(utf8(name));
        QFile script(path(name));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("Write-Output 'not a program'\r\n");
        script.close();
        // Qt uses forward slashes in paths; the message is expected to show the name with
        // backslashes.
        const QString native = QDir::toNativeSeparators(script.fileName());
        try {
            ProgramLauncher(script.fileName()).schedule(20, shutdown_comment("manager"));
            ADD_FAILURE() << "a text file ran as a program";
        } catch (const LaunchError& e) {
            EXPECT_FALSE(QString::fromUtf8(e.what()).contains(QStringLiteral("%1"))) << e.what();
        }
        wchar_t* raw = nullptr;
        // With ALLOCATE_BUFFER Windows allocates the text itself, which is why the address of raw
        // is passed and LocalFree has to release it. IGNORE_INSERTS leaves %1 in place, so this is
        // the unfilled template. If the lookup fails, raw stays null and the template is empty.
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                           FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, 193, 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
        const QString template_text = raw ? QString::fromWCharArray(raw) : QString();
        if (raw) LocalFree(raw);
        const QString text = windows_error_text(193, {native});
        EXPECT_FALSE(text.contains(QStringLiteral("%1"))) << utf8(text);
        // The file can be named only where the system's own text has a place for it, so a template
        // without %1 skips this check.
        if (template_text.contains(QStringLiteral("%1"))) {
            EXPECT_TRUE(text.contains(native)) << utf8(text);
        }
    }
}
#else
// The end as it was seen: a signal is a failure in words, and a program still running at
// the bound counts as started, returns at the bound and is reaped when it ends.
TEST_F(RecorderTest, SignalledAndStillRunningProgramsAsSeenAtTheBound) {
    QFile killed(path("killed"));
    ASSERT_TRUE(killed.open(QIODevice::WriteOnly));
    // The shell sends the signal to itself, so it ends without an exit code of its own.
    killed.write("#!/bin/sh\nkill -TERM $$\n");
    killed.close();
    ASSERT_TRUE(killed.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    try {
        ProgramLauncher(killed.fileName()).schedule(20, shutdown_comment("manager"));
        ADD_FAILURE() << "a program ended by a signal counted as scheduled";
    } catch (const LaunchError& e) {
        // Compared with strsignal() rather than a fixed word, because its text depends on the
        // locale.
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QString::fromLocal8Bit(strsignal(SIGTERM))))
            << e.what();
    }

    const QString pid_file = path("pid");
    // The script loops until this file exists, so the test decides when the program ends.
    const QString go = path("go");
    QFile waiting(path("waiting"));
    ASSERT_TRUE(waiting.open(QIODevice::WriteOnly));
    // The process ID is renamed into place, so the file is complete once it exists. Exit code 7
    // would count as a failure, but it comes after the bound, when the result has long been
    // returned.
    waiting.write(("#!/bin/sh\necho $$ > '" + pid_file + ".tmp' && mv '" + pid_file + ".tmp' '" +
                   pid_file + "'\nwhile [ ! -e '" + go + "' ]; do sleep 0.05; done\nexit 7\n")
                      .toUtf8());
    waiting.close();
    ASSERT_TRUE(waiting.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QElapsedTimer clock;
    clock.start();
    // The go file does not exist yet, so the program cannot end within these 300 milliseconds and
    // the deadline alone ends the wait.
    const ProgramEnd end = run_program(waiting.fileName(), {}, QDeadlineTimer(300));
    EXPECT_TRUE(end.running);
    EXPECT_FALSE(end.failed());
    // Ten milliseconds of slack allow for a timer that ends slightly early. The wide upper limit
    // tolerates a busy machine while still catching a wait that ignores the bound.
    EXPECT_GE(clock.elapsed(), 290);
    EXPECT_LT(clock.elapsed(), 5000);

    ASSERT_TRUE(test::wait_until([&] { return QFileInfo::exists(pid_file); }));
    QFile pid_text(pid_file);
    ASSERT_TRUE(pid_text.open(QIODevice::ReadOnly));
    const QString proc_entry = QStringLiteral("/proc/") + QString::fromUtf8(pid_text.readAll()).trimmed();
    // The entry has to be there now; otherwise the wait for its disappearance would succeed at
    // once and prove nothing.
    ASSERT_TRUE(QFileInfo::exists(proc_entry));
    // Opening for writing creates the file, and the temporary QFile closes it at once. The script
    // leaves its loop at the next look, at most about 0.05 seconds later.
    QFile(go).open(QIODevice::WriteOnly);
    EXPECT_TRUE(test::wait_until([&] { return !QFileInfo::exists(proc_entry); }))
        << "the program that outlived the bound is still a child of this process";
}
#endif

}  // namespace
}  // namespace vantrel
