// SPDX-License-Identifier: Apache-2.0
// Months of use in seconds, through the clock: streamers who come back every day and press
// Start anew every week, passers-by who try it once, managers who join and ask. With the
// sweep running, the rows and the SQLite file stay at the size of the live sessions; the table
// it prints is the one in the service guide.
#include "core/retention.h"
#include "core/secrets.h"
#include "core/session_service.h"
#include "storage/sqlite_store.h"
#include "support/outcomes.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <vector>

namespace vantrel::service {
namespace {

namespace fs = std::filesystem;

constexpr Millis kDay = 24 * 3'600'000;

using testing::ok;

std::int64_t count_rows(const fs::path& db_path, const char* table) {
    sqlite3* db = nullptr;
    std::int64_t rows = -1;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        const std::string sql = std::string("SELECT count(*) FROM ") + table;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            rows = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return rows;
}

std::uintmax_t size_of(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : size;
}

struct Week {
    int day = 0;
    std::int64_t sessions = 0, requests = 0;
    std::uintmax_t file = 0, log = 0;
};

// A folder in memory where the machine has one (/dev/shm): thousands of synced commits cost
// minutes on a disk and nothing there, and the sizes measured are the file's either way.
class ChurnDir {
public:
    ChurnDir() {
        std::error_code error;
        const fs::path shm = "/dev/shm";
        fs::path base = fs::is_directory(shm, error) && ::access(shm.c_str(), W_OK) == 0 ? shm
                                                                                         : fs::temp_directory_path();
        std::string pattern = (base / "vantrel-churn-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~ChurnDir() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(RetentionChurn, NinetyDaysStayAtTheSizeOfTheLiveSessions) {
    constexpr int kRegulars = 20;        // poll every day, press Start anew each week
    constexpr int kPassersBy = 20;       // a day: half poll for a day and go, half never poll
    constexpr int kManagedRegulars = 5;  // a day, a manager joins each of these and asks once
    constexpr int kDays = 91;

    ChurnDir dir;
    ASSERT_FALSE(dir.path().empty());
    const fs::path data = dir.path() / "data";
    Millis now = 1'800'000'000'000;
    SqliteStore store(data.string());
    SessionService sessions(store, [&] { return now; }, ServiceSettings{},
                            load_or_create_code_key((dir.path() / "code.key").string()));
    std::int64_t deleted = 0;
    RetentionSweeper sweeper(store, [&] { return now; }, RetentionSettings{}, [&](int n) { deleted += n; });

    std::vector<std::string> regulars(kRegulars);
    std::int64_t created = 0;
    auto start = [&](const char* name) {
        ++created;
        Created session = ok(sessions.create(name, 30));
        ok(sessions.toggle(session.streamer_token, true));
        return session.streamer_token;
    };
    std::vector<std::string> yesterdays_passers;
    std::vector<Week> weeks;
    for (int day = 0; day < kDays; ++day) {
        if (day % 7 == 0)
            for (std::string& token : regulars) token = start("단골 스트리머");  // the old one is left behind
        for (const std::string& token : yesterdays_passers) ok(sessions.status(token));  // a last look
        yesterdays_passers.clear();
        for (int i = 0; i < kPassersBy; ++i) {
            const std::string token = start("지나가는 사람");
            if (i % 2 == 0) {
                ok(sessions.status(token));
                yesterdays_passers.push_back(token);
            }
        }
        for (int i = 0; i < kRegulars; ++i) {
            const StreamerStatus status = ok(sessions.status(regulars[i]));
            if (i >= kManagedRegulars || !status.manager_code) continue;
            const std::string manager = ok(sessions.join(*status.manager_code, "매니저")).manager_token;
            const std::int64_t id = ok(sessions.request_shutdown(manager)).id;
            ok(sessions.status(regulars[i]));
            ok(sessions.consume(regulars[i], id));
            ok(sessions.leave(manager));
        }
        sessions.flush_presence();
        now += kDay;
        sweeper.sweep();  // every few minutes in the service; once a day is the same here
        if ((day + 1) % 7 == 0)
            weeks.push_back({day + 1, count_rows(data / "sessions.db", "sessions"),
                             count_rows(data / "sessions.db", "requests"), size_of(data / "sessions.db"),
                             size_of(data / "sessions.db-wal")});
    }

    std::printf("| day | sessions | requests | sessions.db | sessions.db-wal |\n|---:|---:|---:|---:|---:|\n");
    for (const Week& week : weeks)
        std::printf("| %d | %lld | %lld | %ju KiB | %ju KiB |\n", week.day, static_cast<long long>(week.sessions),
                    static_cast<long long>(week.requests), week.file / 1024, week.log / 1024);
    std::printf("created %lld sessions, deleted %lld\n", static_cast<long long>(created),
                static_cast<long long>(deleted));

    // From the sixth week on, everything older than the retention time has been through a
    // sweep: rows and file stay within a margin of that week's, far below what was created.
    ASSERT_EQ(weeks.size(), 13u);
    const Week& settled = weeks[5];
    ASSERT_GT(settled.sessions, 0);
    for (std::size_t i = 6; i < weeks.size(); ++i) {
        SCOPED_TRACE("day " + std::to_string(weeks[i].day));
        EXPECT_LE(weeks[i].sessions, settled.sessions * 11 / 10);
        EXPECT_LE(weeks[i].requests, settled.requests * 11 / 10);
        EXPECT_LE(weeks[i].file, settled.file * 12 / 10 + 16 * 1024);
        EXPECT_EQ(weeks[i].log, 0u) << "the log is cut back after a sweep that deleted";
    }
    EXPECT_LT(weeks.back().sessions * 3, created);
    EXPECT_EQ(weeks.back().sessions + deleted, created);
}

}  // namespace
}  // namespace vantrel::service
