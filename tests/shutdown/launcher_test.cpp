#include "app/config.h"
#include "shutdown/program_launcher.h"
#include "shutdown/shutdown_launcher.h"

#include "test_util.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <cstdlib>
#include <windows.h>
#else
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vantrel {
namespace {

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

// Sets (or with nullopt removes) a variable in the process environment, which started
// programs inherit. On Windows through the UTF-16 environment, so any text survives.
void set_env(const char* name, const std::optional<QString>& value) {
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

// Sets an environment variable for the scope and restores the earlier state; the
// recorder inherits the process environment when it starts.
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

// The arguments the recorder saved, one per NUL-terminated entry; nullopt while the
// file is missing.
std::optional<QStringList> read_recorded_arguments(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray data = file.readAll();
    QStringList arguments;
    qsizetype start = 0;
    for (qsizetype end; (end = data.indexOf('\0', start)) >= 0; start = end + 1) {
        arguments << QString::fromUtf8(data.mid(start, end - start));
    }
    if (start != data.size()) arguments << QStringLiteral("<unterminated>");
    return arguments;
}

// A scratch directory with the recorder's log and argument file pointed into it.
class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString path(const QString& name) const { return dir_.filePath(name); }

    // Runs schedule() with the recorder watching and returns what it received.
    QStringList schedule_and_record(ShutdownLauncher& launcher, long long delay,
                                    const QString& comment, const QString& name) {
        const QString args_file = path(name + QStringLiteral(".args"));
        const ScopedEnv args_env("VANTREL_REHEARSAL_ARGS_FILE", args_file);
        const ScopedEnv log_env("VANTREL_REHEARSAL_LOG", path(QStringLiteral("rehearsal.log")));
        launcher.schedule(delay, comment);
        // The recorder writes the file in one rename, so a file that reads is complete. Read
        // until it does: under wine the renamed file can refuse a reader for a moment.
        std::optional<QStringList> recorded;
        EXPECT_TRUE(test::wait_until([&] {
            recorded = read_recorded_arguments(args_file);
            return recorded && !recorded->isEmpty();
        })) << "the recorder never wrote " << utf8(args_file);
        return recorded.value_or(QStringList{});
    }

    QTemporaryDir dir_;
};

TEST(ShutdownDelay, ClampsToTheCommandRange) {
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
        EXPECT_EQ(utf8(windows_shutdown_arguments(c.delay, comment)),
                  utf8({"/s", "/f", "/t", c.delay_text, "/c", c.actor + kSuffix}));
    }
}

TEST(ShutdownComment, ActorIsShortenedToFitWithoutSplittingCharacters) {
    const qsizetype room = kMaxShutdownCommentChars - kSuffix.size();
    const QString a = QString(room, u'a');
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
        EXPECT_LE(comment.size(), kMaxShutdownCommentChars);
    }
    EXPECT_EQ(shutdown_comment(QString(600, u'b')).size(), kMaxShutdownCommentChars);
}

TEST_F(RecorderTest, ProgramLauncherPassesExactlyTheSixArguments) {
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
    EXPECT_EQ(log.readAll().count('\n'), std::size(cases));
}

TEST_F(RecorderTest, KoreanPathFromTheEnvironmentStartsTheProgram) {
    // A recorder in a Korean user folder, named the way a Korean Windows account is.
    const QString folder = path(QStringLiteral("사용자 김민지"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString program = folder + u'/' + QFileInfo(recorder_path()).fileName();
    ASSERT_TRUE(QFile::copy(recorder_path(), program));

    const ScopedEnv program_env("VANTREL_SHUTDOWN_PROGRAM", program);
    const AppConfig config = config_from_env(process_env);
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
    EXPECT_EQ(process_env(name), std::nullopt);
}

TEST_F(RecorderTest, ProgramThatCannotStartGivesTheSystemDescription) {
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
    script.write("#!/bin/sh\n"
                 "{ echo $$; cut -d' ' -f6 /proc/$$/stat; grep '^SigIgn:' /proc/$$/status;\n"
                 "  if [ -e /proc/$$/fd/$INHERITED_FD ]; then echo open; else echo closed; fi\n"
                 "} > \"$REPORT.tmp\" && mv \"$REPORT.tmp\" \"$REPORT\"\n");
    script.close();
    ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    // High, so that it cannot be one the shell opens for itself.
    const int inherited = fcntl(0, F_DUPFD, 200);
    ASSERT_GE(inherited, 200);
    struct sigaction ignore {};
    struct sigaction old_pipe {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe);
    {
        const ScopedEnv report_env("REPORT", report);
        const ScopedEnv fd_env("INHERITED_FD", QString::number(inherited));
        start_detached(script.fileName(), {});
    }
    sigaction(SIGPIPE, &old_pipe, nullptr);
    close(inherited);

    ASSERT_TRUE(test::wait_until([&] { return QFileInfo::exists(report); }));
    QFile file(report);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    ASSERT_GE(lines.size(), 4) << utf8(lines.join(u'|'));
    EXPECT_NE(lines[1].toLongLong(), static_cast<long long>(getsid(0))) << "same session";
    const qulonglong ignored = lines[2].section(u':', 1).trimmed().toULongLong(nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << "SIGPIPE still ignored";
    EXPECT_EQ(utf8(lines[3]), "closed");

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
        EXPECT_NE(std::string(e.what()).find("VANTREL_SHUTDOWN_PROGRAM"), std::string::npos)
            << e.what();
    }
}

}  // namespace
}  // namespace vantrel
