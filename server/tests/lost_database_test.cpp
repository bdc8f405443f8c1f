// SPDX-License-Identifier: Apache-2.0
// The real binary on a data folder whose database is gone while its code key is still there:
// the start is refused with a message that names the file and the setting, never a silent
// fresh start; with the setting, or in a new folder, it starts as ever.
#include "support/service_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <filesystem>
#include <fstream>

namespace vantrel::service {
namespace {

namespace fs = std::filesystem;
using testing::ServiceProcess;
using testing::TempDir;

TEST(LostDatabase, IsAStartErrorUnlessTheOperatorAcceptsANewOne) {
    enum class Db { missing, zero_bytes, no_tables, kept };
    struct Case {
        const char* name;
        Db db;
        std::vector<std::string> more;  // flags
        std::vector<std::string> env;
        bool starts;
    };
    const Case cases[] = {
        {"missing", Db::missing, {}, {}, false},
        {"zero bytes", Db::zero_bytes, {}, {}, false},
        {"no tables", Db::no_tables, {}, {}, false},
        {"missing, accepted by flag", Db::missing, {"--accept-new-database"}, {}, true},
        {"zero bytes, accepted by variable", Db::zero_bytes, {}, {"VANTREL_ACCEPT_NEW_DATABASE=1"}, true},
        {"kept", Db::kept, {}, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path data = dir.path() / "data";
        const std::vector<std::string> base = {"--listen", "127.0.0.1:0", "--data", data.string()};
        {
            // A first run makes the database and the key, as a service that ran for months has.
            ServiceProcess first(base);
            ASSERT_NE(first.wait_listening(), 0) << first.log();
            first.signal(SIGTERM);
            ASSERT_EQ(first.wait_exit(), 0) << first.log();
        }
        ASSERT_TRUE(fs::exists(data / "code.key"));
        if (c.db != Db::kept) {
            for (const char* file : {"sessions.db", "sessions.db-wal", "sessions.db-shm"}) fs::remove(data / file);
        }
        if (c.db == Db::zero_bytes) std::ofstream(data / "sessions.db").flush();
        if (c.db == Db::no_tables) {
            sqlite3* db = nullptr;
            ASSERT_EQ(sqlite3_open((data / "sessions.db").c_str(), &db), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (x); DROP TABLE t", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }

        std::vector<std::string> args = base;
        args.insert(args.end(), c.more.begin(), c.more.end());
        ServiceProcess service(args, c.env);
        if (c.starts) {
            EXPECT_NE(service.wait_listening(), 0) << service.log();
            continue;
        }
        EXPECT_EQ(service.wait_exit(), 1) << service.log();
        const std::string log = service.log();
        for (const std::string& part : {(data / "sessions.db").string(), (data / "code.key").string(),
                                       std::string("--accept-new-database"), std::string("VANTREL_ACCEPT_NEW_DATABASE")})
            EXPECT_NE(log.find(part), std::string::npos) << part << " not in: " << log;
        EXPECT_EQ(fs::exists(data / "sessions.db"), c.db != Db::missing) << "the start changed what it refused";
    }
}

// A data folder the service has never used (no key, no database) starts as ever.
TEST(LostDatabase, ANewDataFolderStartsAsEver) {
    TempDir dir;
    const fs::path data = dir.path() / "new";
    ServiceProcess service({"--listen", "127.0.0.1:0", "--data", data.string()});
    EXPECT_NE(service.wait_listening(), 0) << service.log();
    EXPECT_TRUE(fs::exists(data / "code.key"));
    EXPECT_TRUE(fs::exists(data / "sessions.db"));
}

}  // namespace
}  // namespace vantrel::service
