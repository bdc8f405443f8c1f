// SPDX-License-Identifier: Apache-2.0
#include "app/single_instance.h"
#include "app/window_hooks.h"

#include "fake_service.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QWidget>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#else
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace vantrel::test {
namespace {

const QString kSecondStartSays = QStringLiteral("이미 실행 중이야: 그 창을 앞으로 가져왔어.");

// Starts of the real program as a user of their own: a private user name and home folder, so
// that the local socket is this test's alone (not a developer's running copy, not another
// test's).
class OneUser : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(home.isValid()); }
    void TearDown() override {
        for (auto& program : programs) {
            program->kill();
            program->waitForFinished();
        }
        // A killed copy leaves its socket file in the temporary folder; nobody answers on it now.
        QLocalServer::removeServer(instance_address(name()));
    }

    // The name the program derives, from the user name and the home folder it sees: HOME on
    // Linux; on Windows the account's profile folder, whatever the environment says.
    QString name() const {
#ifdef _WIN32
        return instance_name(instance_user(kUser), QDir::homePath());
#else
        return instance_name(instance_user(kUser), home.path());
#endif
    }

    QProcess& start() {
        programs.push_back(std::make_unique<QProcess>());
        QProcess& program = *programs.back();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("HOME", home.path());
        env.insert("USER", kUser);
        env.insert("USERNAME", kUser);
        env.insert("VANTREL_SERVER_URL", QString::fromStdString(service.url()));
        env.insert("VANTREL_OBS", "off");
        // Never the real shutdown, whatever happens.
        env.insert("VANTREL_SHUTDOWN_PROGRAM", recorder_program());
        program.setProcessEnvironment(env);
        program.start(VANTREL_TEST_BIN_DIR "/vantrel-streamer", {});
        EXPECT_TRUE(program.waitForStarted());
        return program;
    }

    // Whether a copy answers on the user's name; the probe says nothing and goes.
    bool answering() const {
        QLocalSocket probe;
        probe.connectToServer(instance_address(name()));
        return probe.waitForConnected(1000);
    }

    static QString error_text(QProcess& program) { return QString::fromUtf8(program.readAllStandardError()); }

    // Each test process a user of its own: tests run side by side.
    const QString kUser = QStringLiteral("vantrel-test-%1").arg(QCoreApplication::applicationPid());
    QTemporaryDir home;
    FakeService service;
    std::vector<std::unique_ptr<QProcess>> programs;
};

TEST_F(OneUser, ASecondStartBringsTheRunningWindowUpAndEndsWithoutARequest) {
    QProcess& first = start();
    ASSERT_TRUE(wait_until([&] { return answering(); })) << error_text(first).toStdString();

    QProcess& second = start();
    ASSERT_TRUE(second.waitForFinished(15000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(error_text(second).contains(kSecondStartSays)) << error_text(second).toStdString();

    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_TRUE(answering());
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(OneUser, ACrashedCopysSocketDoesNotStopTheNextStart) {
    QProcess& crashed = start();
    ASSERT_TRUE(wait_until([&] { return answering(); }));
    crashed.kill();  // as a crash: nothing of the program runs on the way out
    ASSERT_TRUE(crashed.waitForFinished());
#ifndef _WIN32
    // What the crash left: a socket file that nobody answers on (a pipe goes with its process).
    ASSERT_TRUE(QFileInfo::exists(instance_address(name())));
#endif
    ASSERT_FALSE(answering());

    QProcess& next = start();
    ASSERT_TRUE(wait_until([&] { return answering(); })) << error_text(next).toStdString();
    EXPECT_EQ(next.state(), QProcess::Running);
    EXPECT_FALSE(error_text(next).contains(QStringLiteral("다른 실행")));
    // And it is the copy that later starts are handed to.
    QProcess& later = start();
    ASSERT_TRUE(later.waitForFinished(15000));
    EXPECT_EQ(later.exitCode(), 0);
    EXPECT_TRUE(error_text(later).contains(kSecondStartSays)) << error_text(later).toStdString();
    EXPECT_EQ(next.state(), QProcess::Running);
}

TEST_F(OneUser, StartsAtTheSameMomentLeaveOneCopy) {
    // Also when they all find a crashed copy's socket: one of them takes it over, not each.
    for (const bool after_a_crash : {false, true}) {
        SCOPED_TRACE(after_a_crash ? "after a crash" : "nothing running");
        TearDown();
        programs.clear();
        if (after_a_crash) {
            QProcess& crashed = start();
            ASSERT_TRUE(wait_until([&] { return answering(); }));
            crashed.kill();
            ASSERT_TRUE(crashed.waitForFinished());
            programs.clear();
        }
        constexpr int kStarts = 4;
        for (int i = 0; i < kStarts; ++i) start();
        const auto ended = [&] {
            int count = 0;
            for (auto& program : programs) count += program->state() == QProcess::NotRunning;
            return count;
        };
        ASSERT_TRUE(wait_until([&] { return ended() == kStarts - 1; }, std::chrono::seconds(30)));
        // The one left is not merely slow to end.
        ASSERT_TRUE(wait_until([&] { return answering(); }));
        EXPECT_EQ(ended(), kStarts - 1);
        for (auto& program : programs) {
            if (program->state() != QProcess::NotRunning) continue;
            EXPECT_EQ(program->exitCode(), 0);
            EXPECT_TRUE(error_text(*program).contains(kSecondStartSays)) << error_text(*program).toStdString();
        }
    }
    EXPECT_TRUE(service.requests().empty());
}

// This test process plays the running copy, with a real window; the real program is the
// second start.
class RunningHere : public OneUser {
protected:
    void SetUp() override {
        OneUser::SetUp();
        instance = std::make_unique<SingleInstance>(name());
        ASSERT_EQ(instance->claim(), SingleInstance::Claim::First);
        window = std::make_unique<QWidget>();
        window->setWindowTitle("running copy");
        QObject::connect(instance.get(), &SingleInstance::raise_requested, window.get(),
                         [this] { bring_to_front(window.get()); });
    }
    void TearDown() override {
        instance.reset();
        window.reset();
        OneUser::TearDown();
    }

    // The second start, run to its end while this process answers it.
    void run_second_start() {
        QProcess& second = start();
        ASSERT_TRUE(wait_until([&] { return second.state() == QProcess::NotRunning; }, std::chrono::seconds(15)));
        EXPECT_EQ(second.exitCode(), 0);
        EXPECT_TRUE(error_text(second).contains(kSecondStartSays)) << error_text(second).toStdString();
    }

    std::unique_ptr<SingleInstance> instance;
    std::unique_ptr<QWidget> window;
};

TEST_F(RunningHere, TheMinimisedWindowIsRestoredAndActivated) {
    QWidget elsewhere;
    elsewhere.show();
    window->showMinimized();
    elsewhere.activateWindow();
    ASSERT_TRUE(wait_until([&] { return QApplication::activeWindow() == &elsewhere; }));
    ASSERT_TRUE(window->isMinimized());

    run_second_start();
    EXPECT_FALSE(window->isMinimized());
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(wait_until([&] { return QApplication::activeWindow() == window.get(); }));
}

TEST_F(RunningHere, StrangeClientsAreDroppedAndTheNextStartIsAnswered) {
    int raised = 0;
    QObject::connect(instance.get(), &SingleInstance::raise_requested, [&] { ++raised; });
    const struct {
        const char* what;
        QByteArray says;
    } clients[] = {
        {"a megabyte without a line break", QByteArray(1 << 20, 'x')},
        {"a line of its own", "hello\n"},
        {"the request without its line break", "raise"},
        {"nothing at all", {}},
    };
    for (const auto& c : clients) {
        SCOPED_TRACE(c.what);
        QLocalSocket client;
        client.connectToServer(instance_address(name()));
        ASSERT_TRUE(client.waitForConnected(1000));
        client.write(c.says);
        // Dropped by the running copy, within its bound for a silent client.
        EXPECT_TRUE(wait_until([&] { return client.state() == QLocalSocket::UnconnectedState; },
                               std::chrono::seconds(5)));
        EXPECT_EQ(client.readAll(), QByteArray());
    }
    EXPECT_EQ(raised, 0);

    window->showMinimized();
    run_second_start();
    EXPECT_EQ(raised, 1);
    EXPECT_FALSE(window->isMinimized());
}

TEST_F(RunningHere, CallersAtTheSameMomentAreEachAnswered) {
    int raised = 0;
    QObject::connect(instance.get(), &SingleInstance::raise_requested, [&] { ++raised; });
    // Silent callers keep their connections until the running copy drops them; the others
    // are answered meanwhile, not after. They connect one after another with this thread
    // held in between, as the running copy's is while a shutdown is carried out: each finds
    // the name ready to take its call.
    constexpr int kEach = 3;
    std::vector<std::unique_ptr<QLocalSocket>> silent, asking;
    for (auto* group : {&silent, &asking}) {
        for (int i = 0; i < kEach; ++i) {
            group->push_back(std::make_unique<QLocalSocket>());
            group->back()->connectToServer(instance_address(name()));
            ASSERT_TRUE(group->back()->waitForConnected(1000));
        }
    }
    for (auto& caller : asking) caller->write("raise\n");
    std::vector<QByteArray> answers(kEach);
    EXPECT_TRUE(wait_until([&] {
        int complete = 0;
        for (int i = 0; i < kEach; ++i) {
            answers[i] += asking[i]->readAll();
            complete += answers[i].endsWith('\n');
        }
        return complete == kEach;
    }));
    for (const QByteArray& answer : answers) EXPECT_EQ(answer, "shown\n");
    EXPECT_EQ(raised, kEach);
    for (auto& caller : silent) EXPECT_EQ(caller->state(), QLocalSocket::ConnectedState);
}

TEST_F(RunningHere, OnceClosedNobodyIsAnswered) {
    instance->close();
    EXPECT_FALSE(answering());
}

#ifdef _WIN32
TEST_F(RunningHere, ThePipeIsOpenToThisUserAlone) {
    const std::wstring path = instance_address(name()).toStdWString();
    HANDLE pipe = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    PACL access = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                       &access, nullptr, &descriptor);
    CloseHandle(pipe);
    ASSERT_EQ(read, DWORD(ERROR_SUCCESS));
    // No access list at all would let everyone in.
    ASSERT_NE(access, nullptr);

    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
    CloseHandle(token);
    const PSID us = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

    EXPECT_EQ(access->AceCount, 1);
    for (WORD i = 0; i < access->AceCount; ++i) {
        void* entry = nullptr;
        ASSERT_TRUE(GetAce(access, i, &entry));
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
        EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&allowed->SidStart), us)) << "an entry for someone else";
    }
    LocalFree(descriptor);
}

// Windows lets a second server add instances to a pipe name that another one serves; a start
// that finds every instance of the name busy must not become one of them (later starts
// would reach either).
TEST_F(OneUser, ANameWhoseInstancesAreAllBusyIsNotJoined) {
    const std::wstring path = instance_address(name()).toStdWString();
    HANDLE served = CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT,
                                     PIPE_UNLIMITED_INSTANCES, 512, 512, 0, nullptr);
    ASSERT_NE(served, INVALID_HANDLE_VALUE) << GetLastError();
    HANDLE taken = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(taken, INVALID_HANDLE_VALUE) << GetLastError();

    SingleInstance instance(name());
    EXPECT_EQ(instance.claim(), SingleInstance::Claim::Unguarded);
    EXPECT_FALSE(instance.failure().isEmpty());
    // No instance of ours waits there.
    HANDLE another = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    const DWORD error = GetLastError();
    EXPECT_EQ(another, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, DWORD(ERROR_PIPE_BUSY));
    if (another != INVALID_HANDLE_VALUE) CloseHandle(another);
    CloseHandle(taken);
    CloseHandle(served);
}
#endif

// Something that is not a copy of ours holds the user's name: another account that took a
// machine-wide pipe name first, or another program. It must not keep the client from running.
class NotOursHoldsTheName : public OneUser {
protected:
    void SetUp() override {
        OneUser::SetUp();
#ifndef _WIN32
        ASSERT_TRUE(QDir().mkpath(QFileInfo(instance_address(name())).path()));
#endif
        ASSERT_TRUE(foreign.listen(instance_address(name()))) << foreign.errorString().toStdString();
        QObject::connect(&foreign, &QLocalServer::newConnection, [this] {
            while (QLocalSocket* caller = foreign.nextPendingConnection()) {
                ++callers;
                QObject::connect(caller, &QLocalSocket::disconnected, caller, &QObject::deleteLater);
                if (!says.isEmpty()) caller->write(says);
                caller->disconnectFromServer();
            }
        });
    }
    void TearDown() override {
        foreign.close();
        OneUser::TearDown();
    }

    QLocalServer foreign;
    QByteArray says;
    int callers = 0;
};

TEST_F(NotOursHoldsTheName, AnAnswerThatIsNotOurHandOverLetsTheCopyRun) {
    const struct {
        const char* what;
        QByteArray says;
    } answers[] = {
        {"another program's line", "hello\n"},
        {"our answer's word without its line break", "shown"},
        {"the connection dropped without a word", {}},
    };
    for (const auto& a : answers) {
        SCOPED_TRACE(a.what);
        says = a.says;
        SingleInstance instance(name());
        // The claim runs on this thread, which also serves the foreign end: it is served from
        // a thread of its own here.
        std::optional<SingleInstance::Claim> claim;
        std::atomic<bool> claimed{false};
        std::thread claimer([&] {
            claim = instance.claim();
            claimed = true;
        });
        const bool in_time = wait_until([&] { return claimed.load(); }, std::chrono::seconds(10));
        claimer.join();
        ASSERT_TRUE(in_time);
        EXPECT_EQ(claim, SingleInstance::Claim::NotOurs);
        EXPECT_FALSE(instance.other_copy_answered());
        EXPECT_FALSE(instance.failure().isEmpty());
    }
}

TEST_F(NotOursHoldsTheName, TheProgramStartsAndSaysSo) {
    says = "not a hand-over\n";
    QProcess& program = start();
    ASSERT_TRUE(wait_until([&] { return callers > 0; }));
    ASSERT_TRUE(wait_until([&] { return error_text(program).contains(QStringLiteral("다른 프로그램")); },
                           std::chrono::seconds(10)));
    // Still running: not handed over, not ended.
    EXPECT_FALSE(program.waitForFinished(500));
    EXPECT_EQ(program.state(), QProcess::Running);
}

#ifndef _WIN32
TEST_F(OneUser, TheSocketLivesInAFolderOfTheUsersOwn) {
    const QByteArray folder = QFile::encodeName(QFileInfo(instance_address(name())).path());
    // A folder of ours left open to others (made by hand, say) is closed before use.
    ASSERT_EQ(::mkdir(folder.constData(), 0777), 0);
    ASSERT_EQ(::chmod(folder.constData(), 0777), 0);
    SingleInstance instance(name());
    ASSERT_EQ(instance.claim(), SingleInstance::Claim::First);
    struct stat info {};
    ASSERT_EQ(::stat(folder.constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700U);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_TRUE(answering());
    instance.close();
    EXPECT_FALSE(QFileInfo::exists(instance_address(name())));
}

// The running copy is busy (this thread holds it, as a shutdown being carried out does) and
// callers it has not yet taken fill its backlog: a later start finds it there all the same and
// neither takes the name over nor runs beside it.
TEST_F(OneUser, ARunningCopyWithAFullBacklogIsNotTakenOver) {
    SingleInstance running(name());
    ASSERT_EQ(running.claim(), SingleInstance::Claim::First);
    const QByteArray path = QFile::encodeName(instance_address(name()));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), static_cast<size_t>(path.size()));
    std::vector<int> callers;
    int refused_with = 0;
    while (refused_with == 0 && callers.size() < 4096) {
        const int caller = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(caller, 0);
        callers.push_back(caller);
        if (::connect(caller, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) refused_with = errno;
    }
    ASSERT_EQ(refused_with, EAGAIN) << std::strerror(refused_with);
    struct stat before {};
    ASSERT_EQ(::stat(path.constData(), &before), 0);

    SingleInstance later(name());
    EXPECT_EQ(later.claim(), SingleInstance::Claim::RunningElsewhere);
    EXPECT_FALSE(later.other_copy_answered());
    struct stat after {};
    ASSERT_EQ(::stat(path.constData(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);

    for (const int caller : callers) ::close(caller);
    // Still the running copy's name once it takes calls again.
    EXPECT_TRUE(wait_until([&] { return answering(); }));
    running.close();
    EXPECT_FALSE(QFileInfo::exists(instance_address(name())));
}

// A copy whose socket file was taken from under it, and a newer copy that then took the name:
// the older one's close leaves the newer one's socket where it is.
TEST_F(OneUser, AnOlderCopysCloseLeavesANewerCopysSocket) {
    const QByteArray path = QFile::encodeName(instance_address(name()));
    SingleInstance older(name());
    ASSERT_EQ(older.claim(), SingleInstance::Claim::First);
    ASSERT_EQ(::unlink(path.constData()), 0);
    SingleInstance newer(name());
    ASSERT_EQ(newer.claim(), SingleInstance::Claim::First);

    older.close();
    EXPECT_TRUE(QFileInfo::exists(instance_address(name())));
    EXPECT_TRUE(answering());
    newer.close();
    EXPECT_FALSE(QFileInfo::exists(instance_address(name())));
}

TEST_F(OneUser, AFolderOfAnotherUserIsNotUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    const QByteArray folder = QFile::encodeName(QFileInfo(instance_address(name())).path());
    ASSERT_EQ(::mkdir(folder.constData(), 0777), 0);
    ASSERT_EQ(::chown(folder.constData(), 65534, 65534), 0);
    SingleInstance instance(name());
    EXPECT_EQ(instance.claim(), SingleInstance::Claim::NotOurs);
    EXPECT_FALSE(QFileInfo::exists(instance_address(name())));
    ::rmdir(folder.constData());
}
#endif

TEST(SingleInstanceName, ANameThatCannotBeHadLetsTheProgramStart) {
    // Longer than a socket path or a pipe name may be.
    SingleInstance instance(QString(300, u'n'));
    QDeadlineTimer quick(2000);
    EXPECT_EQ(instance.claim(), SingleInstance::Claim::Unguarded);
    EXPECT_FALSE(instance.failure().isEmpty());
    EXPECT_FALSE(quick.hasExpired());
}

}  // namespace
}  // namespace vantrel::test
