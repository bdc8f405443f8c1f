// SPDX-License-Identifier: Apache-2.0
#include "support/store_backends.h"

#include "storage/postgres_store.h"
#include "storage/sqlite_store.h"
#include "support/pg_cluster.h"
#include "support/temp_dir.h"

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vantrel::service::testing {

namespace fs = std::filesystem;

namespace {

// Gives the shared store tests one interface over two databases: a SQLite file in a temp folder,
// or a PostgreSQL database in the test cluster. make_store_backend() picks the implementation;
// open() then builds stores on the same data each time, while exec() uses a connection of its own.
// bytes_on_disk() relies on append_files() to join the contents of whole folders into one string
// that a test can search.
void append_files(std::string& bytes, const fs::path& dir) {
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream file(entry.path(), std::ios::binary);
        bytes.append(std::istreambuf_iterator<char>(file), {});
    }
}

class SqliteBackend final : public StoreBackend {
public:
    std::unique_ptr<SessionStore> open() override { return std::make_unique<SqliteStore>(data().string()); }

    void exec(const std::string& sql) override {
        sqlite3* db = nullptr;
        const int opened = sqlite3_open((data() / "sessions.db").c_str(), &db);
        char* error = nullptr;
        const int rc = opened == SQLITE_OK ? sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) : opened;
        // The text is copied now because the calls below free both of its possible sources.
        // sqlite3_open() can return a handle even when it fails, so the handle supplies the
        // message and is closed in that case too.
        const std::string message = error ? error : sqlite3_errmsg(db);
        sqlite3_free(error);
        sqlite3_close(db);
        if (rc != SQLITE_OK) throw std::runtime_error("test SQL failed: " + sql + ": " + message);
    }

    std::string bytes_on_disk() override {
        std::string bytes;
        append_files(bytes, data());
        return bytes;
    }

private:
    fs::path data() const { return dir_.path() / "data"; }
    // Owned by the backend, so the folder must outlive the stores opened in it.
    TempDir dir_;
};

class PostgresBackend final : public StoreBackend {
public:
    PostgresBackend() : url_(PgCluster::shared().create_database()) {}
    ~PostgresBackend() override {
        // An exception leaving a destructor would end the test process, so a failed drop is
        // swallowed.
        try {
            PgCluster::shared().drop_database(url_);
        } catch (const std::exception&) {
            // The cluster goes at exit anyway.
        }
    }

    std::unique_ptr<SessionStore> open() override { return std::make_unique<PostgresStore>(PostgresOptions{url_, 4}); }

    // The connection is a temporary that is closed at the end of the statement, so no session of
    // its own lingers to get in the way of dropping the database.
    void exec(const std::string& sql) override { PgConnection(url_).exec(sql); }

    // The database's own files and the whole write-ahead log, once a checkpoint has put
    // every change in the files.
    std::string bytes_on_disk() override {
        PgConnection connection(url_);
        connection.exec("CHECKPOINT");
        const auto oid = connection.query("SELECT oid FROM pg_database WHERE datname = current_database()");
        const fs::path data = PgCluster::shared().data_dir();
        std::string bytes;
        // PostgreSQL names each database's folder under base/ after its oid, not its name. An
        // empty result would make value() throw.
        append_files(bytes, data / "base" / oid.value());
        // The write-ahead log belongs to the whole cluster, so it can also contain changes made to
        // other tests' databases.
        append_files(bytes, data / "pg_wal");
        return bytes;
    }

private:
    std::string url_;
};

}  // namespace

std::unique_ptr<StoreBackend> make_store_backend(const std::string& kind) {
    if (kind == "sqlite") return std::make_unique<SqliteBackend>();
    if (kind == "postgres") return std::make_unique<PostgresBackend>();
    // An unknown kind throws, so a mistyped name cannot pass as a test that ran.
    throw std::invalid_argument("no store of kind " + kind);
}

}  // namespace vantrel::service::testing
