// SPDX-License-Identifier: Apache-2.0
// The access log's batches, on real files and pipes.
#include "http/http_wire.h"
#include "http/log_sink.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::service {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Runs `work` on a thread of its own; false if it has not returned by the deadline (the
// thread is then left behind, since it cannot be stopped).
bool finishes_within(std::function<void()> work, std::chrono::milliseconds deadline) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread runner([work = std::move(work), done] {
        work();
        *done = true;
    });
    if (eventually([&] { return done->load(); }, deadline)) {
        runner.join();
        return true;
    }
    runner.detach();
    return false;
}

// Where a sink writes: a file, or a pipe of one page, non-blocking on the sink's side, that
// a reader drains in small pieces, so that writes come back short or with EAGAIN.
class Target {
public:
    enum Kind { file, narrow_pipe };

    explicit Target(Kind kind) : kind_(kind) {
        if (kind == file) {
            path_ = dir_.path() / "log";
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            EXPECT_GE(fd_, 0);
            return;
        }
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        EXPECT_GT(::fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
        EXPECT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
        fd_ = ends[1];
        reader_ = std::thread([this, in = ends[0]] {
            char piece[512];
            for (;;) {
                const ssize_t got = ::read(in, piece, sizeof piece);
                if (got == 0 || (got < 0 && errno != EINTR)) break;
                if (got < 0) continue;
                std::lock_guard lock(mutex_);
                received_.append(piece, static_cast<std::size_t>(got));
            }
            ::close(in);
        });
    }
    ~Target() { close(); }

    int fd() const { return fd_; }

    // Everything that arrived so far.
    std::string received() {
        if (kind_ == file) {
            std::ifstream in(path_, std::ios::binary);
            return {std::istreambuf_iterator<char>(in), {}};
        }
        std::lock_guard lock(mutex_);
        return received_;
    }

    // Ends the writing side; a pipe's reader then takes the rest and stops.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (reader_.joinable()) reader_.join();
    }

private:
    Kind kind_;
    TempDir dir_;
    std::filesystem::path path_;
    int fd_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::string received_;
};

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "the text ends inside a line";
    return lines;
}

TEST(LogSink, LinesFromManyThreadsArriveWholeOnceAndInOrder) {
    struct Case {
        const char* name;
        Target::Kind kind;
        std::size_t capacity;
    };
    // The file's batches are small, so most lines meet a full buffer; the pipe's are larger
    // than the pipe, so writes come back short.
    const Case cases[] = {{"file", Target::file, 4096}, {"narrow pipe", Target::narrow_pipe, 16384}};
    constexpr int kThreads = 8, kLines = 3000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Target target(c.kind);
        {
            BufferedLog log({target.fd(), c.capacity, 5ms});
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&log, t] {
                    std::string line;
                    for (int n = 0; n < kLines; ++n) {
                        // Lengths vary so that lines straddle the batches' ends.
                        line = std::to_string(t) + ' ' + std::to_string(n) + ' ' + std::string(n % 97, char('a' + t));
                        log.write(line);
                    }
                });
            for (auto& thread : threads) thread.join();
        }
        target.close();

        const auto lines = split_lines(target.received());
        EXPECT_EQ(lines.size(), std::size_t(kThreads) * kLines);
        std::vector<int> next(kThreads, 0);
        for (const std::string& line : lines) {
            int t = -1, n = -1, used = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %n", &t, &n, &used), 2) << line;
            ASSERT_TRUE(t >= 0 && t < kThreads) << line;
            ASSERT_EQ(n, next[t]) << "out of order, lost or repeated: " << line;
            ASSERT_EQ(line.substr(static_cast<std::size_t>(used)), std::string(n % 97, char('a' + t))) << "torn: " << line;
            ++next[t];
        }
    }
}

TEST(LogSink, WritesABatchOnItsTimerAtFlushAndAtTheEnd) {
    {
        // A long interval: nothing reaches the file until it is asked for.
        Target target(Target::file);
        auto log = std::make_unique<BufferedLog>(BufferedLog::Options{target.fd(), 65536, std::chrono::hours(1)});
        for (const char* line : {"one", "two", "three"}) log->write(line);
        EXPECT_EQ(target.received(), "") << "a write per line";
        log->flush();
        EXPECT_EQ(target.received(), "one\ntwo\nthree\n");
        log->write("four");
        log->write("five");
        EXPECT_TRUE(finishes_within([&] { log.reset(); }, 5s)) << "the end waited for the timer";
        EXPECT_EQ(target.received(), "one\ntwo\nthree\nfour\nfive\n");
    }
    {
        // A short one: each batch arrives without being asked for, the second too.
        Target target(Target::file);
        BufferedLog log({target.fd(), 65536, 50ms});
        log.write("first");
        EXPECT_TRUE(eventually([&] { return target.received() == "first\n"; })) << target.received();
        log.write("second");
        EXPECT_TRUE(eventually([&] { return target.received() == "first\nsecond\n"; })) << target.received();
    }
}

TEST(LogSink, ALineLargerThanTheBufferArrivesWhole) {
    std::string large(200 * 1024, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    for (const auto kind : {Target::file, Target::narrow_pipe}) {
        SCOPED_TRACE(kind == Target::file ? "file" : "narrow pipe");
        Target target(kind);
        {
            BufferedLog log({target.fd(), 1024, 10ms});
            log.write("before");
            log.write(large);
            log.write("after");
        }
        target.close();
        const std::string received = target.received();
        EXPECT_TRUE(received == "before\n" + large + "\nafter\n") << received.size() << " bytes";
    }
}

TEST(LogSink, ABrokenDescriptorNeitherCrashesNorHangs) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0) << "no /dev/full";
    // As the service does: a closed pipe is an error to handle, not the end of the process.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    const std::pair<const char*, int> cases[] = {
        {"closed descriptor (EBADF)", -1}, {"pipe without a reader (EPIPE)", ends[1]}, {"full device (ENOSPC)", full}};
    for (const auto& [name, fd] : cases) {
        SCOPED_TRACE(name);
        const bool finished = finishes_within(
            [fd] {
                BufferedLog log({fd, 1024, 5ms});
                std::vector<std::thread> threads;
                for (int t = 0; t < 4; ++t)
                    threads.emplace_back([&log] {
                        for (int n = 0; n < 2000; ++n) log.write("a line that goes nowhere " + std::to_string(n));
                    });
                for (auto& thread : threads) thread.join();
                log.write("the last");
                log.flush();
            },
            10s);
        EXPECT_TRUE(finished) << "writers or the end were held up";
    }
    ::close(ends[1]);
    ::close(full);
    std::signal(SIGPIPE, previous);
}

// Each thread keeps the line's date and second from one call to the next: every line still
// carries its own time, across the turn of a second too.
TEST(LogLine, CarriesTheTimeOfItsOwnMomentAcrossSeconds) {
    using std::chrono::milliseconds, std::chrono::system_clock;
    int seconds_seen = 0;
    int last_second = -1;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (seconds_seen < 3) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        const auto before = std::chrono::floor<milliseconds>(system_clock::now());
        const std::string line = wire::log_line("198.51.100.23", "GET", "/p", 404, 1234ms, " handler failed");
        const auto after = std::chrono::floor<milliseconds>(system_clock::now());

        std::tm utc{};
        int millis = -1, used = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ%n", &utc.tm_year, &utc.tm_mon, &utc.tm_mday,
                              &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &millis, &used),
                  7)
            << line;
        ASSERT_EQ(used, 24) << line;
        utc.tm_year -= 1900;
        utc.tm_mon -= 1;
        const auto stamp = system_clock::from_time_t(::timegm(&utc)) + milliseconds(millis);
        ASSERT_TRUE(before <= stamp && stamp <= after) << line;
        ASSERT_EQ(line.substr(24), " 198.51.100.23 GET /p 404 1234 handler failed");
        if (utc.tm_sec != last_second) {
            last_second = utc.tm_sec;
            ++seconds_seen;
        }
    }
}

}  // namespace
}  // namespace vantrel::service
