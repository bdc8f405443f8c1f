// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

typedef struct pg_conn PGconn;

namespace vantrel::service::testing {

// A private PostgreSQL 15 cluster for this test process: made by initdb in a temp folder at
// first use, listening on a Unix socket in that folder only (no TCP), shared by every test
// of the process (each takes a fresh database), stopped and removed at exit. Run as root, it
// runs initdb and the server as `nobody`, since PostgreSQL refuses root; the server also
// dies with the test process if that is killed. Logins need a password (SCRAM), so a test
// can see where one would leak. The programs are taken from /usr/lib/postgresql/15/bin, or
// from VANTREL_TEST_PG_BINDIR.
class PgCluster {
public:
    // Starts it on first use; throws std::runtime_error, with the reason and the server's
    // log, when it cannot. First use from the test's own thread: the server is tied to the
    // life of the thread that starts it.
    static PgCluster& shared();

    // A new, empty database (UTF8 unless told otherwise); its URL, password included.
    std::string create_database(const std::string& encoding = "UTF8");
    void drop_database(const std::string& url);
    // The database's name in a URL from create_database() or url().
    static std::string database_of(const std::string& url);

    // The URL of `database` for `user` with `password` (the cluster's own when empty).
    std::string url(const std::string& database, const std::string& user = {},
                    const std::string& password = {}) const;
    const std::string& password() const { return password_; }
    const std::filesystem::path& data_dir() const { return data_; }

    // Stops the server the fast way (every session ended, as `pg_ctl restart -m fast`) and
    // starts it again on the same data; returns once it accepts connections.
    void restart();

    // The server and every backend stopped with SIGSTOP: a database host that vanished, its
    // connections still open and nothing answering. Continued when the guard goes, however
    // the test ends.
    class Frozen {
    public:
        Frozen() = default;
        ~Frozen();
        void stop(pid_t process);  // SIGSTOP now, SIGCONT when the guard goes
        Frozen(const Frozen&) = delete;
        Frozen& operator=(const Frozen&) = delete;

    private:
        std::vector<pid_t> processes_;
    };
    [[nodiscard]] std::unique_ptr<Frozen> freeze();

    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

private:
    PgCluster();
    void start_server();
    void stop() noexcept;

    std::filesystem::path root_;  // the socket, the log and data/
    std::filesystem::path data_;
    std::string password_;
    pid_t server_ = -1;
    pid_t owner_ = -1;  // a forked child that exits does not stop the parent's cluster
    int databases_ = 0;
};

// A plain libpq connection, for what a test does behind a store's back.
class PgConnection {
public:
    explicit PgConnection(const std::string& url);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    // Runs SQL (one or more statements); throws std::runtime_error with the server's message.
    void exec(const std::string& sql);
    // The first column of the first row, as text; nothing for no row or NULL.
    std::optional<std::string> query(const std::string& sql);

private:
    PGconn* conn_ = nullptr;
};

}  // namespace vantrel::service::testing
