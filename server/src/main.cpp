// SPDX-License-Identifier: Apache-2.0
#include "api/client_installer.h"
#include "api/disk_space.h"
#include "api/service_api.h"
#include "config/settings.h"
#include "core/retention.h"
#include "core/session_service.h"
#include "http/http_server.h"
#include "http/log_sink.h"
#include "metrics/metrics.h"
#include "http/systemd_notify.h"
#include "storage/postgres_store.h"
#include "storage/sqlite_store.h"

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string_view>
#include <thread>

using namespace vantrel::service;

namespace {

std::optional<std::string> read_environment(const char* name) {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

// Writes who polled to the database every few seconds, until told to stop.
class PresenceWriter {
public:
    explicit PresenceWriter(SessionService& sessions) : thread_([this, &sessions] { run(sessions); }) {}
    ~PresenceWriter() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    void run(SessionService& sessions) {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait_for(lock, std::chrono::seconds(5), [this] { return stopping_; });
            const bool last = stopping_;
            lock.unlock();
            try {
                sessions.flush_presence();
            } catch (const StoreError& error) {
                std::cerr << "presence not written: " << error.what() << '\n';
                metrics::registry().store_error();
            }
            lock.lock();
            if (last) return;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

// What the database records of the code key: an HMAC under it of a text that is never a code.
constexpr std::string_view kKeyFingerprintText = "vantrel code key fingerprint";

// The code key's folder when no SQLite store has made it: private, as the data folder is.
void make_key_folder(const std::filesystem::path& key_file) {
    const std::filesystem::path folder = key_file.parent_path();
    if (folder.empty() || std::filesystem::exists(folder)) return;
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
}

// Opens the key, made when absent, and settles it with the store. False when the service
// must not start: another instance on the database uses another key.
bool settle_code_key(const std::filesystem::path& key_file, SessionStore& store, PostgresStore* shared,
                     CodeKey& code_key) {
    if (shared) make_key_folder(key_file);
    bool new_key = false;
    code_key = load_or_create_code_key(key_file.string(), &new_key);
    if (!shared) {
        // A database restored without its key: no open code can match now, so each is
        // replaced at its session's next poll rather than refusing managers silently.
        if (new_key) {
            if (const int forgotten = store.forget_open_codes())
                std::cerr << key_file.filename().string() << " was missing: made a new one; " << forgotten
                          << " open manager codes are replaced at their next status poll" << std::endl;
        }
        return true;
    }
    // Instances that hash codes under different keys would each refuse the codes the other
    // handed out: a manager's join would fail or not by which instance it reached.
    const auto check = shared->adopt_code_key(code_digest(code_key, kKeyFingerprintText));
    if (check.outcome == PostgresStore::KeyCheck::different) {
        if (new_key) std::filesystem::remove(key_file);
        std::cerr << "vantrel-session-service: the code key " << key_file.string()
                  << (new_key ? " (none was there; a new one would not do)" : "")
                  << " is not the key this database is used with: every instance on one database needs a copy "
                     "of the same key file. Copy it from an instance that runs; if it is lost for good, see "
                     "\"PostgreSQL and several instances\" in the service guide."
                  << std::endl;
        return false;
    }
    if (new_key) std::cerr << "made a new code key: " << key_file.string() << std::endl;
    if (check.outcome == PostgresStore::KeyCheck::adopted && check.forgotten)
        std::cerr << "the database knew no code key: " << check.forgotten
                  << " open manager codes are replaced at their next status poll" << std::endl;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    auto parsed = parse_settings(argc, argv, read_environment);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        std::cerr << "vantrel-session-service: " << *error << '\n';
        return 2;
    }
    const Settings& settings = std::get<Settings>(parsed);
    if (settings.show_help) {
        std::cout << usage_text();
        return 0;
    }
    if (settings.show_version) {
        std::cout << "vantrel-session-service " << VANTREL_SERVICE_VERSION << '\n';
        return 0;
    }

    // SIGTERM, SIGINT and SIGHUP stop the service cleanly (a stray SIGHUP, from a closed
    // terminal or a reload habit, must not kill it with requests in flight); SIGUSR1 and
    // SIGUSR2 are logged and ignored. SIGQUIT keeps its meaning: a core dump on request.
    // Taken by sigwait below, on this thread, once everything runs; blocked first so that
    // no server thread receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (const int taken : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&stop_signals, taken);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        // Read before anything else is opened: a bad file stops the start, not a download.
        std::shared_ptr<ClientInstaller> installer;
        if (!settings.client_installer.empty()) {
            try {
                installer = std::make_shared<ClientInstaller>(settings.client_installer, settings.public_url);
            } catch (const InstallerError& error) {
                std::cerr << "vantrel-session-service: --client-installer (VANTREL_CLIENT_INSTALLER) " << error.what()
                          << std::endl;
                return 1;
            }
        }

        std::unique_ptr<SessionStore> store;
        PostgresStore* shared = nullptr;  // the database several instances may share
        if (settings.database_url.empty()) {
            SqliteOptions sqlite_options;  // a key without its database: the database was lost
            sqlite_options.evidence_file = settings.code_key_file.empty()
                                               ? (std::filesystem::path(settings.data_dir) / "code.key").string()
                                               : settings.code_key_file;
            sqlite_options.accept_new_database = settings.accept_new_database;
            store = std::make_unique<SqliteStore>(settings.data_dir, sqlite_options);
        } else {
            PostgresOptions options{settings.database_url};
            if (settings.database_pool) options.connections = *settings.database_pool;
            auto postgres = std::make_unique<PostgresStore>(options);
            shared = postgres.get();
            store = std::move(postgres);
            std::cerr << "sessions in PostgreSQL, " << options.connections << " connections" << std::endl;
        }
        const std::filesystem::path key_file = settings.code_key_file.empty()
                                                   ? std::filesystem::path(settings.data_dir) / "code.key"
                                                   : std::filesystem::path(settings.code_key_file);
        CodeKey code_key{};
        if (!settle_code_key(key_file, *store, shared, code_key)) return 1;

        ServiceSettings rules;
        rules.request_expiry = Millis{settings.request_expiry_sec} * 1000;
        rules.code_lifetime = Millis{settings.code_lifetime_sec} * 1000;
        // One process reads the SQLite file: its poll times are written in turns, each
        // session's within a minute at 24,000 polling (2,000 every 5 s).
        if (!shared) rules.presence_per_flush = 2000;
        SessionService sessions(*store, real_clock(), rules, code_key);

        ApiSettings api_settings;
        api_settings.proxies = *TrustedProxies::parse(settings.trusted_proxies, nullptr);
        api_settings.public_url = settings.public_url;
        api_settings.client_version = VANTREL_CLIENT_VERSION;
        api_settings.client_installer = installer;
        api_settings.requests_per_address = {10.0 * settings.requests_per_address,
                                             3600.0 * settings.requests_per_address};
        api_settings.creates_per_address = {double(settings.creates_per_address), double(settings.creates_per_address)};
        api_settings.store_health.min_free_disk_bytes = std::uint64_t(settings.min_free_disk_mb) << 20;
        // The floor of free disk guards the SQLite file's folder; a PostgreSQL server's disk is its own.
        if (!shared)
            api_settings.store_health.free_disk_bytes = [dir = settings.data_dir] { return free_disk_bytes(dir); };
        // The bound on guessing holds for the whole service: on a shared database the budget
        // of wrong codes is one row that every instance takes from.
        if (shared)
            api_settings.failed_joins_shared =
                shared->bucket("failed_joins", api_settings.failed_joins_global.capacity,
                               api_settings.failed_joins_global.per_hour);
        ServiceApi api(sessions, *store, real_clock(), api_settings);

        // The access log, one line per answer, written in batches (see BufferedLog). Made
        // before the server so that it outlives it and writes out the last lines.
        BufferedLog access_log;
        HttpServerOptions options;
        options.log = [&access_log](std::string_view line) { access_log.write(line); };
        options.host = settings.host;
        options.max_connections_per_address = settings.connections_per_address > 0
                                                  ? static_cast<std::size_t>(settings.connections_per_address)
                                                  : std::numeric_limits<std::size_t>::max();
        options.port = settings.port;
        options.tls_cert_file = settings.tls_cert;
        options.tls_key_file = settings.tls_key;
        options.unlimited_peer = [proxies = api_settings.proxies](const std::string& peer) {
            return proxies.trusts(peer);
        };
        HttpServer server(options, [&api](const HttpRequest& request) { return api.handle(request); });
        server.start();
        PresenceWriter presence(sessions);
        RetentionSettings retention;
        retention.idle_lifetime = Millis{settings.retention_days} * 86'400'000;
        retention.unpolled_lifetime = Millis{settings.unpolled_lifetime_sec} * 1000;
        retention.spent_code_window = rules.spent_code_window;
        // A status answer kept in memory must not outlive its session.
        RetentionSweeper sweeper(*store, real_clock(), retention, [&sessions](int) { sessions.forget_kept_answers(); });
        sweeper.start();
        metrics::registry().set_clients_online([&sessions] { return std::int64_t(sessions.presence().size()); });
        metrics::registry().set_sessions_live([&store] { return store->count_sessions(); });
        std::unique_ptr<HttpServer> metrics_server;
        if (!settings.metrics_host.empty()) {
            metrics_server = metrics::serve(settings.metrics_host, settings.metrics_port);
            const bool v6 = settings.metrics_host.find(':') != std::string::npos;
            std::cerr << "metrics at http://" << (v6 ? "[" + settings.metrics_host + "]" : settings.metrics_host)
                      << ':' << metrics_server->port() << "/metrics" << std::endl;
        }

        const bool ipv6 = settings.host.find(':') != std::string::npos;
        std::cerr << "listening on " << (settings.tls_cert.empty() ? "http" : "https") << "://"
                  << (ipv6 ? "[" + settings.host + "]" : settings.host) << ':' << server.port() << std::endl;
        if (settings.public_url.empty())
            std::cerr << "no --public-url (VANTREL_PUBLIC_URL): the manager's page cannot show streamers the line "
                         "that installs a client for this service"
                      << std::endl;
        else
            std::cerr << "public address " << settings.public_url << std::endl;
        if (installer) {
            std::cerr << installer->summary() << std::endl;
            if (!settings.public_url.empty() && !installer->name().address_in_name)
                std::cerr << "the installer's download name cannot carry this public address (it has a path, an "
                             "IPv6 address or a host of one label): an installer started without /SERVER= asks the "
                             "streamer for it"
                          << std::endl;
        } else {
            std::cerr << "no --client-installer (VANTREL_CLIENT_INSTALLER): the manager's page offers streamers no "
                         "download of the client's installer"
                      << std::endl;
        }

        // Ready once it listens; alive while its event loops answer.
        const SystemdNotifier notifier = SystemdNotifier::from_environment();
        notifier.send("READY=1");
        std::optional<Watchdog> watchdog;
        if (notifier.watchdog_timeout().count() > 0)
            watchdog.emplace(notifier, [&server](std::chrono::milliseconds within) {
                return server.loops_respond(within);
            });

        int signal = 0;
        for (;;) {
            if (sigwait(&stop_signals, &signal) != 0) continue;
            if (signal != SIGUSR1 && signal != SIGUSR2) break;
            std::cerr << "ignored SIG" << sigabbrev_np(signal) << ": it has no meaning here" << std::endl;
        }
        // The lines answered so far come before "stopping"; those of the requests it lets
        // finish come after, and all are out before the process ends.
        access_log.flush();
        std::cerr << "stopping (SIG" << sigabbrev_np(signal) << ")" << std::endl;
        notifier.send("STOPPING=1");
        watchdog.reset();
        server.stop(std::chrono::seconds(10));
        access_log.flush();
    } catch (const std::exception& error) {
        std::cerr << "vantrel-session-service: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
