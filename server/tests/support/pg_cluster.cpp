// SPDX-License-Identifier: Apache-2.0
#include "support/pg_cluster.h"

#include <libpq-fe.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vantrel::service::testing {

namespace fs = std::filesystem;

namespace {

// Runs a throwaway PostgreSQL server for the test process and hands out databases in it. The
// shared cluster makes a temporary folder, has initdb fill a data directory there, then starts a
// server reached only through a Unix socket in that folder. Tests take a URL from
// create_database() and connect with it, while restart() and freeze() act on the running server.
// The id of the process that made the cluster is kept in owner_ and in the folder's name, and
// decides who may clean up, in stop() and in the sweep for stale folders.
constexpr const char* kSuperuser = "vantrel_test";

// A variable that is set but empty counts as unset.
fs::path bin_dir() {
    if (const char* dir = std::getenv("VANTREL_TEST_PG_BINDIR"); dir && *dir) return dir;
    return "/usr/lib/postgresql/15/bin";
}

// Who runs initdb and the server: ourselves, or `nobody` when we are root.
struct RunAs {
    // The ids are read only when this is true, so the zeros of a default RunAs never select root.
    bool drop = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// PostgreSQL's programs refuse to run as root, hence the switch to another user.
RunAs unprivileged() {
    if (::geteuid() != 0) return {};
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody) throw std::runtime_error("running as root, and there is no user 'nobody' to run PostgreSQL as");
    return {true, nobody->pw_uid, nobody->pw_gid};
}

// A file that cannot be opened reads as an empty string; freeze() counts on this for a process
// that ends between being listed and being read.
std::string read_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

// Starts `args` with stdout and stderr appended to `log`, as `as`, in `cwd`. With
// `die_with_parent` the kernel sends it SIGQUIT (PostgreSQL's immediate shutdown) should
// this process die first.
pid_t spawn(const std::vector<std::string>& args, const fs::path& log, const fs::path& cwd, const RunAs& as,
            bool die_with_parent) {
    // The argument array is built before fork(), since allocating in the child of a threaded
    // process can deadlock. Its pointers lead into `owned`, which must not change after this.
    std::vector<std::string> owned = args;
    std::vector<char*> argv;
    for (std::string& arg : owned) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string directory = cwd.string();
    // Close-on-exec drops this descriptor in the new program, but the copies dup2 puts on 1 and 2
    // do not inherit the flag and stay open. Opened before the change of user, the log needs no
    // access rights for `nobody`.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) throw std::runtime_error("cannot open " + log.string() + ": " + std::strerror(errno));
    // Taken before the fork so the child can compare it with getppid(): a parent that died before
    // prctl() took effect would send no signal, so the child then exits by itself.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    // The child leaves only through execv or _exit, so the parent's static destructors and exit
    // handlers do not run in it. Status 126 means the setup failed, 127 that the program could not
    // be started.
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
        // Groups go first and the user last: after setuid() the process no longer has the right to
        // change its groups.
        if (as.drop && (::setgroups(0, nullptr) != 0 || ::setgid(as.gid) != 0 || ::setuid(as.uid) != 0))
            ::_exit(126);
        if (::chdir(directory.c_str()) != 0) ::_exit(126);
        // Set after the change of user, which clears it.
        if (die_with_parent && (::prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || ::getppid() != parent)) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out);
    if (pid < 0) throw std::runtime_error("fork failed");
    return pid;
}

// Its exit status, or -1 when it is still running at the deadline.
int wait_for(pid_t pid, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        // Death by a signal is told apart by adding 128: SIGKILL, 9, gives 137.
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // No such child to wait for, for instance one already reaped. Callers that compare only
        // with -1 take this as ended.
        if (done < 0) return -2;
        // Checked after waitpid(), so a deadline of 0 still looks once; start_server() uses that
        // as a plain poll.
        if (std::chrono::steady_clock::now() >= until) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Two digits for each byte: 0xA3 adds "a3", and random_hex(16) gives 32 characters.
std::string random_hex(int bytes) {
    std::random_device random;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < bytes; ++i) {
        const unsigned value = random() & 0xFF;
        text += kHex[value >> 4];
        text += kHex[value & 15];
    }
    return text;
}

// Folders left by test processes that were killed (their server died with them).
void remove_stale_clusters(const fs::path& temp) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(temp, error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("vantrel-pg-")) continue;
        // atoi stops at the dash after the number: "vantrel-pg-4321-Ab12Cd" gives 4321. A name
        // without a number gives 0 and is skipped below, as kill(0, ...) would address our own
        // process group.
        const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str() + std::strlen("vantrel-pg-")));
        // Signal 0 only asks whether the process exists. Just ESRCH means it is gone; EPERM means
        // it lives under another user, and its folder stays.
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) fs::remove_all(entry.path(), error);
    }
}

}  // namespace

// Built by the first call, even when threads race for it, and destroyed at normal exit, which
// stops the server. If the constructor throws, the next call tries again.
PgCluster& PgCluster::shared() {
    static PgCluster cluster;
    return cluster;
}

PgCluster::PgCluster() : owner_(::getpid()) {
    const fs::path initdb = bin_dir() / "initdb";
    const fs::path postgres = bin_dir() / "postgres";
    if (!fs::exists(initdb) || !fs::exists(postgres))
        throw std::runtime_error("PostgreSQL 15 is not installed (no " + initdb.string() +
                                 "): scripts/bootstrap installs postgresql-15");
    const fs::path temp = fs::temp_directory_path();
    remove_stale_clusters(temp);
    // mkdtemp writes the final name over the X's in place, so `pattern` holds the real path
    // afterwards.
    std::string pattern = (temp / ("vantrel-pg-" + std::to_string(owner_) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder for the test cluster");
    root_ = pattern;
    data_ = root_ / "data";
    const fs::path log = root_ / "server.log";
    try {
        const RunAs as = unprivileged();
        // mkdtemp gives the folder mode 0700, so without this `nobody` could not enter it.
        if (as.drop && ::chown(root_.c_str(), as.uid, as.gid) != 0)
            throw std::runtime_error("cannot hand the cluster's folder to nobody");
        password_ = random_hex(16);
        const fs::path password_file = root_ / "password";
        {
            // The unnamed stream is closed at the end of this statement, so the password is in the
            // file before initdb reads it.
            std::ofstream(password_file) << password_ << '\n';
            if (as.drop && ::chown(password_file.c_str(), as.uid, as.gid) != 0)
                throw std::runtime_error("cannot hand the password file to nobody");
        }
        const pid_t init = spawn({initdb.string(), "-D", data_.string(), "-U", kSuperuser,
                                  "--pwfile=" + password_file.string(), "--auth=scram-sha-256", "-E", "UTF8",
                                  "--locale=C", "--no-sync", "--no-instructions"},
                                 log, root_, as, true);
        const int status = wait_for(init, std::chrono::seconds(60));
        fs::remove(password_file);
        if (status != 0) {
            // Only -1 leaves a process to kill and reap; for an exit or a signal wait_for() has
            // already reaped it.
            if (status == -1) ::kill(init, SIGKILL), ::waitpid(init, nullptr, 0);
            throw std::runtime_error("initdb failed (status " + std::to_string(status) + ")");
        }
        start_server();
    } catch (const std::exception& error) {
        // The log is read before stop() deletes it with the folder. A constructor that throws gets
        // no destructor call, so stop() has to be called here.
        const std::string text = read_text(log);
        stop();
        throw std::runtime_error(std::string("test cluster: ") + error.what() + "\n" + text);
    }
}

// Expects a filled data directory. The empty listen_addresses turns TCP off, so the port only
// names the socket file and clusters in different folders do not collide. On a timeout server_
// stays set, which lets stop() end the process later.
void PgCluster::start_server() {
    const fs::path postgres = bin_dir() / "postgres";
    // Durability is not under test here: a crash of the test machine loses nothing of worth.
    server_ = spawn({postgres.string(), "-D", data_.string(), "-c", "listen_addresses=", "-c",
                     "unix_socket_directories=" + root_.string(), "-c", "port=5432", "-c", "fsync=off", "-c",
                     "synchronous_commit=off", "-c", "full_page_writes=off", "-c", "shared_buffers=32MB", "-c",
                     "max_connections=200"},
                    root_ / "server.log", root_, unprivileged(), true);
    // No password is needed: PQping reports whether the server accepts connections, without
    // logging in.
    const std::string ping = "host=" + root_.string() + " port=5432 dbname=postgres user=" + kSuperuser;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (PQping(ping.c_str()) != PQPING_OK) {
        // Anything but -1 means the server has ended and been reaped; server_ is cleared so that
        // stop() does not signal an id the system may have given to another process.
        if (wait_for(server_, std::chrono::milliseconds(0)) != -1) {
            server_ = -1;
            throw std::runtime_error("the PostgreSQL server exited at start");
        }
        if (std::chrono::steady_clock::now() >= until)
            throw std::runtime_error("the PostgreSQL server did not accept connections within 30 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Folder, data and password stay, so URLs handed out earlier work again afterwards; open
// connections are cut by the fast shutdown.
void PgCluster::restart() {
    if (server_ <= 0) throw std::runtime_error("the test cluster is not running");
    ::kill(server_, SIGINT);  // fast shutdown
    if (wait_for(server_, std::chrono::seconds(20)) == -1)
        throw std::runtime_error("the test cluster did not stop within 20 s");
    server_ = -1;
    try {
        start_server();
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("test cluster: ") + error.what() + "\n" +
                                 read_text(root_ / "server.log"));
    }
}

// Stopped processes keep their sockets open, so clients wait for an answer instead of getting an
// error. The server runs on when the returned object is destroyed.
std::unique_ptr<PgCluster::Frozen> PgCluster::freeze() {
    auto frozen = std::make_unique<Frozen>();
    // The postmaster first: stopped, it starts no backend while the others are being stopped.
    frozen->stop(server_);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // /proc/PID/stat: "pid (comm) state ppid ..."; comm may hold spaces, so read after the ')'.
        const std::string stat = read_text(entry.path() / "stat");
        // The last ')' is the one that ends comm, as comm may hold that character too: in "12 (a)
        // b) S 7" the state is S and the parent 7.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        // Only direct children of the postmaster are kept: the backends and its helper processes.
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2 || parent != server_) continue;
        frozen->stop(static_cast<pid_t>(std::atoi(name.c_str())));
    }
    return frozen;
}

void PgCluster::Frozen::stop(pid_t process) {
    // Recorded before it is signalled: if push_back throws, no process is left stopped without a
    // record to resume it.
    processes_.push_back(process);
    ::kill(process, SIGSTOP);
}

PgCluster::Frozen::~Frozen() {
    for (const pid_t pid : processes_) ::kill(pid, SIGCONT);
}

PgCluster::~PgCluster() { stop(); }

void PgCluster::stop() noexcept {
    // A child forked by a test inherits this object; without the check its normal exit would shut
    // down the parent's server and delete the folder.
    if (::getpid() != owner_) return;
    if (server_ > 0) {
        ::kill(server_, SIGCONT);  // a test that died frozen
        ::kill(server_, SIGINT);  // fast shutdown: sessions are ended, nothing waits
        if (wait_for(server_, std::chrono::seconds(20)) == -1) {
            ::kill(server_, SIGKILL);
            ::waitpid(server_, nullptr, 0);
        }
        server_ = -1;
    }
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
}

// An empty user or password stands for the superuser or its password. The host part is empty and
// the socket folder goes in the query. Nothing is percent-encoded, so the arguments must hold no
// characters special to a URL.
std::string PgCluster::url(const std::string& database, const std::string& user, const std::string& password) const {
    return "postgresql://" + (user.empty() ? std::string(kSuperuser) : user) + ":" +
           (password.empty() ? password_ : password) + "@/" + database + "?host=" + root_.string() + "&port=5432";
}

std::string PgCluster::create_database(const std::string& encoding) {
    const std::string name = "vantrel_" + std::to_string(++databases_) + "_" + random_hex(4);
    PgConnection admin(url("postgres"));
    // template0 is what allows an encoding or locale other than the template's own, and the C
    // locale fits every encoding. The name has only lower-case letters, digits and underscores, so
    // it needs no quotes.
    admin.exec("CREATE DATABASE " + name + " ENCODING '" + encoding + "' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'");
    return url(name);
}

std::string PgCluster::database_of(const std::string& database_url) {
    const auto start = database_url.find("@/");
    const auto end = database_url.find('?');
    if (start == std::string::npos || end == std::string::npos || end < start)
        throw std::invalid_argument("not a URL of the test cluster");
    // The 2 skips "@/". With '@' at 58 and '?' at 78, the name starts at 60 and has 78 - 58 - 2 =
    // 18 characters, as in "vantrel_1_9f3c02ab".
    return database_url.substr(start + 2, end - start - 2);
}

void PgCluster::drop_database(const std::string& database_url) {
    // Connected to "postgres" because a session cannot drop the database it is in. FORCE ends
    // other sessions still using it, and a second drop of the same URL does nothing.
    PgConnection admin(url("postgres"));
    admin.exec("DROP DATABASE IF EXISTS " + database_of(database_url) + " WITH (FORCE)");
}

PgConnection::PgConnection(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
        // libpq returns an object even for a failed connection, and it owns the message: copy
        // first, then free. The destructor does not run after a throw here.
        const std::string message = conn_ ? PQerrorMessage(conn_) : "out of memory";
        PQfinish(conn_);
        conn_ = nullptr;
        throw std::runtime_error("cannot connect to the test cluster: " + message);
    }
}

PgConnection::~PgConnection() { PQfinish(conn_); }

void PgConnection::exec(const std::string& sql) {
    PGresult* result = PQexec(conn_, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    // Copied before PQclear frees it. A null result, as when memory runs out, reads as a fatal
    // error and so ends in the throw below.
    const std::string message = PQresultErrorMessage(result);
    PQclear(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw std::runtime_error("test SQL failed: " + sql + ": " + message);
}

// Gives the first column of the first row as text. No rows, an SQL NULL and a statement that
// returns no rows all give nullopt; only a failed statement throws.
std::optional<std::string> PgConnection::query(const std::string& sql) {
    PGresult* result = PQexec(conn_, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    std::optional<std::string> value;
    if (status == PGRES_TUPLES_OK && PQntuples(result) > 0 && !PQgetisnull(result, 0, 0))
        value = PQgetvalue(result, 0, 0);
    const std::string message = PQresultErrorMessage(result);
    PQclear(result);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        throw std::runtime_error("test SQL failed: " + sql + ": " + message);
    return value;
}

}  // namespace vantrel::service::testing
